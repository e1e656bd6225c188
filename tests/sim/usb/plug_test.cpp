// Plugging and unplugging with a client: registrations decide which client
// library is loaded; USBDeviceAttach runs on a notification thread; removal
// stops the device, then delivers USB_CLOSE_DEVICE on a notification
// thread, then releases the library.
#include "sim/base/thread_name.h"
#include "tests/sim/usb/usb_test_support.h"

#include "sim/loader/loader.h"

#include <atomic>
#include <functional>

namespace {

using sim::LoopbackDevice;
using sim::UsbHost;
using usbtest::Completion;

// A client driver registered in-process under FAKECLIENT.DLL.
struct FakeClient {
    // behaviour
    BOOL result = TRUE;
    bool writeAccept = true;
    bool registerNotification = true;
    std::function<void()> onClose; // runs inside the USB_CLOSE_DEVICE notification

    // what it saw (written on the host's threads; read after they are joined)
    std::mutex mutex;
    std::vector<std::u16string> attachIds;
    std::thread::id attachThread;
    std::string attachThreadName;
    USB_HANDLE device = nullptr;
    LPCUSB_FUNCS funcs = nullptr;
    LPCUSB_INTERFACE itf = nullptr;
    USB_DRIVER_SETTINGS settings{};
    std::vector<DWORD> codes;
    std::string notifyThreadName;
    std::u16string installedWith;
    int uninstalls = 0;
};

FakeClient* g_client = nullptr;

BOOL fakeNotify(LPVOID parameter, DWORD code, LPDWORD*, LPDWORD*, LPDWORD*, LPDWORD*) {
    auto* client = static_cast<FakeClient*>(parameter);
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        client->codes.push_back(code);
        client->notifyThreadName = sim::threadName();
    }
    if (code == USB_CLOSE_DEVICE && client->onClose) {
        client->onClose();
    }
    return TRUE;
}

BOOL fakeAttach(USB_HANDLE hDevice, LPCUSB_FUNCS funcs, LPCUSB_INTERFACE itf, LPCWSTR id,
                LPBOOL accept, LPCUSB_DRIVER_SETTINGS settings, DWORD) {
    FakeClient& c = *g_client;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.attachIds.emplace_back(id);
        c.attachThread = std::this_thread::get_id();
        c.attachThreadName = sim::threadName();
        c.device = hDevice;
        c.funcs = funcs;
        c.itf = itf;
        c.settings = *settings;
    }
    if (c.registerNotification) {
        funcs->lpRegisterNotificationRoutine(hDevice, &fakeNotify, &c);
    }
    if (c.writeAccept) {
        *accept = c.result;
    }
    return c.result;
}

BOOL fakeInstall(LPCWSTR lib) {
    g_client->installedWith = lib;
    return TRUE;
}

BOOL fakeUninstall() {
    ++g_client->uninstalls;
    return TRUE;
}

USB_DRIVER_SETTINGS settingsFor(DWORD vendor, DWORD product) {
    USB_DRIVER_SETTINGS s;
    s.dwCount = sizeof(USB_DRIVER_SETTINGS);
    s.dwVendorId = vendor;
    s.dwProductId = product;
    s.dwReleaseNumber = USB_NO_INFO;
    s.dwDeviceClass = USB_NO_INFO;
    s.dwDeviceSubClass = USB_NO_INFO;
    s.dwDeviceProtocol = USB_NO_INFO;
    s.dwInterfaceClass = USB_NO_INFO;
    s.dwInterfaceSubClass = USB_NO_INFO;
    s.dwInterfaceProtocol = USB_NO_INFO;
    return s;
}

class PlugTest : public ::testing::Test {
  protected:
    PlugTest() : machine(zmxtest::TestMachineOptions()) {
        g_client = &client;
        machine.loader().registerInProcess(u"FAKECLIENT.DLL",
                                           {{"USBDeviceAttach", (void*)&fakeAttach},
                                            {"USBInstallDriver", (void*)&fakeInstall},
                                            {"USBUnInstallDriver", (void*)&fakeUninstall}});
    }
    ~PlugTest() override {
        machine.shutdown();
        g_client = nullptr;
    }

    void registerFake(const char16_t* id, USB_DRIVER_SETTINGS s) {
        ASSERT_TRUE(RegisterClientSettings(u"FAKECLIENT.DLL", id, nullptr, &s));
    }
    int references() { return machine.loader().references(u"FAKECLIENT.DLL"); }

    FakeClient client;
    sim::Machine machine;
};

