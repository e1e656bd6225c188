// ActivateDevice: the driver key, the active key, Init and the device names.
#include "tests/sim/devmgr/devmgr_fixture.h"

#include <cstring>

namespace devmgr_test {
namespace {

using ActivationTest = DeviceManagerTest;

TEST_F(ActivationTest, InitRunsBeforeActivateReturnsAndFindsTheClientInfoInTheActiveKey) {
    int client = 0; // the client information is a pointer the driver follows
    DWORD_PTR clientInfo = reinterpret_cast<DWORD_PTR>(&client);

    HANDLE device = ActivateDevice(kDriverKey, clientInfo);
    ASSERT_NE(device, nullptr);

    // Init ran, once, before ActivateDevice returned
    auto inits = fake.inits();
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].activeKeyPath, u"Drivers\\Active\\01");
    EXPECT_EQ(inits[0].busContext, &client);
    EXPECT_EQ(inits[0].clientInfo, clientInfo);
    EXPECT_EQ(inits[0].clientInfoSize, sizeof(void*));
    EXPECT_EQ(inits[0].clientInfoType, sizeof(void*) == 4 ? REG_DWORD : REG_BINARY);
    EXPECT_EQ(inits[0].name, u"FAK1:");
    EXPECT_EQ(inits[0].key, kDriverKey);

    auto devices = dm.activeDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].handle, device);
    EXPECT_EQ(devices[0].name, u"FAK1:");
    EXPECT_EQ(devices[0].prefix, u"FAK");
    EXPECT_EQ(devices[0].library, u"FAKE.DLL");
    EXPECT_EQ(devices[0].activeKeyPath, u"Drivers\\Active\\01");
    EXPECT_EQ(devices[0].clientInfo, clientInfo);
    EXPECT_EQ(devices[0].deviceContext, kFirstContext);
    EXPECT_EQ(devices[0].openHandles, 0u);

    // the active key stays while the device is active
    auto value = registry.getValue(u"Drivers\\Active\\01", u"ClientInfo");
    ASSERT_TRUE(value.has_value());
    ASSERT_EQ(value->data.size(), sizeof clientInfo);
    DWORD_PTR stored = 0;
    std::memcpy(&stored, value->data.data(), sizeof stored);
    EXPECT_EQ(stored, clientInfo);

    EXPECT_EQ(machine.loader().references(u"FAKE.DLL"), 1);
    EXPECT_EQ(fake.attaches(), 1);
    EXPECT_EQ(machine.live().get(sim::Live::StreamDevice), 1);
    EXPECT_EQ(machine.calls().count("FAK_Init"), 1u);
    EXPECT_EQ(DeactivateDevice(device), TRUE);
}

TEST_F(ActivationTest, InitReturningZeroUndoesEverything) {
    fake.setInitSucceeds(false);
    SetLastError(ERROR_SUCCESS);

    EXPECT_EQ(ActivateDevice(kDriverKey, 0x1234), nullptr);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);

    // Init saw a complete active key, which is gone again
    ASSERT_EQ(fake.inits().size(), 1u);
    EXPECT_EQ(fake.inits()[0].name, u"FAK1:");
    EXPECT_FALSE(registry.keyExists(u"Drivers\\Active\\01"));
    EXPECT_TRUE(dm.activeDevices().empty());
    EXPECT_EQ(machine.loader().references(u"FAKE.DLL"), 0);
    EXPECT_EQ(fake.attaches(), 1);
    EXPECT_EQ(fake.detaches(), 1);
    EXPECT_EQ(fake.count("Deinit"), 0u);
    EXPECT_EQ(machine.live().get(sim::Live::StreamDevice), 0);

    // the name and the key number are free again
    fake.setInitSucceeds(true);
    HANDLE device = activate();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(fake.inits().back().activeKeyPath, u"Drivers\\Active\\01");
    EXPECT_EQ(fake.inits().back().name, u"FAK1:");
    EXPECT_EQ(DeactivateDevice(device), TRUE);
}

TEST_F(ActivationTest, DevicesTakeTheFirstFreeIndexAndActiveKeyNumber) {
    HANDLE first = activate(1);
    HANDLE second = activate(2);
    HANDLE third = activate(3);
    ASSERT_TRUE(first && second && third);
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);

    auto devices = dm.activeDevices();
    ASSERT_EQ(devices.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(devices[i].name, std::u16string(u"FAK") + char16_t(u'1' + i) + u":");
        EXPECT_EQ(devices[i].activeKeyPath,
                  std::u16string(u"Drivers\\Active\\0") + char16_t(u'1' + i));
        EXPECT_EQ(devices[i].clientInfo, i + 1);
    }
    // one library, loaded once and referenced by each device
    EXPECT_EQ(machine.loader().references(u"FAKE.DLL"), 3);
    EXPECT_EQ(fake.attaches(), 1);

    ASSERT_EQ(DeactivateDevice(second), TRUE);
    EXPECT_FALSE(registry.keyExists(u"Drivers\\Active\\02"));
    EXPECT_FALSE(dm.findDevice(u"FAK2:").has_value());
    EXPECT_EQ(machine.loader().references(u"FAKE.DLL"), 2);

    HANDLE again = activate(4);
    auto reused = dm.findDevice(u"FAK2:");
    ASSERT_TRUE(reused.has_value());
    EXPECT_EQ(reused->handle, again);
    EXPECT_NE(again, second); // a stale handle never names a newer device
    EXPECT_EQ(reused->activeKeyPath, u"Drivers\\Active\\02");
    EXPECT_EQ(reused->clientInfo, 4u);

    EXPECT_EQ(DeactivateDevice(second), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (HANDLE h : {first, third, again}) {
        EXPECT_EQ(DeactivateDevice(h), TRUE);
    }
    EXPECT_EQ(fake.detaches(), 1);
}

