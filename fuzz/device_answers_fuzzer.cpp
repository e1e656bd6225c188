// The device answers as the fuzz input says: every vendor request and bulk
// transfer that reaches it gets an answer the input picks (data of any
// length, more than was asked for too; any count of OUT bytes taken; any
// USB error; a STALL; a NAK until the time-out), while the rest of the
// input drives ZMX_Read, ZMX_Write and ZMX_IOControl on the open handle.
// Whatever the device does, the entry points must report no more than was
// asked for, count a write in whole completed chunks, set the last error
// as documented, recover without leaving a transfer open, and leave the
// handle usable; once the input is done and the device unplugged, nothing
// may be left live.
#include "fuzz/fuzz_machine.h"
#include "fuzz/heap_block.h"
#include "sim/devices/loopback_device.h"
#include "stream/bulk_io.h"
#include "stream/vendor_ioctl.h"
#include "stream/vendor_request.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

using zmxfuzz::Fail;

const DWORD kUsbErrors[] = {USB_NO_ERROR,           USB_CRC_ERROR,
                            USB_STALL_ERROR,        USB_DEVICE_NOT_RESPONDING_ERROR,
                            USB_DATA_OVERRUN_ERROR, USB_DATA_UNDERRUN_ERROR,
                            USB_NOT_COMPLETE_ERROR, USB_CANCELED_ERROR};

// The loopback device's descriptors and registers, answering from a script.
class ScriptedDevice : public sim::LoopbackDevice {
  public:
    // A new script, and the device's halts cleared, for the next input.
    void rearm(std::vector<uint8_t> script) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = std::move(script);
        input_ = std::make_unique<FuzzedDataProvider>(script_.data(), script_.size());
        setEndpointHalted(kBulkIn, false);
        setEndpointHalted(kBulkOut, false);
    }

  protected:
    sim::DeviceReply handleControl(const sim::DeviceTransfer& transfer) override {
        sim::DeviceReply reply;
        if (scripted(transfer, &reply)) {
            return reply;
        }
        return LoopbackDevice::handleControl(transfer);
    }
    sim::DeviceReply handleBulk(const sim::DeviceTransfer& transfer) override {
        sim::DeviceReply reply;
        if (scripted(transfer, &reply)) {
            return reply;
        }
        // the script is spent: answer in full at once
        if (transfer.in) {
            return sim::DeviceReply::in(std::vector<uint8_t>(transfer.length, 0x3C));
        }
        return sim::DeviceReply::out(static_cast<uint32_t>(transfer.out.size()));
    }

  private:
    bool scripted(const sim::DeviceTransfer& transfer, sim::DeviceReply* reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!input_ || input_->remaining_bytes() == 0) {
            return false;
        }
        FuzzedDataProvider& in = *input_;
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
                return false; // as the loopback device would
            case 1:
                if (transfer.in) {
                    // any length, beyond the request too
                    size_t bytes = in.ConsumeIntegralInRange<size_t>(0, transfer.length + 64);
                    std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(bytes);
                    data.resize(bytes, 0x7E);
                    *reply = sim::DeviceReply::in(std::move(data));
                } else {
                    *reply = sim::DeviceReply::out(in.ConsumeIntegral<uint32_t>());
                }
                return true;
            case 2:
                *reply = sim::DeviceReply::error(in.ConsumeBool() ? in.PickValueInArray(kUsbErrors)
                                                                  : in.ConsumeIntegral<uint32_t>());
                return true;
            case 3:
                *reply = sim::DeviceReply::notYet();
                return true;
            default:
                *reply = sim::DeviceReply::stall();
                return true;
        }
    }

    std::mutex mutex_;
    std::vector<uint8_t> script_;
    std::unique_ptr<FuzzedDataProvider> input_;
};

// A heap block of exactly `size` bytes, or none.
zmxfuzz::HeapBlock Block(FuzzedDataProvider& input, size_t size, bool* null) {
    *null = input.ConsumeIntegralInRange<int>(0, 9) == 0;
    return zmxfuzz::HeapBlock(input.ConsumeBytes<uint8_t>(size), size, 0x11);
}

