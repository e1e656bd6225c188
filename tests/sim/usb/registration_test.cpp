// The registration functions and the matching of settings against a device.
#include "tests/sim/usb/usb_test_support.h"

#include "sim/usb/client_registry.h"

namespace {

USB_DRIVER_SETTINGS anything() {
    USB_DRIVER_SETTINGS s;
    s.dwCount = sizeof(USB_DRIVER_SETTINGS);
    s.dwVendorId = s.dwProductId = s.dwReleaseNumber = USB_NO_INFO;
    s.dwDeviceClass = s.dwDeviceSubClass = s.dwDeviceProtocol = USB_NO_INFO;
    s.dwInterfaceClass = s.dwInterfaceSubClass = s.dwInterfaceProtocol = USB_NO_INFO;
    return s;
}

class RegistrationTest : public ::testing::Test {
  protected:
    RegistrationTest() : machine(zmxtest::TestMachineOptions()) {}
    sim::Machine machine;
};

TEST_F(RegistrationTest, DriverIdsAreKeptOnceAndRemovedByAnyCase) {
    EXPECT_TRUE(RegisterClientDriverID(u"ZETA"));
    EXPECT_TRUE(RegisterClientDriverID(u"zeta"));
    EXPECT_EQ(machine.usb().clientDriverIds(), std::vector<std::u16string>{u"ZETA"});
    EXPECT_TRUE(UnRegisterClientDriverID(u"Zeta"));
    EXPECT_TRUE(machine.usb().clientDriverIds().empty());
    SetLastError(0);
    EXPECT_FALSE(UnRegisterClientDriverID(u"ZETA"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(RegisterClientDriverID(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(machine.calls().count("RegisterClientDriverID"), 3u);
}

TEST_F(RegistrationTest, SettingsAreKeptPerIdAndValuesAndRemovedExactly) {
    USB_DRIVER_SETTINGS a = anything();
    a.dwVendorId = 0x3C7D;
    a.dwProductId = 0x9A42;
    USB_DRIVER_SETTINGS b = a;
    b.dwProductId = 0x1A42;
    EXPECT_TRUE(RegisterClientSettings(u"ZETA.DLL", u"ZETA", nullptr, &a));
    EXPECT_TRUE(RegisterClientSettings(u"ZETA.DLL", u"ZETA", nullptr, &b));
    EXPECT_TRUE(RegisterClientSettings(u"NEWER.DLL", u"ZETA", nullptr, &a)); // replaces
    auto all = machine.usb().clientSettings();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].libraryFile, u"NEWER.DLL");
    EXPECT_EQ(all[0].settings.dwProductId, 0x9A42u);
    EXPECT_EQ(all[1].settings.dwProductId, 0x1A42u);

    USB_DRIVER_SETTINGS other = a;
    other.dwProductId = 0x7777;
    SetLastError(0);
    EXPECT_FALSE(UnRegisterClientSettings(u"ZETA", nullptr, &other));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(UnRegisterClientSettings(u"zeta", nullptr, &a));
    EXPECT_TRUE(UnRegisterClientSettings(u"ZETA", nullptr, &b));
    EXPECT_TRUE(machine.usb().clientSettings().empty());
}

TEST_F(RegistrationTest, BadSettingsArguments) {
    USB_DRIVER_SETTINGS s = anything();
    EXPECT_FALSE(RegisterClientSettings(nullptr, u"ZETA", nullptr, &s));
    EXPECT_FALSE(RegisterClientSettings(u"ZETA.DLL", nullptr, nullptr, &s));
    EXPECT_FALSE(RegisterClientSettings(u"ZETA.DLL", u"ZETA", nullptr, nullptr));
    s.dwCount = 0;
    SetLastError(0);
    EXPECT_FALSE(RegisterClientSettings(u"ZETA.DLL", u"ZETA", nullptr, &s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(machine.usb().clientSettings().empty());
}

TEST_F(RegistrationTest, NthRegistrationCallFails) {
    machine.faults().failNth("RegisterClientSettings", 2);
    USB_DRIVER_SETTINGS a = anything();
    a.dwProductId = 1;
    USB_DRIVER_SETTINGS b = anything();
    b.dwProductId = 2;
    EXPECT_TRUE(RegisterClientSettings(u"ZETA.DLL", u"ZETA", nullptr, &a));
    SetLastError(0);
    EXPECT_FALSE(RegisterClientSettings(u"ZETA.DLL", u"ZETA", nullptr, &b));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(machine.usb().clientSettings().size(), 1u);

    machine.faults().failNth("UnRegisterClientDriverID", 1);
    EXPECT_TRUE(RegisterClientDriverID(u"ZETA"));
    EXPECT_FALSE(UnRegisterClientDriverID(u"ZETA"));
    EXPECT_EQ(machine.usb().clientDriverIds().size(), 1u); // the failed call did nothing
}

struct MatchCase {
    const char* name;
    DWORD USB_DRIVER_SETTINGS::*field;
    DWORD value;
    bool matches;
};

class SettingsMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SettingsMatchTest, EveryConditionSetMustHold) {
    sim::LoopbackDevice device; // 3C7D:9A42, release 0x0100, class FF, interface FF/00/00
    USB_DRIVER_SETTINGS s = anything();
    s.*GetParam().field = GetParam().value;
    int itf = -2;
    EXPECT_EQ(sim::settingsMatch(s, device.description(), &itf), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, SettingsMatchTest,
    ::testing::Values(
        MatchCase{"VendorSame", &USB_DRIVER_SETTINGS::dwVendorId, 0x3C7D, true},
        MatchCase{"VendorOther", &USB_DRIVER_SETTINGS::dwVendorId, 0x3C7E, false},
        MatchCase{"ProductSame", &USB_DRIVER_SETTINGS::dwProductId, 0x9A42, true},
        MatchCase{"ProductOther", &USB_DRIVER_SETTINGS::dwProductId, 0x1A42, false},
        MatchCase{"ReleaseSame", &USB_DRIVER_SETTINGS::dwReleaseNumber, 0x0100, true},
        MatchCase{"ReleaseOther", &USB_DRIVER_SETTINGS::dwReleaseNumber, 0x0200, false},
        MatchCase{"DeviceClassSame", &USB_DRIVER_SETTINGS::dwDeviceClass, 0xFF, true},
        MatchCase{"DeviceClassOther", &USB_DRIVER_SETTINGS::dwDeviceClass, 0x08, false},
        MatchCase{"InterfaceClassSame", &USB_DRIVER_SETTINGS::dwInterfaceClass, 0xFF, true},
        MatchCase{"InterfaceClassOther", &USB_DRIVER_SETTINGS::dwInterfaceClass, 0x03, false},
        MatchCase{"InterfaceProtocolOther", &USB_DRIVER_SETTINGS::dwInterfaceProtocol, 1, false}),
    [](const ::testing::TestParamInfo<MatchCase>& p) { return std::string(p.param.name); });

} // namespace
