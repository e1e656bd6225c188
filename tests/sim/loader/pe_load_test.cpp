// Loading PE images through the emulated loader. In a 32-bit ARM process
// the image's own code runs: its entry point on attach and detach (calling
// the platform through its import slot), its exports, its relocated
// pointers, each section with its protection, and the mapping gone after
// the last release. Elsewhere a good image is refused because its code
// cannot run here; hostile images are refused everywhere, with the module
// and the cause in the call log.
#include "tests/support/test_machine.h"
#include "platform/platform.h"
#include "sim/loader/library_api.h"
#include "sim/loader/loader.h"
#include "sim/loader/pe_module.h"
#include "sim/loader/platform_imports.h"
#include "sim/machine.h"
#include "tests/sim/loader/pe_test_images.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace pe_test {
namespace {

class PeLoadTest : public ::testing::Test {
  protected:
    PeLoadTest() : machine(zmxtest::TestMachineOptions()), loader(machine.loader()) {}

    ~PeLoadTest() override {
        for (const std::string& path : files_) {
            unlink(path.c_str());
        }
    }

    void TearDown() override {
        machine.shutdown();
        EXPECT_TRUE(machine.live().allZero()) << machine.live().describe();
    }

    // Writes the image to a file and makes `name` resolve to it.
    void install(const std::u16string& name, const std::vector<uint8_t>& bytes) {
        char path[] = "/tmp/zmx-pe-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        files_.push_back(path);
        loader.registerFile(name, path);
    }

    std::string lastLoadRecord() {
        auto loads = machine.calls().named("LoadLibrary");
        return loads.empty() ? "" : loads.back().result;
    }

    sim::Machine machine;
    sim::Loader& loader;

  private:
    std::vector<std::string> files_;
};

#if defined(__arm__)
// The permissions /proc/self/maps shows for the mapping holding `address`
// ("r-xp"), or "" when none holds it.
std::string PermissionsAt(uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long begin = 0;
        unsigned long long end = 0;
        char permissions[8] = {0};
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &begin, &end, permissions) == 3 &&
            address >= begin && address < end) {
            return permissions;
        }
    }
    return "";
}
#endif

TEST_F(PeLoadTest, AHostileImageIsRefusedNamingTheModuleAndTheCause) {
    PeBuilder b = RunnableImage();
    b.imports[0].ordinals = {5};
    install(u"HOSTILE.DLL", b.build());
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(sim::LoadDriverLibrary(machine, u"HOSTILE.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    EXPECT_NE(lastLoadRecord().find("ERROR_BAD_EXE_FORMAT: HOSTILE.DLL: it imports ordinal 5 "
                                    "from COREDLL.DLL: imports by ordinal are not supported"),
              std::string::npos)
        << lastLoadRecord();
    EXPECT_EQ(loader.lastLoadError(),
              "HOSTILE.DLL: it imports ordinal 5 from COREDLL.DLL: imports by ordinal are not "
              "supported");
    EXPECT_EQ(machine.live().get(sim::Live::Module), 0);
}

