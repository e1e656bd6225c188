// The driver's whole life through the shipped library (ZELMORIX.DLL, the PE
// image, on 32-bit ARM; ZELMORIX.so on the host), loaded by name by the
// emulated loader: installation through the host driver, arrival,
// applications using "ZMX1:" through the file API, removal and
// uninstallation.
#include "sim/loader/loader.h"
#include "sim/loader/pe_module.h"
#include "sim/registry/registry.h"
#include "stream/vendor_ioctl.h"
#include "tests/support/application_thread.h"
#include "tests/support/driver_harness.h"
#include "tests/support/test_machine.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::LoopbackDevice;
using zmxtest::kDeviceInterfaceGuid;
using zmxtest::kDeviceName;
using zmxtest::kDriverDll;
using zmxtest::kDriverKeyPath;

class LifecycleTest : public zmxtest::DriverHarness {
  protected:
    BOOL VendorOut(HANDLE h, WORD address, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> in(VENDOR_REQUEST_HEADER_SIZE);
        VENDOR_REQUEST_HEADER header = {1, address, 0};
        std::memcpy(in.data(), &header, sizeof header);
        in.insert(in.end(), data.begin(), data.end());
        BYTE sent = 0;
        DWORD returned = 0;
        return DeviceIoControl(h, IOCTL_VENDOR_REQUEST_OUT, in.data(),
                               static_cast<DWORD>(in.size()), &sent, 1, &returned, nullptr);
    }
    BOOL VendorIn(HANDLE h, WORD address, std::vector<uint8_t>& data) {
        VENDOR_REQUEST_HEADER header = {1, address, 0};
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(h, IOCTL_VENDOR_REQUEST_IN, &header, sizeof header, data.data(),
                                  static_cast<DWORD>(data.size()), &returned, nullptr);
        data.resize(ok ? returned : 0);
        return ok;
    }
};

// On 32-bit ARM the module is the target's PE image ZELMORIX.DLL, mapped by
// the emulated loader, not the ELF build beside it; on the host it is
// ZELMORIX.so.
TEST_F(LifecycleTest, TheShippedLibraryIsLoadedByName) {
    const bool image = sim::pe::kCanRunImages;
    std::string path = machine.loader().pathOf(kDriverDll);
    ASSERT_FALSE(path.empty()) << "the driver library is not beside the test program";
    EXPECT_EQ(path.substr(path.rfind('/') + 1), image ? "ZELMORIX.DLL" : "ZELMORIX.so");

    HMODULE module = machine.loader().load(kDriverDll);
    ASSERT_NE(module, nullptr) << machine.loader().lastLoadError();
    EXPECT_EQ(machine.calls().count("DisableThreadLibraryCalls"), 1u) << "the entry point ran";
    sim::ModuleInfo info;
    ASSERT_TRUE(machine.loader().describe(module, info));
    EXPECT_EQ(info.format, image ? sim::ModuleFormat::PeImage : sim::ModuleFormat::SharedObject);
    EXPECT_EQ(info.path, path);
    for (const char* name :
         {"USBDeviceAttach", "USBInstallDriver", "USBUnInstallDriver", "ZMX_Init", "ZMX_Deinit",
          "ZMX_Open", "ZMX_Close", "ZMX_Seek", "ZMX_PowerUp", "ZMX_PowerDown", "ZMX_Read",
          "ZMX_Write", "ZMX_IOControl"}) {
        void* address = machine.loader().symbol(module, name);
        ASSERT_NE(address, nullptr) << name;
        if (image) {
            // Inside the mapped image, in Thumb code, and in no ELF object.
            auto at = reinterpret_cast<uintptr_t>(address);
            EXPECT_TRUE(at > info.base && at < info.base + info.size) << name;
            EXPECT_EQ(at & 1u, 1u) << name;
            Dl_info elf;
            EXPECT_EQ(dladdr(address, &elf), 0) << name << " lies in " << elf.dli_fname;
        }
    }
    // The image's entry point is its entry, not an export; the host's
    // library exports it for the loader.
    EXPECT_EQ(machine.loader().symbol(module, "DllMain") != nullptr, !image);
    for (const char* hidden : {"DeviceNotify", "ParseUsbDescriptors", "IsValidContext",
                               "DestroyDeviceContext", "ReadWriteRegValues", "OpenBulkPipes"}) {
        EXPECT_EQ(machine.loader().symbol(module, hidden), nullptr) << hidden << " is exported";
    }
    machine.loader().release(module);
}

