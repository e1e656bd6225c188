// zmx_peer: the driver's whole path beside libusb's own synchronous
// transfers on the same loopback device (bench/peer/loopback_path.h says
// which device), one kind of request repeated, so that tools outside count
// what it costs and the time it takes is measured:
//
//   zmx_peer PATH KIND=TRANSFERS...
//     PATH: whole | peer | peer_chunked
//     KIND: vendor_in | vendor_out | bulk_4KiB | bulk_1MiB | all
//
// vendor_in and vendor_out are vendor requests of 255 bytes; bulk_4KiB and
// bulk_1MiB write that many bytes to bulk OUT and read them back from bulk IN
// (the loopback returns what it was given), timed apart. The whole path
// writes in the driver's 4096-byte transfers; the peer writes in one
// transfer, peer_chunked in 4096-byte ones as the driver does. The kinds run
// in the order given, on one open path; "all" stands for every kind (a quick
// check that every request works).
//
// Under valgrind --tool=callgrind --instr-atstart=no the measured loop alone
// is instrumented; a few transfers before it settle the device first. Prints
// one line per kind:
//   zmx-peer: kind=K path=P transfers=N out_s=S in_s=S out_fast=S in_fast=S heap=H
// with the seconds spent in OUT and in IN requests over the loop, the same
// per transfer in the fastest of kBatches equal parts of the loop (on a
// shared machine, the part that other work disturbed least) and the heap
// allocations per transfer (bench/heap_count.h; "unknown" where they cannot
// be counted). Exits 1 when a request fails.
#include "bench/heap_count.h"
#include "bench/peer/loopback_path.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kRegisterAddress = 0x0100;
constexpr uint32_t kVendorBytes = 255;
constexpr unsigned kSettlingTransfers = 5;
constexpr unsigned long kBatches = 8;

struct Kind {
    const char* name;
    bool vendor;
    bool in;        // vendor: the direction
    uint32_t bytes; // bulk: written, then read back
};

const Kind kKinds[] = {
    {"vendor_in", true, true, kVendorBytes},
    {"vendor_out", true, false, kVendorBytes},
    {"bulk_4KiB", false, false, 4096},
    {"bulk_1MiB", false, false, 1u << 20},
};

struct Seconds {
    double out = 0;
    double in = 0;
};

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One transfer of the kind; its time is added to `spent`.
bool transfer(zmxbench::LoopbackPath& path, const Kind& kind, std::vector<uint8_t>& out,
              std::vector<uint8_t>& in, Seconds& spent) {
    Clock::time_point start = Clock::now();
    if (kind.vendor) {
        bool ok = kind.in ? path.vendorIn(kRegisterAddress, in.data(), kind.bytes)
                          : path.vendorOut(kRegisterAddress, out.data(), kind.bytes);
        (kind.in ? spent.in : spent.out) += since(start);
        return ok;
    }
    if (!path.write(out.data(), kind.bytes)) {
        return false;
    }
    Clock::time_point middle = Clock::now();
    spent.out += std::chrono::duration<double>(middle - start).count();
    bool ok = path.read(in.data(), kind.bytes);
    spent.in += since(middle);
    return ok;
}

int usage() {
    std::fprintf(stderr, "usage: zmx_peer whole|peer|peer_chunked KIND=TRANSFERS...\n"
                         "  KIND: vendor_in, vendor_out, bulk_4KiB, bulk_1MiB or all\n");
    return 2;
}

struct Run {
    const Kind* kind;
    unsigned long transfers;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    std::string pathName = argv[1];
    if (pathName != "whole" && pathName != "peer" && pathName != "peer_chunked") {
        return usage();
    }
    std::vector<Run> runs;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string::npos || eq + 1 == arg.size() || arg[eq + 1] == '-' ||
            arg[eq + 1] == '+') {
            return usage();
        }
        std::string name = arg.substr(0, eq);
        char* end = nullptr;
        unsigned long transfers = std::strtoul(arg.c_str() + eq + 1, &end, 10);
        if (*end != '\0' || transfers == 0) {
            return usage();
        }
        size_t before = runs.size();
        for (const Kind& kind : kKinds) {
            if (name == "all" || name == kind.name) {
                runs.push_back(Run{&kind, transfers});
            }
        }
        if (runs.size() == before) {
            return usage();
        }
    }

    std::string error;
    std::unique_ptr<zmxbench::LoopbackPath> path =
        pathName == "whole" ? zmxbench::OpenWholePath(error)
                            : zmxbench::OpenPeer(pathName == "peer_chunked", error);
    if (!path) {
        std::fprintf(stderr, "zmx_peer: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint8_t> out(1u << 20);
    std::vector<uint8_t> in(1u << 20);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(i * 7 + 3);
    }

    int status = 0;
    for (const Run& run : runs) {
        const Kind* kind = run.kind;
        unsigned long transfers = run.transfers;
        Seconds settling;
        bool ok = true;
        for (unsigned i = 0; i < kSettlingTransfers && ok; ++i) {
            ok = transfer(*path, *kind, out, in, settling);
        }
        Seconds spent;
        // per transfer, in the fastest batch of each direction
        Seconds fast{1e300, 1e300};
        unsigned long batch = std::max(1ul, transfers / kBatches);
        uint64_t before = zmxbench::HeapAllocations();
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        for (unsigned long i = 0; i < transfers && ok;) {
            Seconds part;
            unsigned long n = std::min(batch, transfers - i);
            for (unsigned long j = 0; j < n && ok; ++j) {
                ok = transfer(*path, *kind, out, in, part);
            }
            i += n;
            spent.out += part.out;
            spent.in += part.in;
            fast.out = std::min(fast.out, part.out / static_cast<double>(n));
            fast.in = std::min(fast.in, part.in / static_cast<double>(n));
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        uint64_t allocations = zmxbench::HeapAllocations() - before;
        if (!ok) {
            std::fprintf(stderr, "zmx_peer: a %s request on the %s path failed\n", kind->name,
                         pathName.c_str());
            status = 1;
            break;
        }
        // the bytes read back are the bytes written
        if (!kind->vendor && std::memcmp(in.data(), out.data(), kind->bytes) != 0) {
            std::fprintf(stderr, "zmx_peer: %s on the %s path read back other bytes\n", kind->name,
                         pathName.c_str());
            status = 1;
            break;
        }
        std::string heap = "unknown";
        if (zmxbench::HeapCountWorks()) {
            char text[32];
            std::snprintf(text, sizeof text, "%.3f",
                          static_cast<double>(allocations) / static_cast<double>(transfers));
            heap = text;
        }
        std::printf("zmx-peer: kind=%s path=%s transfers=%lu out_s=%.6f in_s=%.6f out_fast=%.9f "
                    "in_fast=%.9f heap=%s\n",
                    kind->name, pathName.c_str(), transfers, spent.out, spent.in, fast.out, fast.in,
                    heap.c_str());
        std::fflush(stdout);
    }
    path.reset();
    return status;
}