TEST_F(PeLoadTest, AnImportThePlatformLacksIsRefusedWithItsName) {
    PeBuilder b = RunnableImage();
    b.imports.push_back({"COREDLL.DLL", {"TerminateProcess"}, {}});
    install(u"NEEDY.DLL", b.build());
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(sim::LoadDriverLibrary(machine, u"NEEDY.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(loader.lastLoadError(), "NEEDY.DLL: it imports TerminateProcess from COREDLL.DLL, "
                                      "which that module does not export");
}

#if defined(__arm__)

TEST_F(PeLoadTest, TheImagesCodeRunsItsEntryPointExportsAndRelocatedPointers) {
    install(u"PETEST.DLL", RunnableImage().build());
    SetLastError(ERROR_SUCCESS);
    HMODULE module = sim::LoadDriverLibrary(machine, u"PETEST.DLL");
    ASSERT_NE(module, nullptr) << loader.lastLoadError();
    // The entry point called SetLastError(DLL_PROCESS_ATTACH + 100) through
    // its relocated import slot.
    EXPECT_EQ(GetLastError(), DLL_PROCESS_ATTACH + kEntryReasonBias);

    sim::ModuleInfo info;
    ASSERT_TRUE(loader.describe(module, info));
    EXPECT_EQ(info.format, sim::ModuleFormat::PeImage);
    EXPECT_EQ(info.size, kImageSize);
    EXPECT_NE(info.base, 0x10000000u) << "mapped where relocations change nothing";
    EXPECT_NE(lastLoadRecord().find("(PE image"), std::string::npos) << lastLoadRecord();

    using Answer = DWORD (*)();
    auto answer = reinterpret_cast<Answer>(loader.symbol(module, "Answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(answer), info.base + kTextRva + kAnswerOffset + 1);
    EXPECT_EQ(answer(), kAnswer);
    auto dataAddress = reinterpret_cast<uintptr_t (*)()>(loader.symbol(module, "DataAddress"));
    ASSERT_NE(dataAddress, nullptr);
    EXPECT_EQ(dataAddress(), info.base + kDataRva); // a relocated MOVW/MOVT pair
    // A relocated pointer in .data, called.
    Answer viaData = *reinterpret_cast<Answer*>(info.base + kDataRva);
    EXPECT_EQ(viaData(), kAnswer);
    // The import slots hold the gates to the platform's functions, which
    // record the image's state at each call for the exception dispatcher.
    PeBuilder b = RunnableImage();
    void* slot = *reinterpret_cast<void**>(info.base + b.slotRva("COREDLL.DLL", "GetLastError"));
    EXPECT_EQ(slot, sim::pe::importSlotValue(reinterpret_cast<void*>(&GetLastError)));
    EXPECT_NE(slot, reinterpret_cast<void*>(&GetLastError));
    // The entry point is the image's entry, not an export.
    EXPECT_EQ(loader.symbol(module, "DllMain"), nullptr);

    // Read and write permissions as each section asks (qemu's user mode
    // does not show the execute bit of its pages; that the code ran shows it).
    EXPECT_EQ(PermissionsAt(info.base).substr(0, 2), "r-");
    EXPECT_EQ(PermissionsAt(info.base + kTextRva).substr(0, 2), "r-");
    EXPECT_EQ(PermissionsAt(info.base + kRdataRva).substr(0, 2), "r-");
    EXPECT_EQ(PermissionsAt(info.base + kDataRva).substr(0, 2), "rw");

    EXPECT_EQ(sim::FreeDriverLibrary(machine, module), TRUE);
    EXPECT_EQ(GetLastError(), DLL_PROCESS_DETACH + kEntryReasonBias);
    EXPECT_EQ(PermissionsAt(info.base + kTextRva), "") << "still mapped after the last release";
}

TEST_F(PeLoadTest, AnEntryPointThatRefusesUnmapsTheImage) {
    constexpr DWORD kErrorDllInitFailed = 1114;
    install(u"REFUSER.DLL", RunnableImage(false).build());
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(sim::LoadDriverLibrary(machine, u"REFUSER.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), kErrorDllInitFailed);
    // It was called for attach, then for detach as the load was undone.
    EXPECT_EQ(machine.live().get(sim::Live::Module), 0);
    EXPECT_EQ(loader.references(u"REFUSER.DLL"), 0);
}

#else

TEST_F(PeLoadTest, AGoodImageIsRefusedWhereItsCodeCannotRun) {
    install(u"PETEST.DLL", RunnableImage().build());
    EXPECT_EQ(sim::LoadDriverLibrary(machine, u"PETEST.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    EXPECT_NE(loader.lastLoadError().find("which this process cannot run"), std::string::npos)
        << loader.lastLoadError();
}

#endif

} // namespace
} // namespace pe_test