void CallRead(zmxfuzz::FuzzMachine& world, FuzzedDataProvider& input) {
    DWORD count = input.ConsumeIntegralInRange<DWORD>(0, 3 * BULK_WRITE_CHUNK);
    bool null = false;
    zmxfuzz::HeapBlock buffer = Block(input, count, &null);
    DWORD read = ZMX_Read(world.openContext(), null ? nullptr : buffer.data(), count);
    if (read > count) {
        Fail("ZMX_Read of %u bytes returned %u", count, read);
    }
    if ((null || count == 0) && (read != 0 || GetLastError() != ERROR_INVALID_PARAMETER)) {
        Fail("ZMX_Read with no buffer returned %u", read);
    }
}

void CallWrite(zmxfuzz::FuzzMachine& world, FuzzedDataProvider& input) {
    DWORD count = input.ConsumeIntegralInRange<DWORD>(0, 3 * BULK_WRITE_CHUNK + 100);
    bool null = false;
    zmxfuzz::HeapBlock buffer = Block(input, count, &null);
    SetLastError(0x12345678);
    DWORD written = ZMX_Write(world.openContext(), null ? nullptr : buffer.data(), count);
    if (null && written != 0) {
        Fail("ZMX_Write with a null buffer returned %u", written);
    }
    if (written != count && (written > count || written % BULK_WRITE_CHUNK != 0)) {
        Fail("ZMX_Write of %u bytes returned %u: not whole chunks", count, written);
    }
    if (written < count && !null && GetLastError() == 0x12345678) {
        Fail("ZMX_Write of %u bytes stopped at %u without a last error", count, written);
    }
}

void CallIoControl(zmxfuzz::FuzzMachine& world, FuzzedDataProvider& input, bool in) {
    DWORD lenIn = in ? VENDOR_REQUEST_HEADER_SIZE
                     : input.ConsumeIntegralInRange<DWORD>(VENDOR_REQUEST_HEADER_SIZE,
                                                           VENDOR_REQUEST_HEADER_SIZE + 255);
    DWORD lenOut = in ? input.ConsumeIntegralInRange<DWORD>(1, 255) : 1;
    bool nullIn = false;
    bool nullOut = false;
    zmxfuzz::HeapBlock bufIn = Block(input, lenIn, &nullIn);
    zmxfuzz::HeapBlock bufOut = Block(input, lenOut, &nullOut);
    DWORD actual = 0xDEADBEEF;
    BOOL ok = ZMX_IOControl(
        world.openContext(), in ? IOCTL_VENDOR_REQUEST_IN : IOCTL_VENDOR_REQUEST_OUT,
        nullIn ? nullptr : bufIn.data(), lenIn, nullOut ? nullptr : bufOut.data(), lenOut, &actual);
    DWORD error = GetLastError();
    if ((ok != FALSE) != (error == ERROR_SUCCESS)) {
        Fail("ZMX_IOControl returned %d with last error %u", ok, error);
    }
    if (actual != 0xDEADBEEF && actual > lenOut) {
        Fail("ZMX_IOControl reported %u bytes for %u of room", actual, lenOut);
    }
    if (!in && ok && !nullOut && bufOut[0] != lenIn - VENDOR_REQUEST_HEADER_SIZE) {
        Fail("vendor OUT succeeded with count byte %u for %u data bytes", bufOut[0],
             lenIn - VENDOR_REQUEST_HEADER_SIZE);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // binding a device costs milliseconds: one device stays bound, and each
    // input starts it afresh, halts cleared on both sides
    static auto* device = new std::shared_ptr<ScriptedDevice>(std::make_shared<ScriptedDevice>());
    static auto* world = new zmxfuzz::FuzzMachine(*device);
    FuzzedDataProvider input(data, size);
    (*device)->rearm(input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, size)));
    auto* context = reinterpret_cast<DEVICE_CONTEXT*>(world->openContext());
    context->lpUsbFuncs->lpResetPipe(context->BulkIn.hPipe);
    context->lpUsbFuncs->lpResetPipe(context->BulkOut.hPipe);
    context->lpUsbFuncs->lpResetDefaultPipe(context->hUsbDevice);

    for (int calls = 0; calls < 12 && input.remaining_bytes() > 0; ++calls) {
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                CallRead(*world, input);
                break;
            case 1:
                CallWrite(*world, input);
                break;
            case 2:
                CallIoControl(*world, input, true);
                break;
            default:
                CallIoControl(*world, input, false);
                break;
        }
        world->checkBetweenCalls("a call");
    }
    (*device)->rearm({}); // the script's memory goes with this input
    world->checkSettled("the input");
    return 0;
}
