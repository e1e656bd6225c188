// The one guarded call as the PE image does it: the registry value write of
// ReadWriteRegValues under the image's own exception tables (the .pdata
// entry, PDATA_EH and scope table of its CallGuarded), dispatched by the
// emulated kernel when RegSetValueExW finds its data unreadable. The image's
// internal routine is found through the link map, as a debugger would.
// Only a 32-bit ARM process can run the image; elsewhere the tests skip.
#include "install/registry_table.h"
#include "sim/loader/loader.h"
#include "sim/loader/pe_module.h"
#include "sim/registry/registry.h"
#include "tests/support/driver_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using zmxtest::kDriverDll;

constexpr const char16_t* kKey = u"Drivers\\GuardedWrite";
constexpr uint32_t kImageBase = 0x10000000; // the link's /base

typedef BOOL (*READ_WRITE_REG_VALUES)(LPCWSTR, PREG_VALUE_ENTRY, BOOL, BOOL);

// The image-relative address of a function of the link map, or 0: `name`
// exactly, or a decorated name that starts with `name` when that ends in
// "@@" (the decoration of a C++ name).
uint32_t mapRva(const std::string& name) {
#ifdef ZMX_DLL_MAP
    std::ifstream map(ZMX_DLL_MAP);
    std::string line;
    while (std::getline(map, line)) {
        std::istringstream fields(line);
        std::string section, symbol, address;
        bool decorated = name.size() > 2 && name.compare(name.size() - 2, 2, "@@") == 0;
        if (fields >> section >> symbol >> address && section.find(':') != std::string::npos &&
            (symbol == name || (decorated && symbol.rfind(name, 0) == 0))) {
            return static_cast<uint32_t>(std::stoull(address, nullptr, 16)) - kImageBase;
        }
    }
#endif
    (void)name;
    return 0;
}

class GuardedWriteTest : public zmxtest::DriverHarness {
  protected:
    void SetUp() override {
        if (!sim::pe::kCanRunImages) {
            GTEST_SKIP() << "only a 32-bit ARM process runs the image's code";
        }
        module = machine.loader().load(kDriverDll);
        ASSERT_NE(module, nullptr) << machine.loader().lastLoadError();
        sim::ModuleInfo info;
        ASSERT_TRUE(machine.loader().describe(module, info));
        ASSERT_EQ(info.format, sim::ModuleFormat::PeImage);
        uint32_t rva = mapRva("?ReadWriteRegValues@@");
        ASSERT_NE(rva, 0u) << "ReadWriteRegValues is not in the link map";
        // Thumb code
        readWrite = reinterpret_cast<READ_WRITE_REG_VALUES>(info.base + rva + 1);
    }
    void TearDown() override {
        if (module != nullptr) {
            machine.loader().release(module);
        }
    }
    size_t calls(const char* name) { return machine.calls().count(name); }

    HMODULE module = nullptr;
    READ_WRITE_REG_VALUES readWrite = nullptr;
};

TEST_F(GuardedWriteTest, UnreadableDataFailsTheWriteClosesTheKeyAndKeepsTheValuesBefore) {
    zmxtest::UnreadablePage page;
    DWORD one = 1, three = 3;
    REG_VALUE_ENTRY table[] = {{u"One", REG_DWORD, 0, &one},
                               {u"Bad", REG_DWORD, 0, page.address()},
                               {u"Three", REG_DWORD, 0, &three},
                               {}};
    EXPECT_FALSE(readWrite(kKey, table, TRUE, TRUE));
    sim::Registry& registry = machine.registry();
    EXPECT_EQ(registry.getDword(kKey, u"One"), 1u);
    EXPECT_FALSE(registry.getValue(kKey, u"Bad").has_value());
    EXPECT_FALSE(registry.getValue(kKey, u"Three").has_value());
    EXPECT_EQ(calls("RegCreateKeyExW"), 1u);
    EXPECT_EQ(calls("RegCloseKey"), 1u) << "the exception path closes the key";

    // The process goes on, and so does the image: the same thread takes the
    // exception again, and a good table is written whole.
    EXPECT_FALSE(readWrite(kKey, table, TRUE, TRUE));
    EXPECT_EQ(calls("RegCloseKey"), 3u); // the probe's open, then the write's
    REG_VALUE_ENTRY good[] = {{u"Three", REG_DWORD, 0, &three}, {}};
    EXPECT_TRUE(readWrite(kKey, good, TRUE, TRUE));
    EXPECT_EQ(registry.getDword(kKey, u"Three"), 3u);
}

TEST_F(GuardedWriteTest, TheDriverRunsOnAfterAGuardedWriteFailed) {
    zmxtest::UnreadablePage page;
    REG_VALUE_ENTRY table[] = {{u"Bad", REG_DWORD, 0, page.address()}, {}};
    ASSERT_FALSE(readWrite(kKey, table, TRUE, TRUE));
    // installation through the image's export still writes the driver key
    auto install =
        reinterpret_cast<BOOL (*)(LPCWSTR)>(machine.loader().symbol(module, "USBInstallDriver"));
    ASSERT_NE(install, nullptr);
    EXPECT_TRUE(install(u"ZELMORIX.DLL"));
    EXPECT_EQ(machine.registry().getDword(zmxtest::kDriverKeyPath, u"ReadTimeout"), 5000u);
}

// A fault of the image's own code inside the scope (the guarded routine
// reading its unreadable parameter): the kernel's fault handler looks the
// address up in .pdata, unwinds the routine's frame to CallGuarded, whose
// handler runs the filter, and CallGuarded's target returns FALSE with the
// exception code.
TEST_F(GuardedWriteTest, AFaultOfTheImagesOwnCodeInsideTheScopeReachesTheTarget) {
    uint32_t guardRva = mapRva("CallGuarded");
    uint32_t routineRva = mapRva("?SetValueRoutine@@");
    ASSERT_NE(guardRva, 0u);
    ASSERT_NE(routineRva, 0u);
    sim::ModuleInfo info;
    ASSERT_TRUE(machine.loader().describe(module, info));
    auto guard =
        reinterpret_cast<BOOL (*)(PGUARDED_ROUTINE, LPVOID, LPDWORD)>(info.base + guardRva + 1);
    auto routine = reinterpret_cast<PGUARDED_ROUTINE>(info.base + routineRva + 1);
    zmxtest::UnreadablePage page;
    for (int round = 0; round < 2; ++round) {
        DWORD code = 0;
        EXPECT_FALSE(guard(routine, page.address(), &code));
        EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);
    }
    EXPECT_EQ(calls("RegSetValueExW"), 0u);
}

using GuardedWriteDeathTest = GuardedWriteTest;

// The byte count of a REG_SZ value runs unguarded (wcslen in the image
// itself): a fault there is outside every scope and ends the process, with
// the address in the image and the module named.
TEST_F(GuardedWriteDeathTest, AFaultOutsideTheScopeEndsTheRunNamingTheModule) {
    zmxtest::UnreadablePage page;
    REG_VALUE_ENTRY table[] = {{u"Name", REG_SZ, 0, page.address()}, {}};
    EXPECT_DEATH(
        readWrite(kKey, table, TRUE, TRUE),
        "unhandled exception 0xC0000005 at 0x[0-9A-F]+ \\(ZELMORIX\\.DLL\\+0x[0-9A-F]+\\)");
}

} // namespace