// The ELF build of the driver, renamed ZELMORIX.DLL in a folder of its own:
// where PE images run it is refused as not being one, never dlopen'ed (it
// would load and run); on the host the loader never looks at a .DLL file.
TEST(LifecycleFiles, AnElfNamedZelmorixDllIsNotLoaded) {
    std::string elf;
    {
        sim::Machine probe(zmxtest::TestMachineOptions());
        elf = probe.loader().libraryPath() + "/ZELMORIX.so";
    }
    std::ifstream in(elf, std::ios::binary);
    ASSERT_TRUE(in) << elf;
    char folder[] = "/tmp/zmx-planted-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string planted = std::string(folder) + "/ZELMORIX.DLL";
    {
        std::ofstream out(planted, std::ios::binary);
        out << in.rdbuf();
    }
    sim::MachineOptions options = zmxtest::TestMachineOptions();
    options.libraryPath = folder;
    {
        sim::Machine machine(options);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(machine.loader().load(kDriverDll), nullptr);
        if (sim::pe::kCanRunImages) {
            EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
            EXPECT_EQ(machine.loader().lastLoadError(),
                      "ZELMORIX.DLL: ZELMORIX.DLL is not a PE image (an ELF object), and a .DLL "
                      "is loaded only as one");
        } else {
            EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        }
        EXPECT_EQ(machine.calls().count("DisableThreadLibraryCalls"), 0u) << "its entry point ran";
        machine.shutdown();
    }
    unlink(planted.c_str());
    rmdir(folder);
}

