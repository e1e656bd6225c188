/* Everything the driver may call on the platform. */
#ifndef ZMX_PLATFORM_PLATFORM_H
#define ZMX_PLATFORM_PLATFORM_H

#include "win_types.h"
#include "kernel.h"
#include "registry.h"
#include "devmgr.h"
#include "usbd.h"

#endif
