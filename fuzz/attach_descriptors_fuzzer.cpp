// What a device presents at attach, as the input says: any device IDs, an
// active configuration or none, an interface array or none, any number of
// interfaces with or without endpoint arrays, endpoints of any address and
// attributes, and counts that disagree with the arrays (fewer than an array
// holds, or any count with no array: a count beyond an array that is there
// would be the host driver describing memory it does not have). The record
// reaches USBDeviceAttach through the emulated host driver's function table,
// every array a heap block of exactly its length; sometimes the table lacks
// the pipe-opening operation, attach has no place for fAcceptControl, or a
// platform call of the attach fails.
//
// Attach must take exactly the vendor's two products, say so in
// *fAcceptControl, open the first bulk OUT and the first bulk IN endpoint
// the counts reach (no other endpoint, never one beyond a count), leave a
// record empty when there is none or the host driver will not open it, and
// once the device is unplugged nothing may be left live. With a failing
// platform call the result and the flag still agree and nothing stays.
#include "binding/device_arrival.h"
#include "fuzz/fuzz_machine.h"
#include "sim/devmgr/device_manager.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/devices/loopback_device.h"
#include "sim/registry/registry.h"
#include "sim/usb/host.h"
#include "tests/support/descriptor_record.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <memory>
#include <string>

namespace {

using zmxfuzz::Fail;
using zmxtest::DeviceLayout;
using zmxtest::InterfaceLayout;

constexpr char16_t kDriverDll[] = u"ZELMORIX.DLL";
constexpr char16_t kDeviceName[] = u"ZMX1:";

// Platform calls of attach that an input may make fail, and on which call.
const char* const kFailingOps[] = {"GetDeviceInfo",  "OpenPipe",
                                   "CreateEventW",   "LocalAlloc",
                                   "ActivateDevice", "RegisterNotificationRoutine"};

struct Input {
    DeviceLayout layout;
    bool acceptPlace = true;
    bool openPipeOperation = true;
    const char* failingOp = nullptr;
    unsigned failingCall = 0;
};

Input Parse(FuzzedDataProvider& in) {
    Input input;
    DeviceLayout& layout = input.layout;
    WORD vid = sim::LoopbackDevice::kVendorId;
    WORD pid = sim::LoopbackDevice::kProductId;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            break;
        case 1:
            pid = sim::LoopbackDevice::kOtherProductId;
            break;
        case 2:
            vid = in.ConsumeIntegral<WORD>();
            pid = in.ConsumeIntegral<WORD>();
            break;
        default:
            pid = in.ConsumeIntegral<WORD>();
            break;
    }
    layout.device = sim::makeDeviceDescriptor(vid, pid);
    layout.hasActiveConfig = in.ConsumeIntegralInRange<int>(0, 15) != 0;
    layout.hasInterfaceArray = in.ConsumeIntegralInRange<int>(0, 15) != 0;
    input.acceptPlace = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    input.openPipeOperation = in.ConsumeIntegralInRange<int>(0, 15) != 0;
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        input.failingOp = kFailingOps[in.ConsumeIntegralInRange<size_t>(
            0, sizeof kFailingOps / sizeof kFailingOps[0] - 1)];
        input.failingCall = in.ConsumeIntegralInRange<unsigned>(1, 4);
    }

    size_t interfaces = layout.hasInterfaceArray ? in.ConsumeIntegralInRange<size_t>(0, 6) : 0;
    for (size_t i = 0; i < interfaces; ++i) {
        InterfaceLayout itf;
        itf.number = static_cast<BYTE>(i);
        itf.hasArray = in.ConsumeIntegralInRange<int>(0, 5) != 0;
        size_t endpoints = in.ConsumeIntegralInRange<size_t>(0, 8);
        for (size_t e = 0; e < endpoints; ++e) {
            BYTE address = in.ConsumeIntegral<BYTE>();
            BYTE attributes = in.ConsumeIntegral<BYTE>();
            itf.endpoints.push_back(zmxtest::Endpoint(address, attributes));
        }
        if (!itf.hasArray) {
            itf.numEndpoints = in.ConsumeIntegral<BYTE>();
        } else if (in.ConsumeBool()) {
            itf.numEndpoints = in.ConsumeIntegralInRange<BYTE>(0, static_cast<BYTE>(endpoints));
        }
        layout.interfaces.push_back(std::move(itf));
    }
    if (!layout.hasInterfaceArray) {
        layout.numInterfaces = in.ConsumeIntegral<DWORD>();
    } else if (in.ConsumeBool()) {
        layout.numInterfaces = in.ConsumeIntegralInRange<DWORD>(0, static_cast<DWORD>(interfaces));
    }
    return input;
}

