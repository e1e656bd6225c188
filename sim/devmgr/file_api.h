// The file API's one call that platform/devmgr.h does not declare, because
// the driver never makes it: applications move a stream device's position
// with it. The others are in platform/devmgr.h.
#pragma once

#include "platform/devmgr.h"

extern "C" {

// The driver's Seek result; 0xFFFFFFFF with the last error set when the
// call does not reach the driver. lpDistanceToMoveHigh is ignored.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh,
                     DWORD dwMoveMethod);

} // extern "C"
