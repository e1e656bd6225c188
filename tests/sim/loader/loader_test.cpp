// The loader: in-process modules, .so files by name, reference counts and
// the entry point's attach and detach.
#include "sim/loader/library_api.h"
#include "tests/sim/devmgr/devmgr_fixture.h"
#include "sim/observe/log_format.h"

#include <algorithm>

namespace devmgr_test {
namespace {

// An in-process module's entry point and one export.
struct EntryPointLog {
    std::vector<std::pair<HANDLE, DWORD>> calls; // module, reason
    BOOL attachResult = TRUE;
};
EntryPointLog* g_entryLog = nullptr;

BOOL RecordingDllMain(HANDLE module, DWORD reason, LPVOID) {
    g_entryLog->calls.emplace_back(module, reason);
    return reason == DLL_PROCESS_ATTACH ? g_entryLog->attachResult : TRUE;
}

DWORD InProcessAnswer() {
    return 7;
}

using AnswerFunction = DWORD (*)();

class LoaderTest : public ::testing::Test {
  protected:
    LoaderTest() : loader(machine.loader()) { g_entryLog = &entryLog; }
    ~LoaderTest() override { g_entryLog = nullptr; }

    void SetUp() override {
        loader.registerInProcess(u"MOD.DLL",
                                 {{"DllMain", reinterpret_cast<void*>(&RecordingDllMain)},
                                  {"Answer", reinterpret_cast<void*>(&InProcessAnswer)}});
    }

    void TearDown() override { zmxtest::ExpectCleanEnd(machine); }

    bool debugLineSeen(const std::string& text) {
        auto lines = machine.calls().debugLines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }

    EntryPointLog entryLog;
    sim::Machine machine{zmxtest::TestMachineOptions()};
    sim::Loader& loader;
};

TEST_F(LoaderTest, EntryPointRunsOnFirstLoadAndLastRelease) {
    HMODULE module = sim::LoadDriverLibrary(machine, u"MOD.DLL");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(sim::LoadDriverLibrary(machine, u"mod.dll"), module); // names compare without case
    EXPECT_EQ(sim::LoadDriverLibrary(machine, u"\\Windows\\Mod.Dll"), module);
    EXPECT_EQ(loader.references(u"MOD.DLL"), 3);
    EXPECT_EQ(machine.live().get(sim::Live::Module), 1);
    ASSERT_EQ(entryLog.calls.size(), 1u);
    EXPECT_EQ(entryLog.calls[0], std::make_pair(static_cast<HANDLE>(module), DLL_PROCESS_ATTACH));

    auto answer = reinterpret_cast<AnswerFunction>(loader.symbol(module, "Answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 7u);

    EXPECT_EQ(sim::FreeDriverLibrary(machine, module), TRUE);
    EXPECT_EQ(sim::FreeDriverLibrary(machine, module), TRUE);
    EXPECT_EQ(entryLog.calls.size(), 1u);
    EXPECT_EQ(sim::FreeDriverLibrary(machine, module), TRUE);
    ASSERT_EQ(entryLog.calls.size(), 2u);
    EXPECT_EQ(entryLog.calls[1], std::make_pair(static_cast<HANDLE>(module), DLL_PROCESS_DETACH));
    EXPECT_EQ(loader.references(u"MOD.DLL"), 0);
    EXPECT_EQ(machine.live().get(sim::Live::Module), 0);
    EXPECT_EQ(machine.calls().count("LoadLibrary"), 3u);
    EXPECT_EQ(machine.calls().count("FreeLibrary"), 3u);

    // a released handle is stale for good, even once the name loads again
    HMODULE again = sim::LoadDriverLibrary(machine, u"MOD.DLL");
    EXPECT_NE(again, module);
    EXPECT_EQ(sim::FreeDriverLibrary(machine, module), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(loader.symbol(module, "Answer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(sim::FreeDriverLibrary(machine, again), TRUE);
}

TEST_F(LoaderTest, AnEntryPointThatRefusesAttachFailsTheLoad) {
    entryLog.attachResult = FALSE;
    EXPECT_EQ(sim::LoadDriverLibrary(machine, u"MOD.DLL"), nullptr);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    ASSERT_EQ(entryLog.calls.size(), 2u);
    EXPECT_EQ(entryLog.calls[1].second, DLL_PROCESS_DETACH);
    EXPECT_EQ(loader.references(u"MOD.DLL"), 0);
    EXPECT_EQ(machine.live().get(sim::Live::Module), 0);
}

TEST_F(LoaderTest, AMissingModuleOrSymbol) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(sim::LoadDriverLibrary(machine, u"NOSUCH.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    auto loads = machine.calls().named("LoadLibrary");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_NE(loads[0].result.find("ERROR_MOD_NOT_FOUND"), std::string::npos);
    EXPECT_EQ(machine.live().get(sim::Live::Module), 0);

    HMODULE module = sim::LoadDriverLibrary(machine, u"MOD.DLL");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(loader.symbol(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(sim::FreeDriverLibrary(machine, module), TRUE);

    machine.faults().failNth("LoadLibrary", 1);
    EXPECT_EQ(sim::LoadDriverLibrary(machine, u"MOD.DLL"), nullptr);
    EXPECT_EQ(entryLog.calls.size(), 2u);
}

TEST_F(LoaderTest, LoadsARealLibraryByNameFromTheProgramsFolder) {
    EXPECT_NE(loader.pathOf(u"simtestmod.dll").find("/SIMTESTMOD.so"), std::string::npos);

    HMODULE module = sim::LoadDriverLibrary(machine, u"SimTestMod.dll");
    ASSERT_NE(module, nullptr) << "looked in " << loader.libraryPath();
    auto answer = reinterpret_cast<AnswerFunction>(loader.symbol(module, "SimTestModule_Answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42u);
    EXPECT_EQ(loader.symbol(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    // its entry point ran on this machine, with the module's handle
    EXPECT_TRUE(debugLineSeen("SIMTESTMOD attach"));
    auto disable = machine.calls().named("DisableThreadLibraryCalls");
    ASSERT_EQ(disable.size(), 1u);
    EXPECT_EQ(disable[0].args, sim::pointerText(module));
    EXPECT_FALSE(debugLineSeen("SIMTESTMOD detach"));

    EXPECT_EQ(sim::FreeDriverLibrary(machine, module), TRUE);
    EXPECT_TRUE(debugLineSeen("SIMTESTMOD detach"));
    EXPECT_EQ(loader.references(u"SIMTESTMOD.DLL"), 0);
}

TEST_F(LoaderTest, AnInProcessModuleWinsOverTheFile) {
    loader.registerInProcess(u"SIMTESTMOD.DLL",
                             {{"SimTestModule_Answer", reinterpret_cast<void*>(&InProcessAnswer)}});
    EXPECT_EQ(loader.pathOf(u"SIMTESTMOD.DLL"), "");
    HMODULE module = sim::LoadDriverLibrary(machine, u"simtestmod.dll");
    ASSERT_NE(module, nullptr);
    auto answer = reinterpret_cast<AnswerFunction>(loader.symbol(module, "SimTestModule_Answer"));
    EXPECT_EQ(answer(), 7u);
    EXPECT_FALSE(debugLineSeen("SIMTESTMOD attach"));
    EXPECT_EQ(sim::FreeDriverLibrary(machine, module), TRUE);

    loader.unregisterInProcess(u"SIMTESTMOD.DLL");
    module = sim::LoadDriverLibrary(machine, u"SIMTESTMOD.DLL");
    ASSERT_NE(module, nullptr);
    answer = reinterpret_cast<AnswerFunction>(loader.symbol(module, "SimTestModule_Answer"));
    EXPECT_EQ(answer(), 42u);
    EXPECT_EQ(sim::FreeDriverLibrary(machine, module), TRUE);
}

TEST_F(LoaderTest, ANameCanStandForAGivenFile) {
    std::string path = loader.pathOf(u"SIMTESTMOD.DLL");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(sim::LoadDriverLibrary(machine, u"ALIAS.DLL"), nullptr);

    loader.registerFile(u"Alias.dll", path);
    EXPECT_EQ(loader.pathOf(u"ALIAS.DLL"), path);
    HMODULE module = sim::LoadDriverLibrary(machine, u"alias.dll");
    ASSERT_NE(module, nullptr);
    auto answer = reinterpret_cast<AnswerFunction>(loader.symbol(module, "SimTestModule_Answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42u);
    EXPECT_EQ(sim::FreeDriverLibrary(machine, module), TRUE);

    loader.registerFile(u"GONE.DLL", path + ".missing");
    EXPECT_EQ(sim::LoadDriverLibrary(machine, u"GONE.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(LoaderTest, ShutdownUnloadsWhatIsStillLoaded) {
    ASSERT_NE(sim::LoadDriverLibrary(machine, u"MOD.DLL"), nullptr);
    ASSERT_NE(sim::LoadDriverLibrary(machine, u"MOD.DLL"), nullptr);
    ASSERT_NE(sim::LoadDriverLibrary(machine, u"SIMTESTMOD.DLL"), nullptr);

    machine.shutdown();

    ASSERT_EQ(entryLog.calls.size(), 2u);
    EXPECT_EQ(entryLog.calls[1].second, DLL_PROCESS_DETACH);
    EXPECT_TRUE(debugLineSeen("SIMTESTMOD detach"));
    EXPECT_EQ(loader.references(u"MOD.DLL"), 0);
}

TEST_F(LoaderTest, ARealStreamDriverWorksThroughDeviceManager) {
    machine.registry().setString(u"Drivers\\Test\\Module", u"Dll", u"simtestmod.dll");
    machine.registry().setString(u"Drivers\\Test\\Module", u"Prefix", u"STM");
    HANDLE device = ActivateDevice(u"Drivers\\Test\\Module", 0);
    ASSERT_NE(device, nullptr) << "last error " << GetLastError();

    HANDLE file = CreateFileW(u"STM1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[32] = {};
    DWORD n = 0;
    ASSERT_EQ(ReadFile(file, buffer, sizeof buffer, &n, nullptr), TRUE);
    EXPECT_EQ(std::string(buffer, n), "from the module");
    EXPECT_EQ(CloseHandle(file), TRUE);

    EXPECT_EQ(DeactivateDevice(device), TRUE);
    auto deinit = machine.calls().named("STM_Deinit");
    ASSERT_EQ(deinit.size(), 1u);
    EXPECT_EQ(deinit[0].result, "TRUE");
    EXPECT_TRUE(debugLineSeen("SIMTESTMOD detach"));
}

TEST(LoaderPath, TheMachinesLibraryPathIsWhereFilesAreSought) {
    sim::MachineOptions options = zmxtest::TestMachineOptions();
    options.libraryPath = "/nonexistent-library-folder";
    sim::Machine machine(options);
    EXPECT_EQ(machine.loader().libraryPath(), options.libraryPath);
    EXPECT_EQ(machine.loader().load(u"SIMTESTMOD.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

} // namespace
} // namespace devmgr_test
