// The states a transfer passes through on the simulated bus, as the
// transfer core's one setter traces them: the core's stages and, on the
// wire, the bus's own waiting states.
#include "tests/sim/usb/usb_test_support.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using sim::FaultPlan;
using sim::LoopbackDevice;
using usbtest::Completion;

class TransferStatesTest;

struct StatesCase {
    const char* name;
    // Issues one bulk IN transfer of 2 bytes on `pipe` (notify: `done`)
    // with what the device does about it, and waits for its end (completion
    // or close); returns it.
    std::function<USB_TRANSFER(TransferStatesTest&, USB_PIPE pipe, Completion& done)> run;
    std::vector<std::string> moves;
};

class TransferStatesTest : public usbtest::RawLoopbackTest,
                           public ::testing::WithParamInterface<StatesCase> {
  public:
    void SetUp() override {
        RawLoopbackTest::SetUp();
        machine.usb().bus().setTrace(
            [this](uintptr_t handle, const std::string& from, const std::string& to) {
                std::lock_guard<std::mutex> lock(mutex_);
                moves_[handle].push_back(from + " -> " + to);
            });
    }
    void TearDown() override {
        machine.usb().bus().setTrace(nullptr);
        RawLoopbackTest::TearDown();
    }

    std::vector<std::string> movesOf(USB_TRANSFER t) {
        std::lock_guard<std::mutex> lock(mutex_);
        return moves_[reinterpret_cast<uintptr_t>(t)];
    }
    // The state changes of `t` reached `count`.
    bool movedTimes(USB_TRANSFER t, size_t count) {
        return usbtest::WaitUntil([&] { return movesOf(t).size() >= count; });
    }
    USB_TRANSFER issueIn(USB_PIPE pipe, Completion& done) {
        return f->lpIssueBulkTransfer(pipe, &Completion::notify, &done,
                                      USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK,
                                      static_cast<DWORD>(buffer_.size()), buffer_.data(), 0);
    }
    LoopbackDevice& loopback() { return *device; }
    LPCUSB_FUNCS funcs() const { return f; }

  private:
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(2);
    std::mutex mutex_;
    std::map<uintptr_t, std::vector<std::string>> moves_;
};

const StatesCase kStatesCases[] = {
    {"answered_at_once",
     [](TransferStatesTest& test, USB_PIPE pipe, Completion& done) {
         test.loopback().queueIn({1, 2});
         USB_TRANSFER t = test.issueIn(pipe, done);
         EXPECT_TRUE(done.wait());
         return t;
     },
     {"Queued -> OnWire/AtDevice", "OnWire/AtDevice -> Notifying", "Notifying -> Done"}},
    {"answered_late",
     [](TransferStatesTest& test, USB_PIPE pipe, Completion& done) {
         test.loopback().queueIn({1, 2});
         test.loopback().addFault(FaultPlan::lateAnswer(50, LoopbackDevice::kBulkIn));
         USB_TRANSFER t = test.issueIn(pipe, done);
         EXPECT_TRUE(done.wait());
         return t;
     },
     {"Queued -> OnWire/AtDevice", "OnWire/AtDevice -> OnWire/Delayed",
      "OnWire/Delayed -> OnWire/AtDevice", "OnWire/AtDevice -> Notifying", "Notifying -> Done"}},
    {"naked_until_the_device_has_data",
     [](TransferStatesTest& test, USB_PIPE pipe, Completion& done) {
         USB_TRANSFER t = test.issueIn(pipe, done);
         // the device NAKs until bytes come
         EXPECT_TRUE(test.movedTimes(t, 2));
         test.loopback().queueIn({1, 2});
         EXPECT_TRUE(done.wait());
         return t;
     },
     {"Queued -> OnWire/AtDevice", "OnWire/AtDevice -> OnWire/WaitingForWake",
      "OnWire/WaitingForWake -> OnWire/AtDevice", "OnWire/AtDevice -> Notifying",
      "Notifying -> Done"}},
    {"never_answered_then_closed",
     [](TransferStatesTest& test, USB_PIPE pipe, Completion& done) {
         test.loopback().addFault(FaultPlan::neverAnswer(LoopbackDevice::kBulkIn));
         USB_TRANSFER t = test.issueIn(pipe, done);
         EXPECT_TRUE(test.movedTimes(t, 2));
         EXPECT_TRUE(test.funcs()->lpCloseTransfer(t));
         EXPECT_EQ(done.calls(), 0);
         return t;
     },
     {"Queued -> OnWire/AtDevice", "OnWire/AtDevice -> OnWire/NeverAnswered",
      "OnWire/NeverAnswered -> Cancelled"}},
    {"failed_by_the_host_on_a_halted_pipe",
     [](TransferStatesTest& test, USB_PIPE pipe, Completion& done) {
         test.loopback().addFault(FaultPlan::stall(LoopbackDevice::kBulkIn));
         Completion first;
         USB_TRANSFER stalled = test.issueIn(pipe, first);
         EXPECT_TRUE(first.wait());
         EXPECT_TRUE(test.funcs()->lpCloseTransfer(stalled));
         // the pipe is halted now: nothing of the next one reaches the device
         USB_TRANSFER t = test.issueIn(pipe, done);
         EXPECT_TRUE(done.wait());
         return t;
     },
     {"Queued -> Notifying", "Notifying -> Done"}},
};

TEST_P(TransferStatesTest, PassesThroughTheStatesOfItsLife) {
    const StatesCase& c = GetParam();
    USB_PIPE pipe = openPipe(LoopbackDevice::kBulkIn);
    ASSERT_NE(pipe, nullptr);
    Completion done;
    USB_TRANSFER t = c.run(*this, pipe, done);
    ASSERT_NE(t, nullptr);
    // a transfer that completed is closed here; a closed one refuses
    f->lpCloseTransfer(t);
    EXPECT_EQ(movesOf(t), c.moves);
    EXPECT_TRUE(f->lpClosePipe(pipe));
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferStatesTest, ::testing::ValuesIn(kStatesCases),
                         [](const ::testing::TestParamInfo<StatesCase>& p) {
                             return std::string(p.param.name);
                         });

} // namespace