TEST_F(ActivationTest, ActiveKeysOfOthersAreLeftAlone) {
    registry.createKey(u"Drivers\\Active\\01");
    HANDLE device = activate();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(fake.inits()[0].activeKeyPath, u"Drivers\\Active\\02");
    EXPECT_EQ(fake.inits()[0].name, u"FAK1:");
    ASSERT_EQ(DeactivateDevice(device), TRUE);
    EXPECT_TRUE(registry.keyExists(u"Drivers\\Active\\01"));
    EXPECT_FALSE(registry.keyExists(u"Drivers\\Active\\02"));
}

TEST_F(ActivationTest, NamesGoPastNineUntilTheActiveKeysRunOut) {
    std::vector<HANDLE> devices;
    for (int i = 0; i < 10; ++i) {
        devices.push_back(activate());
    }
    EXPECT_TRUE(dm.findDevice(u"FAK9:").has_value());
    EXPECT_TRUE(dm.findDevice(u"FAK10:").has_value());
    EXPECT_EQ(fake.inits().back().name, u"FAK10:");
    EXPECT_EQ(fake.inits().back().activeKeyPath, u"Drivers\\Active\\10");

    // another prefix has names of its own, and shares the active key numbers
    fake.registerWith(machine.loader(), u"OTHER.DLL", "OTH");
    seedDriverKey(u"Drivers\\Test\\Other", u"OTHER.DLL", u"OTH");
    HANDLE other = ActivateDevice(u"Drivers\\Test\\Other", 0);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(dm.findDevice(u"oth1:").has_value());
    EXPECT_EQ(fake.inits().back().activeKeyPath, u"Drivers\\Active\\11");
    devices.push_back(other);

    // a freed index is taken again before a higher one
    ASSERT_EQ(DeactivateDevice(devices[2]), TRUE);
    devices.erase(devices.begin() + 2);
    devices.push_back(activate());
    EXPECT_EQ(fake.inits().back().name, u"FAK3:");

    // 99 active keys in all
    while (devices.size() < 99) {
        HANDLE h = activate();
        ASSERT_NE(h, nullptr) << "device " << devices.size() + 1;
        devices.push_back(h);
    }
    EXPECT_TRUE(dm.findDevice(u"FAK98:").has_value());
    EXPECT_EQ(ActivateDevice(kDriverKey, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(machine.loader().references(u"FAKE.DLL"), 98);
    EXPECT_FALSE(registry.keyExists(u"Drivers\\Active\\100"));

    for (HANDLE h : devices) {
        EXPECT_EQ(DeactivateDevice(h), TRUE);
    }
}

TEST_F(ActivationTest, FailuresLeaveNothingBehind) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        DWORD error;
    };
    fake.registerWith(machine.loader(), u"NOINIT.DLL", "NOI");
    const Case cases[] = {
        {"no driver key", [this] { registry.deleteKey(kDriverKey); }, ERROR_FILE_NOT_FOUND},
        {"no Dll value", [this] { registry.deleteValue(kDriverKey, u"Dll"); },
         ERROR_FILE_NOT_FOUND},
        {"no Prefix value", [this] { registry.deleteValue(kDriverKey, u"Prefix"); },
         ERROR_FILE_NOT_FOUND},
        {"Dll not a string", [this] { registry.setDword(kDriverKey, u"Dll", 1); },
         ERROR_INVALID_PARAMETER},
        {"no such library", [this] { seedDriverKey(kDriverKey, u"MISSING.DLL", u"FAK"); },
         ERROR_MOD_NOT_FOUND},
        {"library without PREFIX_Init", [this] { seedDriverKey(kDriverKey, u"FAKE.DLL", u"NOI"); },
         ERROR_PROC_NOT_FOUND},
        {"prefix not three letters", [this] { seedDriverKey(kDriverKey, u"FAKE.DLL", u"FA"); },
         ERROR_INVALID_PARAMETER},
        {"injected ActivateDevice failure",
         [this] { machine.faults().failNth("ActivateDevice", 1); }, ERROR_GEN_FAILURE},
        {"injected LoadLibrary failure", [this] { machine.faults().failNth("LoadLibrary", 1); },
         ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seedDriverKey(kDriverKey, u"FAKE.DLL", u"FAK");
        c.arrange();
        SetLastError(ERROR_SUCCESS);

        EXPECT_EQ(ActivateDevice(kDriverKey, 0x1234), nullptr);
        EXPECT_EQ(GetLastError(), c.error);

        EXPECT_TRUE(fake.inits().empty());
        EXPECT_TRUE(dm.activeDevices().empty());
        EXPECT_TRUE(registry.subkeys(u"Drivers\\Active").empty());
        EXPECT_EQ(machine.loader().references(u"FAKE.DLL"), 0);
        EXPECT_EQ(machine.live().get(sim::Live::Module), 0);
        machine.faults().clearAll();
    }
    EXPECT_EQ(ActivateDevice(nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

} // namespace
} // namespace devmgr_test
