// Installation and removal through the host driver: the registrations it
// keeps, the driver key it finds in the registry, and the failure of each
// step.
#include "install/installation.h"

#include "sim/registry/registry.h"
#include "sim/base/text.h"
#include "tests/support/in_process_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zmxtest::DwordBytes;
using zmxtest::kDriverDll;
using zmxtest::kDriverKeyPath;
using zmxtest::StringBytes;

constexpr char16_t kDriverId[] = u"ZELMORIX";

class InstallationTest : public zmxtest::InProcessDriverTest {
  protected:
    std::vector<std::string> UsbdCalls() {
        std::vector<std::string> out;
        for (const sim::CallRecord& r : machine.calls().snapshot()) {
            if (r.name.find("Client") != std::string::npos) {
                out.push_back(r.name);
            }
        }
        return out;
    }
    void ExpectSettings(const sim::ClientRegistration& r, DWORD productId,
                        const std::u16string& library) {
        EXPECT_EQ(r.libraryFile, library);
        EXPECT_EQ(r.driverId, kDriverId);
        EXPECT_EQ(r.settings.dwCount, 40u);
        EXPECT_EQ(r.settings.dwVendorId, 0x3C7Du);
        EXPECT_EQ(r.settings.dwProductId, productId);
        for (DWORD field :
             {r.settings.dwReleaseNumber, r.settings.dwDeviceClass, r.settings.dwDeviceSubClass,
              r.settings.dwDeviceProtocol, r.settings.dwInterfaceClass,
              r.settings.dwInterfaceSubClass, r.settings.dwInterfaceProtocol}) {
            EXPECT_EQ(field, USB_NO_INFO);
        }
    }
    void ExpectValue(std::u16string_view name, DWORD type, const std::vector<uint8_t>& bytes) {
        auto value = machine.registry().getValue(kDriverKeyPath, name);
        ASSERT_TRUE(value.has_value()) << sim::toUtf8(name);
        EXPECT_EQ(value->type, type) << sim::toUtf8(name);
        EXPECT_EQ(value->data, bytes) << sim::toUtf8(name);
    }
    void ExpectDriverKey() {
        ExpectValue(u"Dll", REG_SZ, StringBytes(u"ZELMORIX.DLL"));
        ExpectValue(u"Prefix", REG_SZ, StringBytes(u"ZMX"));
        ExpectValue(u"DefaultTimeout", REG_DWORD, DwordBytes(1000));
        ExpectValue(u"ReadTimeout", REG_DWORD, DwordBytes(5000));
        ExpectValue(u"WriteTimeout", REG_DWORD, DwordBytes(1000));
    }
};

TEST_F(InstallationTest, RegistersBothProductsAndWritesTheDriverKey) {
    EXPECT_TRUE(installDriver());
    EXPECT_EQ(UsbdCalls(),
              (std::vector<std::string>{"RegisterClientDriverID", "RegisterClientSettings",
                                        "RegisterClientSettings"}));
    EXPECT_EQ(usb().clientDriverIds(), std::vector<std::u16string>{kDriverId});
    auto settings = usb().clientSettings();
    ASSERT_EQ(settings.size(), 2u);
    ExpectSettings(settings[0], 0x9A42, kDriverDll);
    ExpectSettings(settings[1], 0x1A42, kDriverDll);

    ExpectDriverKey();
    EXPECT_EQ(machine.registry().getValue(kDriverKeyPath, u"Dll")->data.size(), 26u);
    EXPECT_EQ(machine.registry().values(kDriverKeyPath).size(), 5u);
    EXPECT_GT(machine.calls().named("RegCreateKeyExW").at(0).seq,
              machine.calls().named("RegisterClientSettings").at(1).seq)
        << "the key is written after the registrations";
}

TEST_F(InstallationTest, LibraryNameGoesOnlyToTheSettings) {
    EXPECT_TRUE(USBInstallDriver(u"\\Windows\\other.dll"));
    auto settings = usb().clientSettings();
    ASSERT_EQ(settings.size(), 2u);
    ExpectSettings(settings[0], 0x9A42, u"\\Windows\\other.dll");
    ExpectSettings(settings[1], 0x1A42, u"\\Windows\\other.dll");
    ExpectValue(u"Dll", REG_SZ, StringBytes(u"ZELMORIX.DLL"));
}

TEST_F(InstallationTest, ExistingKeyIsRewrittenKeepingOtherValues) {
    machine.registry().setString(kDriverKeyPath, u"Dll", u"OLD.DLL");
    machine.registry().setDword(kDriverKeyPath, u"Prefix", 3);
    machine.registry().setDword(kDriverKeyPath, u"ReadTimeout", 1);
    machine.registry().setString(kDriverKeyPath, u"Comment", u"kept");
    EXPECT_TRUE(installDriver());
    ExpectDriverKey();
    EXPECT_EQ(machine.registry().getString(kDriverKeyPath, u"Comment"), u"kept");
}

struct FailingStep {
    const char* what;
    const char* op;
    unsigned nth;
    size_t idsLeft;
    size_t settingsLeft;
};

class InstallationFailure : public InstallationTest,
                            public ::testing::WithParamInterface<FailingStep> {};

