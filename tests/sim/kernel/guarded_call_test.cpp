// The guarded call: an unreadable source handed to the registry write ends
// in the handler, not in the death of the process, and leaves the registry
// usable.
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/registry/registry.h"
#include "tests/support/test_machine.h"

#include <gmock/gmock.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

namespace {

constexpr char16_t kKeyPath[] = u"Drivers\\USB\\ClientDrivers\\ZELMORIX";

// Two pages: the first readable, the second not.
class GuardedCallTest : public zmxtest::MachineTest {
  protected:
    void SetUp() override {
        pageSize_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* pages = mmap(nullptr, 2 * pageSize_, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        pages_ = static_cast<BYTE*>(pages);
        std::memset(pages_, 0x5A, pageSize_);
        ASSERT_EQ(mprotect(pages_ + pageSize_, pageSize_, PROT_NONE), 0);
        machine.registry().createKey(kKeyPath);
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, 0, &key_), ERROR_SUCCESS);
    }
    void TearDown() override {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
        munmap(pages_, 2 * pageSize_);
        zmxtest::MachineTest::TearDown();
    }

    const BYTE* readableEnd() const { return pages_ + pageSize_; }
    const BYTE* unreadable() const { return pages_ + pageSize_; }

    size_t pageSize_ = 0;
    BYTE* pages_ = nullptr;
    HKEY key_ = nullptr;
};

// What the guarded routine writes, as the registry value table passes it.
struct WriteRequest {
    HKEY key;
    const WCHAR* name;
    const BYTE* data;
    DWORD size;
    LONG result;
};

void writeValue(LPVOID parameter) {
    auto* request = static_cast<WriteRequest*>(parameter);
    request->result =
        RegSetValueExW(request->key, request->name, 0, REG_BINARY, request->data, request->size);
}

TEST_F(GuardedCallTest, UnreadableSourceReachesTheHandler) {
    WriteRequest request{key_, u"Blob", unreadable(), 16, -1};
    DWORD code = 0;
    EXPECT_FALSE(CallGuarded(writeValue, &request, &code));
    EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(request.result, -1); // the write never returned
    EXPECT_FALSE(machine.registry().getValue(kKeyPath, u"Blob").has_value());
    EXPECT_EQ(machine.calls().named("CallGuarded").back().result, "FALSE, exception 0xC0000005");
}

TEST_F(GuardedCallTest, RegistryStaysUsableAfterTheException) {
    WriteRequest request{key_, u"Blob", unreadable(), 4, -1};
    DWORD code = 0;
    ASSERT_FALSE(CallGuarded(writeValue, &request, &code));

    // From another thread, bounded: a registry left locked would hang here.
    auto later = std::async(std::launch::async, [this] {
        DWORD value = 42;
        return RegSetValueExW(key_, u"After", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
    });
    ASSERT_EQ(later.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(later.get(), ERROR_SUCCESS);
    // And from this thread.
    DWORD value = 43;
    EXPECT_EQ(RegSetValueExW(key_, u"Again", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(machine.registry().getDword(kKeyPath, u"After"), 42u);
    EXPECT_EQ(machine.registry().getDword(kKeyPath, u"Again"), 43u);
}

TEST_F(GuardedCallTest, SourceRunningIntoAnUnreadablePageRaises) {
    WriteRequest straddling{key_, u"Blob", readableEnd() - 8, 16, -1};
    DWORD code = 0;
    EXPECT_FALSE(CallGuarded(writeValue, &straddling, &code));
    EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);

    // The same end of the readable page, not beyond it, is written.
    WriteRequest inside{key_, u"Blob", readableEnd() - 8, 8, -1};
    EXPECT_TRUE(CallGuarded(writeValue, &inside, &code));
    EXPECT_EQ(inside.result, ERROR_SUCCESS);
    EXPECT_EQ(machine.registry().getValue(kKeyPath, u"Blob")->data, std::vector<uint8_t>(8, 0x5A));
}

TEST_F(GuardedCallTest, LargeReadableSourceIsWrittenWhole) {
    // Larger than one probe chunk.
    std::vector<BYTE> big(10000);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<BYTE>(i * 7);
    }
    WriteRequest request{key_, u"Big", big.data(), static_cast<DWORD>(big.size()), -1};
    DWORD code = 0x1234;
    EXPECT_TRUE(CallGuarded(writeValue, &request, &code));
    EXPECT_EQ(code, 0x1234u); // untouched when no exception came
    EXPECT_EQ(machine.registry().getValue(kKeyPath, u"Big")->data,
              std::vector<uint8_t>(big.begin(), big.end()));
}

TEST_F(GuardedCallTest, ValuesWrittenBeforeTheExceptionStay) {
    struct Table {
        WriteRequest first;
        WriteRequest second;
    };
    DWORD number = 7;
    Table table{{key_, u"First", reinterpret_cast<BYTE*>(&number), 4, -1},
                {key_, u"Second", nullptr, 4, -1}}; // a null source with a size
    auto writeBoth = [](LPVOID parameter) {
        auto* t = static_cast<Table*>(parameter);
        writeValue(&t->first);
        writeValue(&t->second);
    };
    DWORD code = 0;
    EXPECT_FALSE(CallGuarded(writeBoth, &table, &code));
    EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(table.first.result, ERROR_SUCCESS);
    EXPECT_TRUE(machine.registry().getValue(kKeyPath, u"First").has_value());
    EXPECT_FALSE(machine.registry().getValue(kKeyPath, u"Second").has_value());
}

TEST_F(GuardedCallTest, InnermostGuardTakesTheException) {
    struct Nested {
        WriteRequest request;
        BOOL innerResult;
        DWORD innerCode;
    };
    Nested nested{{key_, u"Blob", unreadable(), 1, -1}, TRUE, 0};
    auto outer = [](LPVOID parameter) {
        auto* n = static_cast<Nested*>(parameter);
        n->innerResult = CallGuarded(writeValue, &n->request, &n->innerCode);
    };
    DWORD code = 0;
    EXPECT_TRUE(CallGuarded(outer, &nested, &code));
    EXPECT_FALSE(nested.innerResult);
    EXPECT_EQ(nested.innerCode, EXCEPTION_ACCESS_VIOLATION);
}

TEST_F(GuardedCallTest, NullCodePointerIsAllowed) {
    WriteRequest request{key_, u"Blob", unreadable(), 1, -1};
    EXPECT_FALSE(CallGuarded(writeValue, &request, nullptr));
}

TEST(GuardedCallDeathTest, ExceptionOutsideAGuardedCallKillsTheProcess) {
    // "fast": a fork, without re-running the program (which under an
    // emulator such as qemu-arm cannot exec itself).
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(sim::probeReadable(nullptr, 1), "unhandled exception 0xC0000005");
}

} // namespace