TEST_F(LifecycleTest, InstallAttachUseRemoveUninstall) {
    // installation: registrations and the driver key
    ASSERT_TRUE(installDriver());
    EXPECT_EQ(usb().clientSettings().size(), 2u);
    EXPECT_EQ(machine.registry().getString(kDriverKeyPath, u"Dll"), u"ZELMORIX.DLL");
    EXPECT_EQ(machine.registry().getDword(kDriverKeyPath, u"ReadTimeout"), 5000u);
    EXPECT_EQ(machine.loader().references(kDriverDll), 0) << "released after installing";

    // arrival
    sim::PlugResult plugged = plugLoopback();
    ASSERT_TRUE(plugged.accepted);
    EXPECT_EQ(plugged.acceptControl, TRUE);
    EXPECT_EQ(machine.calls().debugLines().size(), 1u);
    EXPECT_TRUE(deviceManager().isAdvertised(kDeviceInterfaceGuid, kDeviceName));
    EXPECT_GE(machine.loader().references(kDriverDll), 1);
    auto device = deviceManager().findDevice(kDeviceName);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->clientInfo, device->deviceContext) << "Init found attach's context";

    // one application at a time
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(openDevice(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    const char message[] = "through the bulk pipes";
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(h, message, sizeof message, &count, nullptr));
    EXPECT_EQ(count, sizeof message);
    char echo[sizeof message] = {};
    ASSERT_TRUE(ReadFile(h, echo, sizeof echo, &count, nullptr));
    EXPECT_EQ(count, sizeof message);
    EXPECT_STREQ(echo, message);

    ASSERT_TRUE(VendorOut(h, 0x0100, {0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(usb().deviceAs<LoopbackDevice>(plugged.id)->readRegisters(0x0100, 4),
              (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    std::vector<uint8_t> back(4);
    ASSERT_TRUE(VendorIn(h, 0x0100, back));
    EXPECT_EQ(back, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    ASSERT_TRUE(CloseHandle(h));

    // the open state went back to closed: a handle for reading only now
    HANDLE reader = openDevice(GENERIC_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(reader, message, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "the handle's access is kept";
    ASSERT_TRUE(CloseHandle(reader));

    // removal with no handle open: no wait
    unplug(plugged.id);
    EXPECT_TRUE(machine.calls().named("Sleep").empty());
    EXPECT_FALSE(deviceManager().isAdvertised(kDeviceInterfaceGuid, kDeviceName));
    EXPECT_TRUE(deviceManager().activeDevices().empty());
    EXPECT_EQ(openDevice(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(machine.loader().references(kDriverDll), 0);
    EXPECT_TRUE(nothingLive());

    // uninstallation: the host offers the driver nothing more; the key stays
    ASSERT_TRUE(usb().uninstallDriver(kDriverDll));
    EXPECT_TRUE(usb().clientSettings().empty());
    EXPECT_TRUE(usb().clientDriverIds().empty());
    EXPECT_TRUE(machine.registry().keyExists(kDriverKeyPath));
    EXPECT_FALSE(plugLoopback().matched);
}

TEST_F(LifecycleTest, RemovalWaitsForTheApplicationToClose) {
    sim::DeviceId id = installAndPlug();
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const char data[] = "pending";
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(h, data, sizeof data, &count, nullptr));

    double unplugging = machine.clock().nowMs();
    std::shared_ptr<sim::Completion> removed = usb().unplugAsync(id);
    // the removal waits for the close; new opens are refused meanwhile
    ASSERT_TRUE(zmxtest::WaitUntil(
        [&] { return !deviceManager().isAdvertised(kDeviceInterfaceGuid, kDeviceName); }));
    EXPECT_EQ(openDevice(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WriteFile(h, data, sizeof data, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "the removed device refuses data";
    char buffer[sizeof data];
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(removed->isSet());

    machine.clock().sleepMs(2000);
    double closing = machine.clock().nowMs();
    ASSERT_TRUE(CloseHandle(h));
    removed->wait();
    double gone = machine.clock().nowMs();
    EXPECT_GE(gone - closing, 1000.0) << "the pause after the close";
    EXPECT_GE(gone - unplugging, 3000.0);
    EXPECT_TRUE(deviceManager().activeDevices().empty());
    EXPECT_TRUE(nothingLive());
}

TEST_F(LifecycleTest, HandleLeftOpenIsClosedByDeactivation) {
    sim::DeviceId id = installAndPlug();
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    double unplugging = machine.clock().nowMs();
    unplug(id);
    EXPECT_GE(machine.clock().nowMs() - unplugging, 11000.0) << "ten seconds, then one";
    DWORD count = 0;
    EXPECT_FALSE(WriteFile(h, "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(nothingLive());
}

TEST_F(LifecycleTest, ApplicationCallingAcrossTheRemovalEndsCleanly) {
    sim::DeviceId id = installAndPlug();
    HANDLE h = openDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    zmxtest::ApplicationThread app(h, ERROR_INVALID_HANDLE);
    ASSERT_TRUE(zmxtest::WaitUntil([&] { return app.rounds() >= 3; }));
    double unplugging = machine.clock().nowMs();
    unplug(id);
    double removal = machine.clock().nowMs() - unplugging;
    app.stop();
    EXPECT_TRUE(app.closeResult());
    EXPECT_GE(removal, 1000.0) << "the pause after the close";
    bool waited = false;
    for (const sim::CallRecord& r : machine.calls().named("WaitForSingleObject")) {
        if (r.thread == "usbd-notify" && r.args.find(" 10000") != std::string::npos) {
            waited = true;
            EXPECT_EQ(r.result, "WAIT_OBJECT_0") << "the close ended the wait";
        }
    }
    EXPECT_TRUE(waited);
    size_t failures = 0;
    for (const zmxtest::ApplicationCall& c : app.calls()) {
        if (!c.ok) {
            failures++;
            EXPECT_EQ(zmxtest::kCleanRemovalFailures.count(c.error), 1u)
                << c.op << " error " << c.error;
        }
    }
    EXPECT_GT(failures, 0u);
    EXPECT_TRUE(deviceManager().activeDevices().empty());
    EXPECT_TRUE(nothingLive());
}

TEST_F(LifecycleTest, DeviceComesBackAfterRemoval) {
    for (int round = 0; round < 3; ++round) {
        sim::DeviceId id = round == 0 ? installAndPlug() : plugLoopback().id;
        ASSERT_TRUE(usb().isBound(id)) << round;
        HANDLE h = openDevice();
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << round;
        ASSERT_TRUE(CloseHandle(h));
        unplug(id);
        EXPECT_TRUE(nothingLive()) << round;
    }
    EXPECT_EQ(machine.calls().debugLines().size(), 3u);
}

} // namespace
