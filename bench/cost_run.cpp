#include "bench/cost_run.h"

#include "bench/app_calls.h"
#include "bench/bench_world.h"
#include "bench/floor_caller.h"
#include "bench/heap_count.h"

// valgrind's client requests (no-ops outside valgrind); without its headers
// the loop runs the same, uncounted
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace zmxbench {

namespace {

constexpr WORD kRegisterAddress = 0x0100;
constexpr DWORD kVendorBytes = 255;
constexpr DWORD kReadBytes = 1u << 20;
constexpr unsigned kSettlingTransfers = 20;

int Usage() {
    std::fprintf(stderr, "usage: zmx_bench --cost vendor_in|vendor_out|write_4KiB|read_1MiB "
                         "whole|floor TRANSFERS [DEVICES]\n"
                         "  DEVICES: devices on the bus (at least 2: the bound one, the "
                         "floor's), default 2\n");
    return 2;
}

} // namespace

bool IsCostRun(int argc, char** argv) {
    return argc > 1 && std::strcmp(argv[1], "--cost") == 0;
}

int RunCost(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        return Usage();
    }
    std::string kind = argv[2];
    std::string path = argv[3];
    unsigned long transfers = std::strtoul(argv[4], nullptr, 10);
    unsigned long devices = argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 2;
    if ((path != "whole" && path != "floor") || transfers == 0 || devices < 2) {
        return Usage();
    }
    bool whole = path == "whole";
    // the measured transfers go to the first bound device or the first
    // device without a client; the others only stand on the bus
    WorldOptions options;
    options.rawDevices = static_cast<unsigned>(devices - 1);

    int status = 0;
    try {
        World& world = World::get(options);
        const RawDevice& raw = world.raw();
        HANDLE file = world.file(0);
        std::vector<BYTE> buffer(kReadBytes, 0x5A);
        std::vector<BYTE> vendorData(kVendorBytes, 0x3C);
        std::vector<BYTE> vendorInput = VendorOutInput(kRegisterAddress, vendorData);

        std::function<bool()> transfer;
        if (kind == "vendor_in") {
            transfer = [&] {
                if (whole) {
                    return AppVendorIn(file, kRegisterAddress, buffer.data(), kVendorBytes);
                }
                DWORD bytes = 0;
                return FloorVendorRequest(raw, true, kRegisterAddress, buffer.data(), kVendorBytes,
                                          &bytes) &&
                       bytes == kVendorBytes;
            };
        } else if (kind == "vendor_out") {
            transfer = [&] {
                if (whole) {
                    return AppVendorOut(file, vendorInput);
                }
                DWORD bytes = 0;
                return FloorVendorRequest(raw, false, kRegisterAddress, vendorData.data(),
                                          kVendorBytes, &bytes) &&
                       bytes == kVendorBytes;
            };
        } else if (kind == "write_4KiB") {
            transfer = [&] {
                if (whole) {
                    return AppWrite(file, buffer.data(), kWriteChunk);
                }
                DWORD bytes = 0;
                return FloorBulkTransfer(raw, false, buffer.data(), kWriteChunk, &bytes) &&
                       bytes == kWriteChunk;
            };
        } else if (kind == "read_1MiB") {
            transfer = [&] {
                if (whole) {
                    return AppRead(file, buffer.data(), kReadBytes);
                }
                DWORD bytes = 0;
                return FloorBulkTransfer(raw, true, buffer.data(), kReadBytes, &bytes) &&
                       bytes == kReadBytes;
            };
        } else {
            return Usage();
        }

        bool ok = true;
        for (unsigned i = 0; i < kSettlingTransfers && ok; ++i) {
            ok = transfer();
        }
        uint64_t before = HeapAllocations();
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        for (unsigned long i = 0; i < transfers && ok; ++i) {
            ok = transfer();
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        uint64_t allocations = HeapAllocations() - before;
        if (!ok) {
            std::fprintf(stderr, "zmx_bench: a %s transfer failed\n", kind.c_str());
            status = 1;
        } else if (HeapCountWorks()) {
            std::printf("heap_allocations_per_transfer %.3f\n",
                        static_cast<double>(allocations) / static_cast<double>(transfers));
        } else {
            std::printf("heap_allocations_per_transfer unknown\n");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zmx_bench: %s\n", e.what());
        status = 1;
    }
    World::release();
    return status;
}

} // namespace zmxbench
