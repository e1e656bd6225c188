/* A stand-in for the platform's <winioctl.h>: the control code macro and
 * the two values the driver's codes are built from (see windows.h here). */
#ifndef ZMX_STAND_IN_WINIOCTL_H
#define ZMX_STAND_IN_WINIOCTL_H

#define CTL_CODE(DeviceType, Function, Method, Access)                                             \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0

#endif
