// ZMX_IOControl on an open device with whatever a hostile application may
// pass: any control code, input and output buffers of any size or none,
// lengths up to the buffers really there, or anything up to 0xFFFFFFFF with
// a null buffer or one larger than any request may touch (refused as too
// long wherever the limits say so),
// with or without a place for the returned count. The driver must touch no
// byte outside the lengths it was given, write nothing into the input
// buffer, set the last error on every path (ERROR_SUCCESS exactly when it
// returns TRUE), report no more bytes than there is room for, and leave no
// transfer open.
#include "fuzz/fuzz_machine.h"
#include "fuzz/heap_block.h"
#include "stream/vendor_ioctl.h"
#include "stream/vendor_request.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kSlack = 0xA5; // fills the bytes beyond a buffer's length
constexpr size_t kMaxBuffer = 600;

// A heap block of exactly `size` bytes, so that the address sanitizer
// catches any access beyond it; `length` of them hold the fuzzer's bytes.
struct Buffer {
    zmxfuzz::HeapBlock block;
    bool null = false;
    DWORD length = 0;

    uint8_t* data() { return null ? nullptr : block.data(); }
};

Buffer MakeBuffer(FuzzedDataProvider& input) {
    Buffer b;
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            // a null buffer may come with any length
            b.null = true;
            b.length = input.ConsumeBool() ? input.ConsumeIntegral<DWORD>()
                                           : input.ConsumeIntegralInRange<DWORD>(0, 300);
            return b;
        case 1:
            // a length anywhere up to 0xFFFFFFFF on a buffer larger than any
            // request may touch: the driver must refuse it before using it
            b.length = input.ConsumeIntegralInRange<DWORD>(kMaxBuffer, 0xFFFFFFFFu);
            b.block =
                zmxfuzz::HeapBlock(input.ConsumeBytes<uint8_t>(kMaxBuffer), kMaxBuffer, kSlack);
            return b;
        default:
            break;
    }
    size_t size = input.ConsumeIntegralInRange<size_t>(0, kMaxBuffer);
    b.length = static_cast<DWORD>(input.ConsumeIntegralInRange<size_t>(0, size));
    b.block = zmxfuzz::HeapBlock(input.ConsumeBytes<uint8_t>(b.length), size, kSlack);
    return b;
}

DWORD ControlCode(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return IOCTL_VENDOR_REQUEST_IN;
        case 1:
            return IOCTL_VENDOR_REQUEST_OUT;
        case 2: // a neighbour of a known code
            return (input.ConsumeBool() ? IOCTL_VENDOR_REQUEST_IN : IOCTL_VENDOR_REQUEST_OUT) ^
                   (1u << input.ConsumeIntegralInRange<int>(0, 31));
        default:
            return input.ConsumeIntegral<DWORD>();
    }
}

void CheckCall(zmxfuzz::FuzzMachine& world, FuzzedDataProvider& input) {
    DWORD code = ControlCode(input);
    Buffer in = MakeBuffer(input);
    Buffer out = MakeBuffer(input);
    bool withActual = input.ConsumeIntegralInRange<int>(0, 5) != 0;
    const std::vector<uint8_t> inBefore = in.block.contents();
    const std::vector<uint8_t> outBefore = out.block.contents();
    DWORD actual = 0xDEADBEEF;

    SetLastError(0x12345678);
    BOOL ok = ZMX_IOControl(world.openContext(), code, in.data(), in.length, out.data(), out.length,
                            withActual ? &actual : nullptr);
    DWORD error = GetLastError();

    if (error == 0x12345678) {
        zmxfuzz::Fail("ZMX_IOControl(0x%08X) set no last error", code);
    }
    if ((ok != FALSE) != (error == ERROR_SUCCESS)) {
        zmxfuzz::Fail("ZMX_IOControl(0x%08X) returned %d with last error %u", code, ok, error);
    }
    if (ok != FALSE && ok != TRUE) {
        zmxfuzz::Fail("ZMX_IOControl returned %d", ok);
    }
    std::vector<uint8_t> outAfter = out.block.contents();
    if (in.block.contents() != inBefore) {
        zmxfuzz::Fail("ZMX_IOControl(0x%08X) wrote into its input buffer", code);
    }
    for (size_t i = out.length; i < outAfter.size(); ++i) {
        if (outAfter[i] != outBefore[i]) {
            zmxfuzz::Fail("ZMX_IOControl(0x%08X) wrote output byte %zu of %u", code, i, out.length);
        }
    }
    // a length past the limit is refused as too long, once the checks before it pass
    const bool headerThere = !in.null && in.length >= VENDOR_REQUEST_HEADER_SIZE;
    if (code == IOCTL_VENDOR_REQUEST_IN && headerThere && !out.null &&
        out.length > VENDOR_REQUEST_MAX_DATA && error != ERROR_BUFFER_OVERFLOW) {
        zmxfuzz::Fail("IN with an output length of %u: last error %u", out.length, error);
    }
    if (code == IOCTL_VENDOR_REQUEST_OUT && headerThere &&
        in.length > VENDOR_REQUEST_HEADER_SIZE + VENDOR_REQUEST_MAX_DATA &&
        error != ERROR_BUFFER_OVERFLOW) {
        zmxfuzz::Fail("OUT with an input length of %u: last error %u", in.length, error);
    }
    bool known = code == IOCTL_VENDOR_REQUEST_IN || code == IOCTL_VENDOR_REQUEST_OUT;
    if (!known && (error != ERROR_NOT_SUPPORTED || actual != 0xDEADBEEF || outAfter != outBefore)) {
        zmxfuzz::Fail("unknown code 0x%08X: error %u, output touched", code, error);
    }
    if (withActual && actual != 0xDEADBEEF) {
        // IN: the data stage; OUT: the count byte, when there is room for it
        DWORD outRoom = out.null ? 0 : out.length;
        DWORD room = code == IOCTL_VENDOR_REQUEST_IN ? outRoom : (outRoom != 0 ? 1 : 0);
        if (actual > room) {
            zmxfuzz::Fail("ZMX_IOControl(0x%08X) reported %u bytes for %u of room", code, actual,
                          out.length);
        }
    }
    world.checkBetweenCalls("ZMX_IOControl");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // the loopback device keeps nothing between requests that changes what
    // the driver does, so one world serves every input
    static zmxfuzz::FuzzMachine* world = new zmxfuzz::FuzzMachine();
    FuzzedDataProvider input(data, size);
    for (int calls = 0; calls < 8 && input.remaining_bytes() > 0; ++calls) {
        CheckCall(*world, input);
    }
    world->checkSettled("the input");
    return 0;
}
