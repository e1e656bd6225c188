// The floor of the data path: the transfers the driver makes, issued
// straight on the emulated host driver by the least a caller of it can do.
// Each one resets the caller's manual-reset event, issues the transfer with
// the driver's own notify routine (TransferNotify) and that event, waits on
// the event (WaitForSingleObject), fetches the status and closes the
// transfer. No driver entry point, no Device Manager, no lock.
#pragma once

#include "bench/bench_world.h"

namespace zmxbench {

// The driver's chunk of a bulk write.
constexpr DWORD kWriteChunk = 4096;

// A vendor request to the register space at `address`, IN (bmRequestType
// 0xC0) into `buffer` or OUT (0x40) from it. True when it completed without
// a USB error; *bytes is the byte count the host driver reported.
bool FloorVendorRequest(const RawDevice& device, bool in, WORD address, void* buffer, WORD length,
                        DWORD* bytes);
// One bulk transfer on the device's IN or OUT pipe.
bool FloorBulkTransfer(const RawDevice& device, bool in, void* buffer, DWORD size, DWORD* bytes);
// A bulk write of `size` bytes in transfers of at most kWriteChunk bytes,
// one after the other, as the driver sends a write.
bool FloorBulkWrite(const RawDevice& device, const void* data, DWORD size);

} // namespace zmxbench