TEST_F(PlugTest, MatchingDeviceIsAttachedOnANotificationThread) {
    registerFake(u"FAKE", settingsFor(0x3C7D, 0x9A42));
    sim::PlugResult r = machine.usb().plug(std::make_shared<LoopbackDevice>());
    ASSERT_NE(r.id, 0u);
    EXPECT_TRUE(r.matched);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.attachCalls, 1u);
    EXPECT_EQ(r.attachResult, TRUE);
    EXPECT_EQ(r.acceptControl, TRUE);
    EXPECT_EQ(r.driverId, u"FAKE");

    EXPECT_NE(client.attachThread, std::this_thread::get_id());
    EXPECT_EQ(client.attachThreadName, "usbd-notify");
    EXPECT_EQ(client.device, r.handle);
    EXPECT_EQ(client.funcs, UsbHost::funcs());
    EXPECT_EQ(client.funcs->dwCount, sizeof(USB_FUNCS));
    EXPECT_EQ(client.itf, nullptr); // a device-level match
    EXPECT_EQ(client.settings.dwProductId, 0x9A42u);
    EXPECT_EQ(client.attachIds, std::vector<std::u16string>{u"FAKE"});

    // the library stays loaded while the device is bound
    EXPECT_TRUE(machine.usb().isBound(r.id));
    EXPECT_EQ(references(), 1);
    EXPECT_TRUE(machine.usb().unplug(r.id));
    EXPECT_EQ(references(), 0);
    EXPECT_EQ(client.codes, std::vector<DWORD>{USB_CLOSE_DEVICE});
    EXPECT_EQ(client.notifyThreadName, "usbd-notify");
}

TEST_F(PlugTest, DeviceThatMatchesNothingIsLeftWithoutClient) {
    registerFake(u"FAKE", settingsFor(0x3C7D, 0x1A42));
    sim::PlugResult r = machine.usb().plug(std::make_shared<LoopbackDevice>());
    ASSERT_NE(r.id, 0u);
    EXPECT_FALSE(r.matched);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.attachCalls, 0u);
    EXPECT_TRUE(client.attachIds.empty());
    EXPECT_EQ(references(), 0);
    EXPECT_FALSE(machine.usb().isBound(r.id));
    // still on the bus, and it can be unplugged
    EXPECT_NE(machine.usb().device(r.id), nullptr);
    EXPECT_TRUE(machine.usb().unplug(r.id));
    EXPECT_EQ(machine.usb().device(r.id), nullptr);
    EXPECT_FALSE(machine.usb().unplug(r.id));
}

TEST_F(PlugTest, DeclinedDeviceReleasesTheLibraryAndGetsNoNotification) {
    client.result = FALSE;
    registerFake(u"FAKE", settingsFor(0x3C7D, USB_NO_INFO));
    sim::PlugResult r = machine.usb().plug(std::make_shared<LoopbackDevice>());
    EXPECT_TRUE(r.matched);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.attachCalls, 1u);
    EXPECT_EQ(r.acceptControl, FALSE);
    EXPECT_EQ(references(), 0);
    EXPECT_TRUE(machine.usb().unplug(r.id));
    EXPECT_TRUE(client.codes.empty());
}

TEST_F(PlugTest, AttachThatNeverWritesAcceptControlDoesNotTakeTheDevice) {
    client.writeAccept = false;
    registerFake(u"FAKE", settingsFor(0x3C7D, 0x9A42));
    sim::PlugResult r = machine.usb().plug(std::make_shared<LoopbackDevice>());
    EXPECT_EQ(r.attachResult, TRUE);
    EXPECT_EQ(r.acceptControl, UsbHost::kAcceptControlUnwritten);
    EXPECT_FALSE(r.accepted);
}

TEST_F(PlugTest, MostSpecificRegistrationIsAskedFirst) {
    client.result = FALSE; // decline, so that every candidate is asked
    registerFake(u"VENDORONLY", settingsFor(0x3C7D, USB_NO_INFO));
    registerFake(u"EXACT", settingsFor(0x3C7D, 0x9A42));
    registerFake(u"OTHER", settingsFor(0x1111, 0x9A42));
    sim::PlugResult r = machine.usb().plug(std::make_shared<LoopbackDevice>());
    EXPECT_EQ(r.attachCalls, 2u);
    EXPECT_EQ(client.attachIds, (std::vector<std::u16string>{u"EXACT", u"VENDORONLY"}));
}

TEST_F(PlugTest, InterfaceLevelMatchPassesTheInterface) {
    USB_DRIVER_SETTINGS s = settingsFor(USB_NO_INFO, USB_NO_INFO);
    s.dwInterfaceClass = 0xFF;
    registerFake(u"BYCLASS", s);
    sim::PlugResult r = machine.usb().plug(std::make_shared<LoopbackDevice>());
    ASSERT_TRUE(r.accepted);
    LPCUSB_DEVICE info = UsbHost::funcs()->lpGetDeviceInfo(r.handle);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(client.itf, &info->lpActiveConfig->lpInterfaces[0]);
}

