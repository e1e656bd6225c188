// The local heap, the thread's last error and the entry point's helper.
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/registry/registry.h"
#include "tests/support/test_machine.h"

#include <gmock/gmock.h>

#include <cstring>
#include <set>
#include <thread>

namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using HeapTest = zmxtest::MachineTest;
using ThreadStateTest = zmxtest::MachineTest;

TEST_F(HeapTest, ZeroInitBlockIsZeroFilledAndCountedUntilFreed) {
    constexpr UINT kSize = 333;
    auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_ZEROINIT, kSize));
    ASSERT_NE(block, nullptr);
    for (UINT i = 0; i < kSize; ++i) {
        ASSERT_EQ(block[i], 0) << "byte " << i;
    }
    std::memset(block, 0xAB, kSize); // the whole block is the caller's
    EXPECT_EQ(machine.live().get(sim::Live::Allocation), 1);

    EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(machine.live().get(sim::Live::Allocation), 0);
}

TEST_F(HeapTest, DoubleOrForeignFreeIsReportedAndFails) {
    void* block = LocalAlloc(LPTR, 16);
    ASSERT_EQ(LocalFree(block), nullptr);
    int local = 0;

    for (void* bad : {block, static_cast<void*>(&local)}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(LocalFree(bad), bad);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    ASSERT_THAT(machine.kernel().violations(), SizeIs(2));
    EXPECT_THAT(machine.kernel().violations()[0], HasSubstr("double or foreign free"));
    machine.kernel().clearViolations();
}

// A context freed at a removal and the next one allocated at an arrival are
// two blocks the logs tell apart: the second never takes the first's address,
// as the C library's allocator would readily do for a block of the same size.
TEST_F(HeapTest, ABlockFreedJustBeforeIsNotReusedForTheNextOne) {
    std::set<void*> freed;
    for (int round = 0; round < 32; ++round) {
        void* block = LocalAlloc(LPTR, 144);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(freed.count(block), 0u) << "round " << round << " reused a freed block";
        ASSERT_EQ(LocalFree(block), nullptr);
        freed.insert(block);
    }
    EXPECT_EQ(machine.live().get(sim::Live::Allocation), 0);
    // still recognised as freed: a second free is reported, nothing else is freed
    void* first = *freed.begin();
    EXPECT_EQ(LocalFree(first), first);
    EXPECT_THAT(machine.kernel().violations(), SizeIs(1));
    machine.kernel().clearViolations();
}

TEST_F(HeapTest, FreeOfNullDoesNothing) {
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    EXPECT_THAT(machine.kernel().violations(), ::testing::IsEmpty());
}

TEST_F(HeapTest, MovableMemoryIsRefused) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LocalAlloc(0x0002 /* movable */, 16), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(machine.live().get(sim::Live::Allocation), 0);
}

TEST_F(ThreadStateTest, LastErrorBelongsToEachThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seenByOther = 0xFFFF;
    std::thread([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_TIMEOUT);
    }).join();
    EXPECT_EQ(seenByOther, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Reading and setting the last error are not platform calls in the log.
    EXPECT_EQ(machine.calls().count("GetLastError"), 0u);
    EXPECT_EQ(machine.calls().count("SetLastError"), 0u);
}

TEST_F(ThreadStateTest, DisableThreadLibraryCallsIsLoggedAndSucceeds) {
    HMODULE module = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x4000));
    EXPECT_TRUE(DisableThreadLibraryCalls(module));
    auto calls = machine.calls().named("DisableThreadLibraryCalls");
    ASSERT_THAT(calls, SizeIs(1));
    EXPECT_EQ(calls[0].args, "0x4000");
    EXPECT_EQ(calls[0].result, "TRUE");
}

TEST_F(ThreadStateTest, DisabledLogRecordsNothingButKeepsDebugLines) {
    machine.calls().setEnabled(false);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(event);
    NKDbgPrintfW(u"still kept\n");
    EXPECT_THAT(machine.calls().snapshot(), ::testing::IsEmpty());
    EXPECT_THAT(machine.calls().debugLines(), ::testing::ElementsAre("still kept\n"));
    machine.calls().setEnabled(true);
    DisableThreadLibraryCalls(nullptr);
    EXPECT_THAT(machine.calls().snapshot(), SizeIs(1));
}

} // namespace
