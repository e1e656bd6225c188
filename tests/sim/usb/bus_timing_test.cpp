// The bus timing model: packets per (micro)frame, transfers that start on a
// (micro)frame boundary and end at their last packet, devices sharing the
// slots; and, through the host driver, transfers completing no earlier than
// the model says on the emulated clock.
#include "sim/usb/bus_timing.h"
#include "tests/sim/usb/usb_test_support.h"

#include <cmath>

namespace {

using sim::BusPlacement;
using sim::BusSchedule;
using sim::BusSpeed;
using sim::LoopbackDevice;

constexpr double kMicroframeMs = 0.125;
constexpr double kHighSlotMs = kMicroframeMs / 13;
constexpr double kFullSlotMs = 1.0 / 19;
constexpr double kTolerance = 1e-9;

// ---- the model ------------------------------------------------------------------

TEST(BusTimingModel, LimitsAreFullPacketsInEverySlot) {
    EXPECT_DOUBLE_EQ(sim::busLimitBytesPerSecond(BusSpeed::Full), 1216000.0);
    EXPECT_DOUBLE_EQ(sim::busLimitBytesPerSecond(BusSpeed::High), 53248000.0);
    EXPECT_EQ(sim::busLimitBytesPerSecond(BusSpeed::Untimed), 0.0);
}

TEST(BusTimingModel, PacketCounts) {
    EXPECT_EQ(sim::bulkPackets(4096, 512), 8u);
    EXPECT_EQ(sim::bulkPackets(4096, 64), 64u);
    EXPECT_EQ(sim::bulkPackets(4097, 512), 9u);
    EXPECT_EQ(sim::bulkPackets(0, 512), 1u); // a zero-length packet
    EXPECT_EQ(sim::controlPackets(255, 64), 6u);
    EXPECT_EQ(sim::controlPackets(0, 64), 2u);
}

struct PlacementCase {
    const char* what;
    BusSpeed speed;
    double readyMs;
    unsigned packets;
    int64_t firstFrame;
    int64_t lastFrame;
    double startMs;
    double endMs;
};

TEST(BusTimingModel, OneTransferOnAnIdleBus) {
    const PlacementCase cases[] = {
        {"4096 bytes at high speed: 8 packets in one microframe", BusSpeed::High, 0, 8, 0, 0, 0,
         8 * kHighSlotMs},
        {"4096 bytes at full speed: 64 packets in four frames", BusSpeed::Full, 0, 64, 0, 3, 0,
         3 + 7 * kFullSlotMs},
        {"13 packets fill a microframe exactly", BusSpeed::High, 0, 13, 0, 0, 0, kMicroframeMs},
        {"ready mid-microframe: starts at the next boundary", BusSpeed::High, 0.01, 1, 1, 1,
         kMicroframeMs, kMicroframeMs + kHighSlotMs},
        {"ready on a boundary: starts there", BusSpeed::Full, 2.0, 1, 2, 2, 2.0, 2 + kFullSlotMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BusSchedule bus(c.speed);
        BusPlacement p = bus.place(c.readyMs, c.packets);
        EXPECT_EQ(p.firstFrame, c.firstFrame);
        EXPECT_EQ(p.lastFrame, c.lastFrame);
        EXPECT_NEAR(p.startMs, c.startMs, kTolerance);
        EXPECT_NEAR(p.endMs, c.endMs, kTolerance);
    }
}

TEST(BusTimingModel, TheNextTransferStartsAtTheNextBoundary) {
    struct Case {
        BusSpeed speed;
        unsigned packets;
        double frameMs;
    };
    for (const Case& c : {Case{BusSpeed::High, 8, kMicroframeMs}, Case{BusSpeed::Full, 64, 1.0}}) {
        SCOPED_TRACE(sim::speedName(c.speed));
        BusSchedule bus(c.speed);
        BusPlacement first = bus.place(0, c.packets);
        // issued the moment the first one ends, mid-(micro)frame
        BusPlacement second = bus.place(first.endMs, c.packets);
        EXPECT_EQ(second.firstFrame, first.lastFrame + 1);
        EXPECT_NEAR(second.startMs, (first.lastFrame + 1) * c.frameMs, kTolerance);
        EXPECT_NEAR(second.endMs - second.startMs, first.endMs - first.startMs, kTolerance);
    }
}

TEST(BusTimingModel, AFullMicroframeLetsTheNextTransferStartRightAfterIt) {
    BusSchedule bus(BusSpeed::High);
    BusPlacement first = bus.place(0, 13);
    BusPlacement second = bus.place(first.endMs, 1);
    EXPECT_EQ(second.firstFrame, 1);
    EXPECT_NEAR(second.startMs, kMicroframeMs, kTolerance);
}

TEST(BusTimingModel, DevicesShareTheSlotsOfAMicroframe) {
    BusSchedule bus(BusSpeed::High);
    BusPlacement a = bus.place(0, 8);
    BusPlacement b = bus.place(0, 8); // the other device's transfer, at the same time
    EXPECT_EQ(b.firstFrame, 0);
    EXPECT_NEAR(b.startMs, a.endMs, kTolerance);
    EXPECT_EQ(b.lastFrame, 1); // 5 slots were left; 3 packets go in the next microframe
    EXPECT_NEAR(b.endMs, kMicroframeMs + 3 * kHighSlotMs, kTolerance);

    // a third one finds the next microframe partly taken
    BusPlacement c = bus.place(0.01, 13);
    EXPECT_EQ(c.firstFrame, 1);
    EXPECT_NEAR(c.startMs, kMicroframeMs + 3 * kHighSlotMs, kTolerance);
    EXPECT_EQ(c.lastFrame, 2);
    EXPECT_NEAR(c.endMs, 2 * kMicroframeMs + 3 * kHighSlotMs, kTolerance);
}

// ---- through the host driver, on the emulated clock -------------------------------

// The emulated time at which a transfer's notify routine ran.
struct CompletionTime {
    sim::Machine* machine = nullptr;
    usbtest::Completion done;
    double atMs = -1;

    static DWORD notify(LPVOID parameter) {
        auto* self = static_cast<CompletionTime*>(parameter);
        self->atMs = self->machine->clock().nowMs();
        return usbtest::Completion::notify(&self->done);
    }
};

class BusTimingTest : public usbtest::RawLoopbackTest {
  protected:
    // The first boundary at or after `ms`, as the model counts them.
    static double boundaryAtOrAfter(double ms, double frameMs) {
        return std::ceil(ms / frameMs - kTolerance) * frameMs;
    }

    // Issues two bulk OUT transfers of `bytes` back to back and returns
    // the emulated time of the issue and of the two completions.
    struct TwoWrites {
        double issuedMs = 0;
        double firstMs = 0;
        double secondMs = 0;
    };
    TwoWrites writeTwice(DWORD bytes) {
        USB_PIPE out = openPipe(LoopbackDevice::kBulkOut);
        EXPECT_NE(out, nullptr);
        std::vector<uint8_t> data(bytes, 0x5A);
        CompletionTime first;
        CompletionTime second;
        first.machine = second.machine = &machine;
        TwoWrites w;
        w.issuedMs = machine.clock().nowMs();
        USB_TRANSFER a = f->lpIssueBulkTransfer(out, &CompletionTime::notify, &first,
                                                USB_OUT_TRANSFER, bytes, data.data(), 0);
        USB_TRANSFER b = f->lpIssueBulkTransfer(out, &CompletionTime::notify, &second,
                                                USB_OUT_TRANSFER, bytes, data.data(), 0);
        EXPECT_TRUE(first.done.wait());
        EXPECT_TRUE(second.done.wait());
        EXPECT_EQ(finish(a).error, USB_NO_ERROR);
        EXPECT_EQ(finish(b).error, USB_NO_ERROR);
        EXPECT_TRUE(f->lpClosePipe(out));
        EXPECT_EQ(device->pendingInSize(), 2u * bytes);
        w.firstMs = first.atMs;
        w.secondMs = second.atMs;
        return w;
    }

    // No test of these depends on the machine's speed: a completion may come
    // late by a lot on a busy machine, never early.
    static constexpr double kGenerousMs = 20000;
};

TEST_F(BusTimingTest, OffByDefault) {
    EXPECT_EQ(machine.usb().bus().timing(), BusSpeed::Untimed);
    machine.usb().bus().setTiming(BusSpeed::High);
    EXPECT_EQ(machine.usb().bus().timing(), BusSpeed::High);
    machine.usb().bus().setTiming(BusSpeed::Untimed);
    EXPECT_EQ(machine.usb().bus().timing(), BusSpeed::Untimed);
}

TEST_F(BusTimingTest, HighSpeedWritesOfOneMicroframeEachStartAtSuccessiveBoundaries) {
    machine.usb().bus().setTiming(BusSpeed::High);
    TwoWrites w = writeTwice(4096);
    double start = boundaryAtOrAfter(w.issuedMs, kMicroframeMs);
    // 8 packets of 512 bytes in one microframe
    EXPECT_GE(w.firstMs, start + 8 * kHighSlotMs - kTolerance);
    // the first one ended mid-microframe: the second starts a microframe
    // later at the earliest
    EXPECT_GE(w.secondMs, start + kMicroframeMs + 8 * kHighSlotMs - kTolerance);
    EXPECT_LT(w.secondMs, w.issuedMs + kGenerousMs);
}

TEST_F(BusTimingTest, FullSpeedWritesOfFourFramesEachStartAtSuccessiveBoundaries) {
    machine.usb().bus().setTiming(BusSpeed::Full);
    TwoWrites w = writeTwice(4096);
    double start = boundaryAtOrAfter(w.issuedMs, 1.0);
    // 64 packets of 64 bytes: three full frames and 7 packets of a fourth
    EXPECT_GE(w.firstMs, start + 3 + 7 * kFullSlotMs - kTolerance);
    EXPECT_GE(w.secondMs, start + 4 + 3 + 7 * kFullSlotMs - kTolerance);
    EXPECT_LT(w.secondMs, w.issuedMs + kGenerousMs);
}

TEST_F(BusTimingTest, ALongTransferCompletesWhenItsLastPacketEnds) {
    machine.usb().bus().setTiming(BusSpeed::Full);
    USB_PIPE out = openPipe(LoopbackDevice::kBulkOut);
    ASSERT_NE(out, nullptr);
    // 4096 packets of 64 bytes: 215 full frames and 11 packets of the next
    std::vector<uint8_t> data(256 * 1024, 0x33);
    CompletionTime done;
    done.machine = &machine;
    double issued = machine.clock().nowMs();
    USB_TRANSFER t = f->lpIssueBulkTransfer(out, &CompletionTime::notify, &done, USB_OUT_TRANSFER,
                                            static_cast<DWORD>(data.size()), data.data(), 0);
    ASSERT_TRUE(done.done.wait());
    auto s = finish(t);
    EXPECT_EQ(s.error, USB_NO_ERROR);
    EXPECT_EQ(s.bytes, data.size());
    EXPECT_GE(done.atMs, boundaryAtOrAfter(issued, 1.0) + 215 + 11 * kFullSlotMs - kTolerance);
    EXPECT_LT(done.atMs, issued + kGenerousMs);
    EXPECT_TRUE(f->lpClosePipe(out));
}

TEST_F(BusTimingTest, VendorRequestsTakeSetupDataAndStatusPackets) {
    machine.usb().bus().setTiming(BusSpeed::Full);
    device->writeRegisters(0x40, std::vector<uint8_t>(255, 0x11));
    std::vector<uint8_t> buffer(255);
    USB_DEVICE_REQUEST r = usbtest::setupPacket(0xC0, 0x01, 0x40, 0, 255);
    CompletionTime done;
    done.machine = &machine;
    double issued = machine.clock().nowMs();
    USB_TRANSFER t =
        f->lpIssueVendorTransfer(h, &CompletionTime::notify, &done,
                                 USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, &r, buffer.data(), 0);
    ASSERT_TRUE(done.done.wait());
    auto s = finish(t);
    EXPECT_EQ(s.error, USB_NO_ERROR);
    EXPECT_EQ(s.bytes, 255u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(255, 0x11));
    // setup, 4 data packets of 64 bytes, status
    EXPECT_GE(done.atMs, boundaryAtOrAfter(issued, 1.0) + 6 * kFullSlotMs - kTolerance);
    EXPECT_LT(done.atMs, issued + kGenerousMs);
}

TEST_F(BusTimingTest, AShortReadTakesThePacketsOfTheBytesThatCame) {
    machine.usb().bus().setTiming(BusSpeed::Full);
    USB_PIPE in = openPipe(LoopbackDevice::kBulkIn);
    ASSERT_NE(in, nullptr);
    device->queueIn(std::vector<uint8_t>(100, 0x22));
    std::vector<uint8_t> buffer(4096);
    CompletionTime done;
    done.machine = &machine;
    double issued = machine.clock().nowMs();
    USB_TRANSFER t =
        f->lpIssueBulkTransfer(in, &CompletionTime::notify, &done,
                               USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 4096, buffer.data(), 0);
    ASSERT_TRUE(done.done.wait());
    auto s = finish(t);
    EXPECT_EQ(s.error, USB_NO_ERROR);
    EXPECT_EQ(s.bytes, 100u);
    // two packets of 64 bytes, not the 64 that 4096 bytes would take
    double start = boundaryAtOrAfter(issued, 1.0);
    EXPECT_GE(done.atMs, start + 2 * kFullSlotMs - kTolerance);
    EXPECT_TRUE(f->lpClosePipe(in));
}

TEST_F(BusTimingTest, WireLogTimesFollowTheModel) {
    machine.usb().bus().setTiming(BusSpeed::High);
    TwoWrites w = writeTwice(4096);
    auto wire = machine.usb().wire().snapshot();
    ASSERT_EQ(wire.size(), 2u);
    for (const auto& record : wire) {
        EXPECT_GE(record.completedMs, boundaryAtOrAfter(record.submittedMs, kMicroframeMs) +
                                          8 * kHighSlotMs - kTolerance);
    }
    // the second reached the bus once the first had completed
    EXPECT_GE(wire[1].completedMs,
              boundaryAtOrAfter(wire[0].completedMs, kMicroframeMs) + 8 * kHighSlotMs - kTolerance);
    EXPECT_LE(wire[1].completedMs, w.issuedMs + kGenerousMs);
}

} // namespace