TEST_P(InstallationFailure, StopsThereUndoingNothingAndWritingNoKey) {
    const FailingStep& c = GetParam();
    machine.faults().failNth(c.op, c.nth);
    EXPECT_FALSE(USBInstallDriver(kDriverDll));
    EXPECT_EQ(usb().clientDriverIds().size(), c.idsLeft);
    EXPECT_EQ(usb().clientSettings().size(), c.settingsLeft);
    if (c.settingsLeft == 1) {
        ExpectSettings(usb().clientSettings()[0], 0x9A42, kDriverDll);
    }
    EXPECT_FALSE(machine.registry().keyExists(kDriverKeyPath));
    EXPECT_EQ(machine.calls().count("RegOpenKeyExW"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InstallationFailure,
    ::testing::Values(FailingStep{"driver_id", "RegisterClientDriverID", 1, 0, 0},
                      FailingStep{"first_settings", "RegisterClientSettings", 1, 1, 0},
                      FailingStep{"second_settings", "RegisterClientSettings", 2, 1, 1}),
    [](const ::testing::TestParamInfo<FailingStep>& param) { return param.param.what; });

TEST_F(InstallationTest, UnwrittenDriverKeyFailsTheInstallation) {
    // without "Dll" and "Prefix" no device could ever be activated
    machine.faults().failNth("RegSetValueExW", 3);
    EXPECT_FALSE(USBInstallDriver(kDriverDll));
    EXPECT_EQ(usb().clientSettings().size(), 2u) << "the registrations stay";
    ExpectValue(u"Dll", REG_SZ, StringBytes(u"ZELMORIX.DLL"));
    ExpectValue(u"Prefix", REG_SZ, StringBytes(u"ZMX"));
    EXPECT_FALSE(machine.registry().getValue(kDriverKeyPath, u"DefaultTimeout").has_value());

    machine.faults().failNth("RegCreateKeyExW", 1);
    EXPECT_FALSE(USBInstallDriver(kDriverDll));
}

TEST_F(InstallationTest, RemovalWithdrawsAllThreeAndKeepsTheKey) {
    ASSERT_TRUE(installDriver());
    machine.calls().clear();
    EXPECT_TRUE(usb().uninstallDriver(kDriverDll));
    EXPECT_EQ(UsbdCalls(),
              (std::vector<std::string>{"UnRegisterClientSettings", "UnRegisterClientSettings",
                                        "UnRegisterClientDriverID"}));
    EXPECT_TRUE(usb().clientDriverIds().empty());
    EXPECT_TRUE(usb().clientSettings().empty());
    ExpectDriverKey();
    EXPECT_EQ(machine.calls().count("RegOpenKeyExW"), 0u);
}

class RemovalFailure : public InstallationTest,
                       public ::testing::WithParamInterface<FailingStep> {};

TEST_P(RemovalFailure, MakesAllThreeCallsAndReportsFalse) {
    const FailingStep& c = GetParam();
    ASSERT_TRUE(USBInstallDriver(kDriverDll));
    machine.calls().clear();
    machine.faults().failNth(c.op, c.nth);
    EXPECT_FALSE(USBUnInstallDriver());
    EXPECT_EQ(UsbdCalls(),
              (std::vector<std::string>{"UnRegisterClientSettings", "UnRegisterClientSettings",
                                        "UnRegisterClientDriverID"}));
    EXPECT_EQ(usb().clientDriverIds().size(), c.idsLeft);
    EXPECT_EQ(usb().clientSettings().size(), c.settingsLeft);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RemovalFailure,
    ::testing::Values(FailingStep{"first_settings", "UnRegisterClientSettings", 1, 0, 1},
                      FailingStep{"second_settings", "UnRegisterClientSettings", 2, 0, 1},
                      FailingStep{"driver_id", "UnRegisterClientDriverID", 1, 1, 0}),
    [](const ::testing::TestParamInfo<FailingStep>& param) { return param.param.what; });

TEST_F(InstallationTest, ReinstallationRewritesTheValues) {
    ASSERT_TRUE(installDriver());
    ASSERT_TRUE(usb().uninstallDriver(kDriverDll));
    machine.registry().setDword(kDriverKeyPath, u"ReadTimeout", 42);
    machine.registry().setString(kDriverKeyPath, u"Prefix", u"ABC");
    ASSERT_TRUE(installDriver());
    ExpectDriverKey();
    EXPECT_EQ(usb().clientSettings().size(), 2u);
}

TEST_F(InstallationTest, InstalledDriverTakesBothProductsOnly) {
    ASSERT_TRUE(installDriver());
    for (WORD pid : {sim::LoopbackDevice::kProductId, sim::LoopbackDevice::kOtherProductId}) {
        sim::PlugResult plugged = plugLoopback({sim::LoopbackDevice::kVendorId, pid, 0x0100, true});
        EXPECT_TRUE(plugged.accepted) << pid;
        unplug(plugged.id);
    }
    sim::PlugResult other = plugLoopback({sim::LoopbackDevice::kVendorId, 0x9A43, 0x0100, true});
    EXPECT_FALSE(other.matched) << "the host offers the driver nothing else";
    ASSERT_TRUE(usb().uninstallDriver(kDriverDll));
    EXPECT_FALSE(plugLoopback().matched);
}

} // namespace
