// The libusb backend as on a real machine (no --device testbed): the devices
// are on the bus before a plug takes one, as the usbfs test bed presents
// them here beside a hub and a keyboard that are not ours. Observed through
// the ioctls each device's node receives: which device is opened, which
// interface's kernel driver is detached and re-attached, which is claimed.
#include "platform/usbd.h"
#include "sim/clock/clock.h"
#include "sim/devices/loopback_device.h"
#include "sim/machine.h"
#include "sim/usb/backend.h"
#include "sim/usb/host.h"
#include "sim/usb/libusb/usbfs_testbed.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Ioctls = std::vector<std::string>;

// A device of one interface with an interrupt IN endpoint, of the given
// device and interface class.
std::shared_ptr<sim::SimDevice> bystander(WORD vendor, WORD product, BYTE deviceClass,
                                          BYTE interfaceClass) {
    sim::DeviceDescription d;
    d.device = sim::makeDeviceDescriptor(vendor, product, 0x0100, deviceClass);
    d.configuration = sim::makeConfigurationDescriptor();
    d.configuration.bNumInterfaces = 1;
    d.configuration.wTotalLength = 9 + 9 + 7;
    sim::InterfaceDescription itf;
    itf.descriptor = sim::makeInterfaceDescriptor(0, interfaceClass, 0, 0);
    itf.descriptor.bNumEndpoints = 1;
    USB_ENDPOINT_DESCRIPTOR interrupt = sim::makeBulkEndpoint(0x81, 8);
    interrupt.bmAttributes = 3;
    interrupt.bInterval = 10;
    itf.endpoints.push_back(interrupt);
    d.interfaces.push_back(itf);
    return std::make_shared<sim::SimDevice>(d);
}

std::shared_ptr<sim::SimDevice> hub() {
    return bystander(0x1d6b, 0x0002, 9, 9);
}
std::shared_ptr<sim::SimDevice> keyboard() {
    return bystander(0x046d, 0xc31c, 0, 3);
}

// What the client's notification routine heard.
struct Heard {
    std::mutex mutex;
    std::vector<DWORD> codes;
};

BOOL OnNotification(LPVOID parameter, DWORD code, LPDWORD*, LPDWORD*, LPDWORD*, LPDWORD*) {
    auto* heard = static_cast<Heard*>(parameter);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->codes.push_back(code);
    return TRUE;
}

class LibusbRealBusTest : public ::testing::Test {
  protected:
    void start(const std::string& device = "") {
        sim::MachineOptions options;
        options.usbBackend = "libusb";
        options.usbDevice = device;
        // the test bed first: libusb's device monitor starts under it
        std::string error;
        testbed_ = sim::UsbfsTestbed::create(clock_, error);
        ASSERT_NE(testbed_, nullptr) << error;
        machine_ = std::make_unique<sim::Machine>(options);
    }
    void TearDown() override {
        if (machine_) {
            machine_->usb().shutdown();
        }
        testbed_.reset();
        machine_.reset();
    }

    // Puts the device on the bus (it is there before any plug); its node.
    std::string present(const std::shared_ptr<sim::SimDevice>& device) {
        int bus = 0;
        int address = 0;
        EXPECT_TRUE(testbed_->present(device, bus, address));
        char node[40];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
        return node;
    }

    // An installed client driver's registration for the device's IDs.
    void registerFor(const sim::SimDevice& device) {
        USB_DRIVER_SETTINGS s{};
        s.dwCount = sizeof s;
        s.dwVendorId = device.description().device.idVendor;
        s.dwProductId = device.description().device.idProduct;
        s.dwReleaseNumber = s.dwDeviceClass = s.dwDeviceSubClass = s.dwDeviceProtocol = USB_NO_INFO;
        s.dwInterfaceClass = s.dwInterfaceSubClass = s.dwInterfaceProtocol = USB_NO_INFO;
        ASSERT_TRUE(
            machine_->usb().registrations().registerSettings(u"zmx_test.dll", u"zmx_test", &s));
    }