TEST_F(PlugTest, UnplugStopsTheDeviceBeforeTheClientHearsOfIt) {
    registerFake(u"FAKE", settingsFor(0x3C7D, 0x9A42));
    std::atomic<DWORD> errorInside{0xFFFFFFFF};
    client.onClose = [&] {
        USB_DEVICE_REQUEST r = usbtest::setupPacket(0x40, 0x01, 0, 0, 0);
        USB_TRANSFER t =
            client.funcs->lpIssueVendorTransfer(client.device, nullptr, nullptr, 0, &r, nullptr, 0);
        DWORD error = 0;
        client.funcs->lpGetTransferStatus(t, nullptr, &error);
        client.funcs->lpCloseTransfer(t);
        errorInside = error;
    };
    sim::PlugResult r = machine.usb().plug(std::make_shared<LoopbackDevice>());
    ASSERT_TRUE(r.accepted);
    EXPECT_TRUE(machine.usb().unplug(r.id));
    EXPECT_EQ(errorInside.load(), USB_DEVICE_NOT_RESPONDING_ERROR);

    // afterwards the device handle is stale
    SetLastError(0);
    EXPECT_EQ(UsbHost::funcs()->lpGetDeviceInfo(r.handle), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);

    auto calls = machine.calls().snapshot();
    auto at = [&](const std::string& name) {
        for (const auto& c : calls) {
            if (c.name == name) {
                return c.seq;
            }
        }
        return uint64_t{0};
    };
    EXPECT_LT(at("UnplugDevice"), at("IssueVendorTransfer"));
    EXPECT_LT(at("IssueVendorTransfer"), at("DeviceNotification"));
}

// The client blocks in its removal notification while a transfer it issued
// earlier completes on the host's other thread, and while the test does
// other work (a close of a handle, say) before letting it go.
TEST_F(PlugTest, ClientMayBlockInItsNotificationWhileTransfersComplete) {
    registerFake(u"FAKE", settingsFor(0x3C7D, 0x9A42));
    sim::PlugResult r = machine.usb().plug(std::make_shared<LoopbackDevice>());
    ASSERT_TRUE(r.accepted);
    LPCUSB_FUNCS f = client.funcs;
    LPCUSB_DEVICE info = f->lpGetDeviceInfo(r.handle);
    USB_PIPE in =
        f->lpOpenPipe(r.handle, &info->lpActiveConfig->lpInterfaces[0].lpEndpoints[1].Descriptor);
    ASSERT_NE(in, nullptr);
    Completion done;
    std::vector<uint8_t> buffer(4);
    USB_TRANSFER t =
        f->lpIssueBulkTransfer(in, &Completion::notify, &done,
                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 4, buffer.data(), 0);
    ASSERT_NE(t, nullptr);

    // the notification waits on the emulated clock for the test to let it go
    sim::Completion release(machine.clock());
    std::atomic<bool> completedInside{false};
    client.onClose = [&] {
        completedInside = done.wait(); // the completion thread is not held up by us
        release.wait();
        f->lpCloseTransfer(t);
        f->lpClosePipe(in);
    };
    std::shared_ptr<sim::Completion> unplugged = machine.usb().unplugAsync(r.id);
    // the notification is still waiting for us
    machine.clock().sleepMs(200);
    EXPECT_FALSE(unplugged->isSet());
    EXPECT_EQ(references(), 1);
    release.set();
    ASSERT_TRUE(unplugged->waitReal(zmxtest::kHangGuard));
    EXPECT_TRUE(completedInside.load());
    EXPECT_EQ(done.threadName(), "usbd-complete");
    EXPECT_EQ(references(), 0);
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
    EXPECT_EQ(machine.live().get(sim::Live::Pipe), 0);
    auto wire = machine.usb().wire().snapshot();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].usbError, USB_DEVICE_NOT_RESPONDING_ERROR);
}

TEST_F(PlugTest, InstallAndUninstallCallTheEntryPointsAndReleaseTheLibrary) {
    EXPECT_TRUE(machine.usb().installDriver(u"FAKECLIENT.DLL"));
    EXPECT_EQ(client.installedWith, u"FAKECLIENT.DLL");
    EXPECT_EQ(references(), 0);
    EXPECT_TRUE(machine.usb().uninstallDriver(u"FAKECLIENT.DLL"));
    EXPECT_EQ(client.uninstalls, 1);
    EXPECT_EQ(references(), 0);
    EXPECT_FALSE(machine.usb().installDriver(u"NOSUCHCLIENT.DLL"));
}

TEST_F(PlugTest, TheSameDeviceCannotBePluggedTwiceAtOnce) {
    auto device = std::make_shared<LoopbackDevice>();
    sim::PlugResult first = machine.usb().plug(device);
    ASSERT_NE(first.id, 0u);
    EXPECT_EQ(machine.usb().plug(device).id, 0u);
    EXPECT_TRUE(machine.usb().unplug(first.id));
    // once unplugged it may come back
    sim::PlugResult again = machine.usb().plug(device);
    EXPECT_NE(again.id, 0u);
    EXPECT_NE(again.id, first.id);
    EXPECT_EQ(machine.usb().deviceAs<LoopbackDevice>(again.id), device);
}

} // namespace
