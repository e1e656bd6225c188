// AdvertiseInterface's record, and the power entry points.
#include "tests/sim/devmgr/devmgr_fixture.h"

namespace devmgr_test {
namespace {

using AdvertiseTest = DeviceManagerTest;
using PowerTest = DeviceManagerTest;

const GUID kInterface = {
    0x5B2E8C14, 0x7D3A, 0x4F61, {0x9E, 0x05, 0xC4, 0xA7, 0x18, 0x3D, 0x6B, 0x92}};
const GUID kOtherInterface = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

TEST_F(AdvertiseTest, KeepsTheHistoryWithEmulatedTimesAndTheCurrentSet) {
    double before = machine.clock().nowMs();
    EXPECT_EQ(AdvertiseInterface(&kInterface, u"ZMX1:", TRUE), TRUE);
    EXPECT_EQ(AdvertiseInterface(&kOtherInterface, u"ZMX1:", TRUE), TRUE);
    EXPECT_TRUE(dm.isAdvertised(kInterface, u"ZMX1:"));
    EXPECT_FALSE(dm.isAdvertised(kInterface, u"ZMX2:"));

    machine.clock().sleepMs(100);
    EXPECT_EQ(AdvertiseInterface(&kInterface, u"ZMX1:", FALSE), TRUE);

    auto history = dm.advertisementHistory();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_TRUE(sim::sameGuid(history[0].guid, kInterface));
    EXPECT_EQ(history[0].name, u"ZMX1:");
    EXPECT_TRUE(history[0].add);
    EXPECT_FALSE(history[2].add);
    EXPECT_GE(history[0].timeMs, before);
    EXPECT_GE(history[2].timeMs - history[0].timeMs, 100.0);

    EXPECT_FALSE(dm.isAdvertised(kInterface, u"ZMX1:"));
    auto now = dm.advertisedNow();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_TRUE(sim::sameGuid(now[0].guid, kOtherInterface));
    EXPECT_EQ(sim::guidText(kInterface), "{5B2E8C14-7D3A-4F61-9E05-C4A7183D6B92}");
    EXPECT_EQ(machine.calls().count("AdvertiseInterface"), 3u);
}

TEST_F(AdvertiseTest, FailuresAreNotRecorded) {
    machine.faults().failNth("AdvertiseInterface", 1);
    EXPECT_EQ(AdvertiseInterface(&kInterface, u"ZMX1:", TRUE), FALSE);
    EXPECT_EQ(AdvertiseInterface(nullptr, u"ZMX1:", TRUE), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(AdvertiseInterface(&kInterface, nullptr, TRUE), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(dm.advertisementHistory().empty());
}

TEST_F(PowerTest, PowerDownAndUpReachEveryActiveDeviceThatHasThem) {
    HANDLE first = activate();
    HANDLE second = activate();
    fake.registerWith(machine.loader(), u"BARE.DLL", "BAR", false);
    seedDriverKey(u"Drivers\\Test\\Bare", u"BARE.DLL", u"BAR");
    HANDLE bare = ActivateDevice(u"Drivers\\Test\\Bare", 0);
    ASSERT_NE(bare, nullptr);

    dm.powerDown();
    dm.powerUp();

    std::vector<std::pair<std::string, DWORD_PTR>> seen;
    for (const auto& c : fake.calls()) {
        if (c.entry == "PowerDown" || c.entry == "PowerUp") {
            seen.emplace_back(c.entry, c.context);
        }
    }
    std::vector<std::pair<std::string, DWORD_PTR>> expected = {
        {"PowerDown", kFirstContext},
        {"PowerDown", kSecondContext},
        {"PowerUp", kFirstContext},
        {"PowerUp", kSecondContext},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(machine.calls().count("FAK_PowerDown"), 2u);

    ASSERT_EQ(DeactivateDevice(second), TRUE);
    dm.powerDown();
    EXPECT_EQ(fake.count("PowerDown"), 3u);
    EXPECT_EQ(fake.calls().back().context, kFirstContext);
    EXPECT_EQ(DeactivateDevice(first), TRUE);
    EXPECT_EQ(DeactivateDevice(bare), TRUE);
}

} // namespace
} // namespace devmgr_test