    sim::Clock clock_{1.0}; // the test bed's, for late answers (none here)
    std::unique_ptr<sim::UsbfsTestbed> testbed_;
    std::unique_ptr<sim::Machine> machine_;

    void closeAfterShutdownGaveUp();
};

// Without --device a plug takes the device an installed driver registered
// for; the hub and the keyboard beside it are never opened, their kernel
// drivers never touched. The run then ends with the device still plugged
// in: the client hears of the removal, the interface is released and the
// kernel driver detached from it bound again.
TEST_F(LibusbRealBusTest, APlugTakesTheRegisteredDeviceAndTheRunEndsWithItPluggedInAndRebound) {
    start();
    auto theHub = hub();
    auto theKeyboard = keyboard();
    auto ours = std::make_shared<sim::LoopbackDevice>();
    testbed_->bindKernelDriver(theKeyboard, 0, "usbhid");
    testbed_->bindKernelDriver(ours, 0, "usbfs-test-driver");
    present(theHub);
    present(theKeyboard);
    present(ours);
    registerFor(*ours);

    sim::RawConnection raw = machine_->usb().connectRaw(ours);
    ASSERT_NE(raw.device, nullptr);
    Heard heard;
    ASSERT_TRUE(raw.funcs->lpRegisterNotificationRoutine(raw.device, &OnNotification, &heard));
    // a transfer reaches the device: the claim is real
    USB_DEVICE_REQUEST out{0x40, 0x01, 0x0010, 0, 2};
    uint8_t data[2] = {1, 2};
    USB_TRANSFER t = raw.funcs->lpIssueVendorTransfer(raw.device, nullptr, nullptr,
                                                      USB_OUT_TRANSFER, &out, data, 0);
    ASSERT_NE(t, nullptr);
    DWORD bytes = 0;
    DWORD error = 1;
    EXPECT_TRUE(raw.funcs->lpGetTransferStatus(t, &bytes, &error));
    EXPECT_EQ(error, USB_NO_ERROR);
    raw.funcs->lpCloseTransfer(t);
    EXPECT_EQ(testbed_->kernelDriverOf(ours, 0), "");
    Ioctls taken = testbed_->ioctlsOf(ours);
    EXPECT_NE(std::find(taken.begin(), taken.end(), "DISCONNECT 0"), taken.end());
    EXPECT_NE(std::find(taken.begin(), taken.end(), "CLAIMINTERFACE 0"), taken.end());

    // the run ends; nobody pulls the device out, and nothing waits for it
    machine_->usb().shutdown();
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ(heard.codes, std::vector<DWORD>{USB_CLOSE_DEVICE});
    }
    Ioctls all = testbed_->ioctlsOf(ours);
    Ioctls after(all.begin() + static_cast<long>(taken.size()), all.end());
    EXPECT_EQ(after, (Ioctls{"RELEASEINTERFACE 0", "CONNECT 0"}));
    EXPECT_EQ(testbed_->kernelDriverOf(ours, 0), "usbfs-test-driver");
    EXPECT_EQ(testbed_->ioctlsOf(theHub), Ioctls{});
    EXPECT_EQ(testbed_->ioctlsOf(theKeyboard), Ioctls{});
    EXPECT_EQ(testbed_->kernelDriverOf(theKeyboard, 0), "usbhid");
    EXPECT_EQ(machine_->live().get(sim::Live::Transfer), 0);
}

// What zmxsim's SIGINT and SIGTERM do before the process ends: every
// interface claimed is released and its kernel driver bound again at once,
// while the run is still under way.
TEST_F(LibusbRealBusTest, ReleasingForExitRebindsTheKernelDriverWhileTheDeviceIsInUse) {
    start();
    auto ours = std::make_shared<sim::LoopbackDevice>();
    testbed_->bindKernelDriver(ours, 0, "usbfs-test-driver");
    present(ours);
    registerFor(*ours);
    sim::RawConnection raw = machine_->usb().connectRaw(ours);
    ASSERT_NE(raw.device, nullptr);
    ASSERT_EQ(testbed_->kernelDriverOf(ours, 0), "");
    size_t before = testbed_->ioctlsOf(ours).size();
    sim::releaseUsbDevicesForExit();
    Ioctls all = testbed_->ioctlsOf(ours);
    EXPECT_EQ(Ioctls(all.begin() + static_cast<long>(before), all.end()),
              (Ioctls{"RELEASEINTERFACE 0", "CONNECT 0"}));
    EXPECT_EQ(testbed_->kernelDriverOf(ours, 0), "usbfs-test-driver");
    // the run's own end lets go of nothing twice
    machine_->usb().shutdown();
    EXPECT_EQ(testbed_->ioctlsOf(ours).size(), all.size());
}

