// The file API's calls are declared in platform/devmgr.h, SetFilePointer
// among them, which the driver never makes but applications do: it moves a
// stream device's position through the driver's Seek entry point, and is
// 0xFFFFFFFF with the last error set when the call does not reach the
// driver.
#pragma once

#include "platform/devmgr.h"
