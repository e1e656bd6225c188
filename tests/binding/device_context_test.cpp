// The device context's validity test and teardown, on records built the way
// attach builds them, against a host-driver table that records ClosePipe.
#include "binding/device_context.h"

#include "sim/observe/log_format.h"
#include "tests/support/bare_context.h"
#include "tests/support/test_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::Live;

// ClosePipe goes into the machine's call log, beside the kernel's calls.
BOOL RecordClosePipe(USB_PIPE hPipe) {
    // A function table holds plain function pointers, which carry no test object, so the log is
    // reached through the current machine.
    sim::Machine::current().calls().add("ClosePipe", sim::pointerText(hPipe), "TRUE");
    return TRUE;
}

USB_FUNCS RecordingFuncs() {
    // The other entries stay null, so teardown may use no host function except ClosePipe.
    USB_FUNCS funcs = {};
    funcs.dwCount = sizeof(USB_FUNCS);
    funcs.lpClosePipe = RecordClosePipe;
    return funcs;
}

class DeviceContextTest : public zmxtest::MachineTest {
  protected:
    // The context keeps a pointer to the fixture's table, which therefore has to outlive every
    // record made here.
    DEVICE_CONTEXT* NewRecord() { return zmxtest::NewBareContext(&funcs); }
    // Teardown's calls, as "Name args".
    std::vector<std::string> TeardownCalls() {
        std::vector<std::string> out;
        for (const sim::CallRecord& r : machine.calls().snapshot()) {
            // Deleting the critical section is not in this list, so the tests check the lock
            // through the live counts instead.
            if (r.name == "ClosePipe" || r.name == "CloseHandle" || r.name == "LocalFree") {
                // Only the first argument is kept, up to the first space. Without a space, find
                // returns npos and substr keeps the whole text.
                out.push_back(r.name + " " + r.args.substr(0, r.args.find(' ')));
            }
        }
        return out;
    }
    static std::string Handle(const void* h) { return sim::pointerText(h); }

    USB_FUNCS funcs = RecordingFuncs();
};

TEST_F(DeviceContextTest, ValidityNeedsPointerAndSignature) {
    EXPECT_FALSE(IsValidContext(nullptr));
    DEVICE_CONTEXT record = {};
    EXPECT_FALSE(IsValidContext(&record));
    // Flipping a single bit shows that the whole signature is compared, not just tested for being
    // nonzero.
    record.Sig = DEVICE_CONTEXT_SIG ^ 1u;
    EXPECT_FALSE(IsValidContext(&record));
    record.Sig = DEVICE_CONTEXT_SIG;
    EXPECT_TRUE(IsValidContext(&record));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record.Sig);
    // The bytes are read in memory order, so this text depends on a little-endian machine.
    EXPECT_EQ(std::string(bytes, bytes + 4), "USBx");
}

TEST_F(DeviceContextTest, RefusedTeardownTouchesNothing) {
    DestroyDeviceContext(nullptr);

    DEVICE_CONTEXT* unsigned_ = NewRecord();
    // Each record breaks one rule only: this one has a wrong signature, the next is still open.
    unsigned_->Sig = 0x12345678u;
    DEVICE_CONTEXT* open = NewRecord();
    StoreContextFlags(open, CTX_FLAG_OPEN);
    machine.calls().clear();

    DestroyDeviceContext(unsigned_);
    DestroyDeviceContext(open);
    EXPECT_TRUE(TeardownCalls().empty());
    // Two records with a control and a close event each make four.
    EXPECT_EQ(machine.live().get(Live::Event), 4);
    EXPECT_EQ(machine.live().get(Live::CriticalSection), 2);
    EXPECT_EQ(machine.live().get(Live::Allocation), 2);

    // once signed and closed, the same records go
    unsigned_->Sig = DEVICE_CONTEXT_SIG;
    StoreContextFlags(open, CTX_FLAG_REMOVED);
    DestroyDeviceContext(unsigned_);
    DestroyDeviceContext(open);
    EXPECT_TRUE(machine.live().allZero()) << machine.live().describe();
}

TEST_F(DeviceContextTest, RecordWithoutPipesReleasesTwoEventsLockAndMemory) {
    DEVICE_CONTEXT* pContext = NewRecord();
    // The handle texts are taken now, because teardown frees the record that holds them.
    std::string control = Handle(pContext->hControlEvent);
    std::string close = Handle(pContext->hCloseEvent);
    std::string block = Handle(pContext);
    machine.calls().clear();

    DestroyDeviceContext(pContext);
    EXPECT_EQ(TeardownCalls(),
              (std::vector<std::string>{"CloseHandle " + control, "CloseHandle " + close,
                                        "LocalFree " + block}));
    EXPECT_TRUE(machine.live().allZero()) << machine.live().describe();
}

TEST_F(DeviceContextTest, PipesAndTheirEventsAreClosedInTeardownOrder) {
    DEVICE_CONTEXT* pContext = NewRecord();
    int inPipe = 0, outPipe = 0;
    // The addresses of local ints serve as pipe handles. This works because RecordClosePipe only
    // logs the pointer.
    pContext->BulkIn = {&inPipe, 0x81, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    pContext->BulkOut = {&outPipe, 0x02, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::vector<std::string> expected = {
        "ClosePipe " + Handle(&inPipe),
        "CloseHandle " + Handle(pContext->BulkIn.hEvent),
        "ClosePipe " + Handle(&outPipe),
        "CloseHandle " + Handle(pContext->hControlEvent),
        "CloseHandle " + Handle(pContext->BulkOut.hEvent),
        "CloseHandle " + Handle(pContext->hCloseEvent),
        "LocalFree " + Handle(pContext),
    };
    machine.calls().clear();

    DestroyDeviceContext(pContext);
    // The order is exact: each pipe is closed before its own event, and the memory goes last
    // because the handles are read from it.
    EXPECT_EQ(TeardownCalls(), expected);
    EXPECT_TRUE(machine.live().allZero()) << machine.live().describe();
}

TEST_F(DeviceContextTest, PipeWithoutFunctionTableIsSkippedAndTheRestReleased) {
    DEVICE_CONTEXT* pContext = NewRecord();
    int pipe = 0;
    pContext->lpUsbFuncs = nullptr;
    pContext->BulkOut = {&pipe, 0x02, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    machine.calls().clear();

    DestroyDeviceContext(pContext);
    std::vector<std::string> calls = TeardownCalls();
    // Three CloseHandle calls, for the control, OUT and close events, plus LocalFree. The pipe's
    // event is still closed although the pipe itself cannot be.
    EXPECT_EQ(calls.size(), 4u);
    for (const std::string& call : calls) {
        // rfind with position 0 matches only at the start, so it acts as a prefix test.
        EXPECT_NE(call.rfind("ClosePipe", 0), 0u) << call;
    }
    EXPECT_TRUE(machine.live().allZero()) << machine.live().describe();
}

TEST_F(DeviceContextTest, FailedClosesDoNotStopTeardown) {
    DEVICE_CONTEXT* pContext = NewRecord();
    machine.faults().failAlways("CloseHandle");
    DestroyDeviceContext(pContext);
    machine.faults().clearAll();
    // Both events are attempted even though the first close fails. The live event count is left
    // unchecked, since the failed closes released nothing.
    EXPECT_EQ(machine.calls().count("CloseHandle"), 2u);
    EXPECT_EQ(machine.calls().count("LocalFree"), 1u);
    EXPECT_EQ(machine.live().get(Live::Allocation), 0);
    EXPECT_EQ(machine.live().get(Live::CriticalSection), 0);
}

} // namespace