// Two devices the driver registered for: each plug takes one of its own,
// and a device no plug took is never opened.
TEST_F(LibusbRealBusTest, EachPlugTakesADeviceOfItsOwnAndOneNoPlugTookStaysClosed) {
    start("3c7d:9a42");
    auto first = std::make_shared<sim::LoopbackDevice>();
    auto second = std::make_shared<sim::LoopbackDevice>();
    present(first);
    present(second);
    registerFor(*first);
    sim::RawConnection one = machine_->usb().connectRaw(first);
    ASSERT_NE(one.device, nullptr);
    EXPECT_NE(testbed_->ioctlsOf(first), Ioctls{});
    EXPECT_EQ(testbed_->ioctlsOf(second), Ioctls{});
    sim::RawConnection two = machine_->usb().connectRaw(second);
    ASSERT_NE(two.device, nullptr);
    EXPECT_NE(one.device, two.device);
    EXPECT_NE(testbed_->ioctlsOf(second), Ioctls{});
}

// --device any takes a device that no driver registered for, but never a
// hub, even one that came first.
TEST_F(LibusbRealBusTest, DeviceAnyPassesOverAHubAndTakesTheNextDevice) {
    start("any");
    auto theHub = hub();
    auto theKeyboard = keyboard();
    testbed_->bindKernelDriver(theKeyboard, 0, "usbhid");
    present(theHub);
    present(theKeyboard);
    sim::RawConnection raw = machine_->usb().connectRaw(theKeyboard);
    ASSERT_NE(raw.device, nullptr);
    EXPECT_EQ(testbed_->ioctlsOf(theHub), Ioctls{});
    EXPECT_EQ(testbed_->kernelDriverOf(theKeyboard, 0), "");
    machine_->usb().shutdown();
    EXPECT_EQ(testbed_->kernelDriverOf(theKeyboard, 0), "usbhid");
}

// A transfer the client issues while its device is being removed (here from
// its close notification) may still be running when the host takes the
// device off the bus: the device's libusb handle is closed all the same,
// its interface released, without waiting for that transfer (the leak check
// of the sanitizer legs sees the handle). A device that left has no kernel
// driver to bind again.
struct LateIssuer {
    LPCUSB_FUNCS funcs = nullptr;
    USB_PIPE pipe = nullptr;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(8);
    USB_TRANSFER transfer = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false; // the transfer's notify routine may return
    bool notified = false;
};

DWORD OnLateTransfer(LPVOID parameter) {
    auto* late = static_cast<LateIssuer*>(parameter);
    std::unique_lock<std::mutex> lock(late->mutex);
    late->notified = true;
    late->changed.notify_all();
    late->changed.wait_for(lock, std::chrono::seconds(10), [&] { return late->released; });
    return 0;
}

BOOL IssueOnClose(LPVOID parameter, DWORD code, LPDWORD*, LPDWORD*, LPDWORD*, LPDWORD*) {
    auto* late = static_cast<LateIssuer*>(parameter);
    if (code == USB_CLOSE_DEVICE) {
        late->transfer = late->funcs->lpIssueBulkTransfer(
            late->pipe, &OnLateTransfer, late, USB_IN_TRANSFER,
            static_cast<DWORD>(late->buffer.size()), late->buffer.data(), 0);
    }
    return TRUE;
}