// The first bulk endpoint of the direction that the counts reach, or null.
const USB_ENDPOINT_DESCRIPTOR* FirstBulk(const DeviceLayout& layout, BYTE direction) {
    if (!layout.hasActiveConfig || !layout.hasInterfaceArray) {
        return nullptr;
    }
    DWORD interfaces = layout.numInterfaces.value_or(static_cast<DWORD>(layout.interfaces.size()));
    for (DWORD i = 0; i < interfaces; ++i) {
        const InterfaceLayout& itf = layout.interfaces[i];
        if (!itf.hasArray) {
            continue;
        }
        size_t endpoints = itf.numEndpoints.value_or(static_cast<BYTE>(itf.endpoints.size()));
        for (size_t e = 0; e < endpoints; ++e) {
            const USB_ENDPOINT_DESCRIPTOR& ep = itf.endpoints[e];
            if ((ep.bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_BULK &&
                (ep.bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) == direction) {
                return &ep;
            }
        }
    }
    return nullptr;
}

// Whether the emulated bus opens a pipe on this endpoint: it knows each
// address by its first endpoint in the layout, and opens bulk ones only.
bool BusOpens(const DeviceLayout& layout, BYTE address) {
    sim::DeviceDescription bus = zmxtest::BusDescription(layout);
    for (const auto& itf : bus.interfaces) {
        for (const auto& ep : itf.endpoints) {
            if (ep.bEndpointAddress == address) {
                return (ep.bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_BULK;
            }
        }
    }
    return false;
}

class AttachWorld {
  public:
    AttachWorld() : machine_(zmxfuzz::FuzzMachineOptions()) {
        zmxfuzz::RegisterDriver(machine_);
        machine_.calls().setEnabled(false);
        if (!machine_.usb().installDriver(kDriverDll)) {
            Fail("the driver did not install");
        }
        liveInstalled_ = machine_.live().describe();
    }

    void run(const Input& input) {
        const DeviceLayout& layout = input.layout;
        sim::RawConnection raw = machine_.usb().connectRaw(
            std::make_shared<sim::SimDevice>(zmxtest::BusDescription(layout)));
        zmxtest::PresentedDevice presented(raw.funcs, layout);
        if (!input.openPipeOperation) {
            presented.table().lpOpenPipe = nullptr;
        }
        if (input.failingOp != nullptr) {
            machine_.faults().failNth(input.failingOp, input.failingCall);
        }
        uint64_t opensBefore = machine_.faults().calls("OpenPipe");

        BOOL accept = sim::UsbHost::kAcceptControlUnwritten;
        BOOL result = USBDeviceAttach(raw.device, presented.funcs(), nullptr, u"ZELMORIX",
                                      input.acceptPlace ? &accept : nullptr, nullptr, 0);
        uint64_t opens = machine_.faults().calls("OpenPipe") - opensBefore;
        machine_.faults().clearAll();

        if (input.acceptPlace && accept != result) {
            Fail("attach returned %d but left %d in *fAcceptControl", result, accept);
        }
        auto active = machine_.deviceManager().findDevice(kDeviceName);
        if (result && !active) {
            Fail("attach took the device without a stream device");
        }
        if (!result && active) {
            Fail("attach refused the device but left its stream device");
        }
        if (input.failingOp == nullptr) {
            checkBinding(input, result, opens,
                         active ? reinterpret_cast<DEVICE_CONTEXT*>(active->deviceContext)
                                : nullptr);
        }

        machine_.usb().unplug(raw.id);
        std::vector<std::string> violations = machine_.kernel().violations();
        if (!violations.empty()) {
            Fail("kernel misuse: %s", violations.front().c_str());
        }
        std::string live = machine_.live().describe();
        if (live != liveInstalled_) {
            Fail("once the device is gone live: %s; before it came: %s", live.c_str(),
                 liveInstalled_.c_str());
        }
        if (machine_.registry().openKeyCount() != 0) {
            Fail("registry keys left open");
        }
        if (machine_.deviceManager().findDevice(kDeviceName)) {
            Fail("the stream device outlived the device");
        }
    }

  private:
    void checkBinding(const Input& input, BOOL result, uint64_t opens, DEVICE_CONTEXT* pContext) {
        const DeviceLayout& layout = input.layout;
        WORD vid = layout.device.idVendor;
        WORD pid = layout.device.idProduct;
        bool ours =
            vid == sim::LoopbackDevice::kVendorId &&
            (pid == sim::LoopbackDevice::kProductId || pid == sim::LoopbackDevice::kOtherProductId);
        if (static_cast<bool>(result) != ours) {
            Fail("attach returned %d for VID 0x%04x PID 0x%04x", result, vid, pid);
        }
        if (!result) {
            return;
        }
        uint64_t expectedOpens = 0;
        long pipes = 0;
        auto check = [&](const PIPE_INFO& pipe, BYTE direction, const char* which) {
            const USB_ENDPOINT_DESCRIPTOR* ep = FirstBulk(layout, direction);
            bool opened = false;
            if (ep != nullptr && input.openPipeOperation) {
                ++expectedOpens;
                opened = BusOpens(layout, ep->bEndpointAddress);
            }
            if (opened) {
                ++pipes;
                if (pipe.hPipe == nullptr || pipe.hEvent == nullptr ||
                    pipe.bEndpointAddress != ep->bEndpointAddress) {
                    Fail("%s: endpoint 0x%02x not opened (pipe %p, endpoint 0x%02x)", which,
                         ep->bEndpointAddress, static_cast<void*>(pipe.hPipe),
                         pipe.bEndpointAddress);
                }
            } else if (pipe.hPipe != nullptr || pipe.hEvent != nullptr ||
                       pipe.bEndpointAddress != 0) {
                Fail("%s: a pipe (endpoint 0x%02x) where none is to be", which,
                     pipe.bEndpointAddress);
            }
        };
        check(pContext->BulkOut, 0, "BulkOut");
        check(pContext->BulkIn, USB_ENDPOINT_DIRECTION_MASK, "BulkIn");
        if (opens != expectedOpens) {
            Fail("%llu OpenPipe calls, %llu expected", static_cast<unsigned long long>(opens),
                 static_cast<unsigned long long>(expectedOpens));
        }
        if (machine_.live().get(sim::Live::Pipe) != pipes) {
            Fail("%ld pipes open, %ld expected", machine_.live().get(sim::Live::Pipe), pipes);
        }
    }

    sim::Machine machine_;
    std::string liveInstalled_;
};

} // namespace

// Each unplug leaves a finished notification thread that the host driver
// joins only when the machine shuts down; a fresh machine every so many
// inputs keeps their number small.
constexpr unsigned kInputsPerMachine = 64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<AttachWorld> world;
    static unsigned inputs = 0;
    if (!world || inputs++ % kInputsPerMachine == 0) {
        world.reset();
        world = std::make_unique<AttachWorld>();
    }
    FuzzedDataProvider in(data, size);
    world->run(Parse(in));
    return 0;
}