TEST_F(LibusbRealBusTest, ADeviceRemovedWithATransferStillRunningHasItsHandleClosed) {
    start();
    auto ours = std::make_shared<sim::LoopbackDevice>();
    testbed_->bindKernelDriver(ours, 0, "usbfs-test-driver");
    present(ours);
    registerFor(*ours);
    sim::RawConnection raw = machine_->usb().connectRaw(ours);
    ASSERT_NE(raw.device, nullptr);
    LateIssuer late;
    late.funcs = raw.funcs;
    LPCUSB_DEVICE info = raw.funcs->lpGetDeviceInfo(raw.device);
    ASSERT_NE(info, nullptr);
    const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
    for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
        if (itf.lpEndpoints[i].Descriptor.bEndpointAddress & 0x80) {
            late.pipe = raw.funcs->lpOpenPipe(raw.device, &itf.lpEndpoints[i].Descriptor);
        }
    }
    ASSERT_NE(late.pipe, nullptr);
    ASSERT_TRUE(raw.funcs->lpRegisterNotificationRoutine(raw.device, &IssueOnClose, &late));

    std::shared_ptr<sim::Completion> unplugged = machine_->usb().unplugAsync(raw.id);
    testbed_->remove(ours); // pulled out
    unplugged->wait();
    {
        std::unique_lock<std::mutex> lock(late.mutex);
        ASSERT_TRUE(
            late.changed.wait_for(lock, std::chrono::seconds(10), [&] { return late.notified; }));
    }
    ASSERT_NE(late.transfer, nullptr);
    // the transfer's notify routine is still running: the handle is let go
    Ioctls seen = testbed_->ioctlsOf(ours);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "RELEASEINTERFACE 0"), 1);
    {
        std::lock_guard<std::mutex> lock(late.mutex);
        late.released = true;
        late.changed.notify_all();
    }
    EXPECT_TRUE(raw.funcs->lpCloseTransfer(late.transfer));
    EXPECT_TRUE(raw.funcs->lpClosePipe(late.pipe));
    EXPECT_EQ(machine_->live().get(sim::Live::Transfer), 0);
}

DWORD CountNotify(LPVOID parameter) {
    ++*static_cast<std::atomic<int>*>(parameter);
    return 0;
}

// A transfer that libusb never gives back after it was cancelled (the
// device never answers it, the node never lets go of it): the backend's
// shutdown gives up on it after its bound (5 s) and ends it as cancelled,
// so a CloseTransfer after that returns at once instead of waiting for ever.
// Played in a process of its own: the libusb context left open for the
// transfer keeps libusb's device monitor on this test bed for good.
TEST_F(LibusbRealBusTest, CloseTransferReturnsAtOnceAfterShutdownGaveUpOnATransfer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            closeAfterShutdownGaveUp();
            std::fflush(stderr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "its context is left open");
}

void LibusbRealBusTest::closeAfterShutdownGaveUp() {
    start();
    auto ours = std::make_shared<sim::LoopbackDevice>();
    present(ours);
    registerFor(*ours);
    sim::RawConnection raw = machine_->usb().connectRaw(ours);
    ASSERT_NE(raw.device, nullptr);
    LPCUSB_DEVICE info = raw.funcs->lpGetDeviceInfo(raw.device);
    ASSERT_NE(info, nullptr);
    const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
    USB_PIPE pipe = nullptr;
    for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
        const USB_ENDPOINT_DESCRIPTOR& ep = itf.lpEndpoints[i].Descriptor;
        if (ep.bEndpointAddress & 0x80) {
            pipe = raw.funcs->lpOpenPipe(raw.device, &ep);
            ours->addFault(sim::FaultPlan::neverAnswer(ep.bEndpointAddress));
        }
    }
    ASSERT_NE(pipe, nullptr);
    testbed_->ignoreDiscards(ours);
    std::atomic<int> notified{0};
    std::vector<uint8_t> buffer(8, 0xAA);
    USB_TRANSFER t =
        raw.funcs->lpIssueBulkTransfer(pipe, &CountNotify, &notified, USB_IN_TRANSFER,
                                       static_cast<DWORD>(buffer.size()), buffer.data(), 0);
    ASSERT_NE(t, nullptr);

    machine_->usb().backend().shutdown();
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_TRUE(raw.funcs->lpCloseTransfer(t));
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(1));
    EXPECT_TRUE(raw.funcs->lpClosePipe(pipe));
    EXPECT_EQ(notified.load(), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0xAA));
    Ioctls seen = testbed_->ioctlsOf(ours);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "DISCARDURB"), seen.end());
}

// A plug that cannot take the device fails at once with the reason, naming
// the node and what to do, instead of waiting for a device that is there;
// whatever it took is let go again.
struct RefusalCase {
    const char* name;
    const char* device;                    // --device
    enum { None, Ours, Other } registered; // what an installed driver registered for
    int claimError;                        // the node refuses claims with this errno
    bool withoutAccess;                    // the plugging thread has no access to the node
    const char* expected;                  // in the refusal, beside the node
};

const RefusalCase kRefusals[] = {
    {"no_access", "", RefusalCase::Ours, 0, true,
     "permission denied; give this user access to it: a udev rule"},
    {"claim_busy", "", RefusalCase::Ours, EBUSY, false,
     "cannot claim interface 0 of %s (USB device 3c7d:9a42): it is busy"},
    {"claim_gone", "", RefusalCase::Ours, ENODEV, false, "left the bus while it was being claimed"},
    {"not_registered", "3c7d:9a42", RefusalCase::Other, 0, false,
     "(USB device 3c7d:9a42): no installed client driver registered for it; install the driver "
     "first"},
    {"no_driver_installed", "", RefusalCase::None, 0, false, "no client driver is installed"},
};

class LibusbRefusalTest : public LibusbRealBusTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LibusbRefusalTest, APlugFailsAtOnceWithTheNodeAndTheFixAndLetsGoOfWhatItTook) {
    const RefusalCase& c = GetParam();
    start(c.device);
    auto ours = std::make_shared<sim::LoopbackDevice>();
    testbed_->bindKernelDriver(ours, 0, "usbfs-test-driver");
    testbed_->refuseClaims(ours, c.claimError);
    std::string node = present(ours);
    if (c.registered == RefusalCase::Ours) {
        registerFor(*ours);
    } else if (c.registered == RefusalCase::Other) {
        registerFor(sim::LoopbackDevice(sim::LoopbackOptions{0x3c7d, 0x1a42}));
    }
    const auto started = std::chrono::steady_clock::now();
    if (c.withoutAccess) {
        // the node belongs to root alone, and this thread alone loses
        // root's access to files it does not own
        const char* root = std::getenv("UMOCKDEV_DIR");
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(chmod((std::string(root) + node).c_str(), 0600), 0);
        // umockdev's preload reaches for the node's ioctl socket even after
        // the open failed (and ends the process when it cannot): that path
        // stays open to everyone
        std::string path = std::string(root) + "/ioctl/" + node;
        ASSERT_EQ(chmod(path.c_str(), 0777), 0);
        for (size_t at = path.rfind('/'); at > std::string(root).size() - 1 && at != 0;
             at = path.rfind('/', at - 1)) {
            chmod(path.substr(0, at).c_str(), 0711);
        }
        setfsuid(65534);
    }
    sim::PlugResult plugged = machine_->usb().plug(ours);
    if (c.withoutAccess) {
        setfsuid(0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(plugged.id, 0u);
    char expected[256];
    std::snprintf(expected, sizeof expected, c.expected, node.c_str());
    EXPECT_NE(plugged.refusal.find(expected), std::string::npos) << plugged.refusal;
    if (std::string(c.name) != "no_driver_installed") {
        EXPECT_NE(plugged.refusal.find(node), std::string::npos) << plugged.refusal;
    }
    // nothing stays claimed, and the kernel driver is bound as before
    EXPECT_EQ(testbed_->kernelDriverOf(ours, 0), "usbfs-test-driver");
    Ioctls seen = testbed_->ioctlsOf(ours);
    long claims = std::count(seen.begin(), seen.end(), "CLAIMINTERFACE 0");
    long claimed = c.claimError == 0 ? claims : 0;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "RELEASEINTERFACE 0"), claimed);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "DISCONNECT 0"),
              std::count(seen.begin(), seen.end(), "CONNECT 0"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LibusbRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
