// The bus timing model: packets per (micro)frame, transfers that start on a
// (micro)frame boundary and end at their last packet, devices sharing the
// slots; and, through the host driver, transfers completing no earlier than
// the model says on the emulated clock.
#include "sim/usb/bus_timing.h"
#include "tests/sim/usb/usb_test_support.h"

#include <cmath>
#include <memory>
#include <vector>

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
        BusSchedule bus;
        BusPlacement p = bus.place(c.speed, c.readyMs, c.packets);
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
        BusSchedule bus;
        BusPlacement first = bus.place(c.speed, 0, c.packets);
        // issued the moment the first one ends, mid-(micro)frame
        BusPlacement second = bus.place(c.speed, first.endMs, c.packets);
        EXPECT_EQ(second.firstFrame, first.lastFrame + 1);
        EXPECT_NEAR(second.startMs, (first.lastFrame + 1) * c.frameMs, kTolerance);
        EXPECT_NEAR(second.endMs - second.startMs, first.endMs - first.startMs, kTolerance);
    }
}

TEST(BusTimingModel, AFullMicroframeLetsTheNextTransferStartRightAfterIt) {
    BusSchedule bus;
    BusPlacement first = bus.place(BusSpeed::High, 0, 13);
    BusPlacement second = bus.place(BusSpeed::High, first.endMs, 1);
    EXPECT_EQ(second.firstFrame, 1);
    EXPECT_NEAR(second.startMs, kMicroframeMs, kTolerance);
}

TEST(BusTimingModel, DevicesShareTheSlotsOfAMicroframe) {
    BusSchedule bus;
    BusPlacement a = bus.place(BusSpeed::High, 0, 8);
    BusPlacement b =
        bus.place(BusSpeed::High, 0, 8); // the other device's transfer, at the same time
    EXPECT_EQ(b.firstFrame, 0);
    EXPECT_NEAR(b.startMs, a.endMs, kTolerance);
    EXPECT_EQ(b.lastFrame, 1); // 5 slots were left; 3 packets go in the next microframe
    EXPECT_NEAR(b.endMs, kMicroframeMs + 3 * kHighSlotMs, kTolerance);

    // a third one finds the next microframe partly taken
    BusPlacement c = bus.place(BusSpeed::High, 0.01, 13);
    EXPECT_EQ(c.firstFrame, 1);
    EXPECT_NEAR(c.startMs, kMicroframeMs + 3 * kHighSlotMs, kTolerance);
    EXPECT_EQ(c.lastFrame, 2);
    EXPECT_NEAR(c.endMs, 2 * kMicroframeMs + 3 * kHighSlotMs, kTolerance);
}

// Ticks of the time line that both speeds share: 1976 in a 1 ms frame.
constexpr double kTickMs = 1.0 / 1976;

TEST(BusTimingModel, TwoSpeedsOnOneBusTakeTurnsOnTheWire) {
    BusSchedule bus;
    BusPlacement high = bus.place(BusSpeed::High, 0, 8);
    EXPECT_NEAR(high.endMs, 8 * kHighSlotMs, kTolerance); // alone: 8 slots of 19 ticks
    EXPECT_TRUE(bus.takeMoves().empty());

    // a full-speed packet at the same time goes after the first high-speed
    // one and holds the wire for 104 ticks
    BusPlacement full = bus.place(BusSpeed::Full, 0, 1);
    EXPECT_NEAR(full.startMs, 19 * kTickMs, kTolerance);
    EXPECT_NEAR(full.endMs, 123 * kTickMs, kTolerance);
    // the high-speed transfer's other 7 packets follow it: 6 fit in the
    // first microframe (up to tick 237), the last goes in the next one
    auto moves = bus.takeMoves();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].key, high.key);
    EXPECT_NEAR(moves[0].endMs, kMicroframeMs + kHighSlotMs, kTolerance);

    // the full-speed transfer gives its time back: the high-speed one ends
    // as it did alone
    bus.withdraw(full.key, 0);
    moves = bus.takeMoves();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_NEAR(moves[0].endMs, 8 * kHighSlotMs, kTolerance);
}

TEST(BusTimingModel, AFullSpeedPacketMayStraddleAMicroframeBoundary) {
    BusSchedule bus;
    bus.place(BusSpeed::High, 0, 13);
    // high 0-19, full 19-123, high 123-142, full 142-246; a high-speed
    // packet no longer fits in the first microframe, a full-speed one fits
    // in its frame: 246-350
    BusPlacement full = bus.place(BusSpeed::Full, 0, 3);
    EXPECT_EQ(full.firstFrame, 0);
    EXPECT_EQ(full.lastFrame, 0);
    EXPECT_NEAR(full.endMs, 350 * kTickMs, kTolerance);
}

TEST(BusTimingModel, ATransferOfALaterFrameMovesNoneThatEndBefore) {
    BusSchedule bus;
    BusPlacement high = bus.place(BusSpeed::High, 0, 8);
    BusPlacement full = bus.place(BusSpeed::Full, 0.01, 1); // starts at the next frame
    EXPECT_EQ(full.firstFrame, 1);
    EXPECT_NEAR(full.startMs, 1.0, kTolerance);
    EXPECT_TRUE(bus.takeMoves().empty());
    EXPECT_NEAR(high.endMs, 8 * kHighSlotMs, kTolerance);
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

// ---- several speeds on one controller, through the host driver ---------------------

struct TimedWrite {
    BusSpeed speed;
    WORD packetSize;
    DWORD bytes;
    unsigned controller;      // of two
    double closeAfterMs = -1; // closed this long after it was issued (never: negative)
};
constexpr TimedWrite kHighWrite{BusSpeed::High, 512, 65536, 0}; // 128 packets
constexpr TimedWrite kFullWrite{BusSpeed::Full, 64, 4096, 0};   // 64 packets
constexpr double kHighAloneMs = 128 * kHighSlotMs;              // 9 full microframes and 11 slots
constexpr double kFullAloneMs = 64 * kFullSlotMs;               // 3 full frames and 7 slots

TimedWrite on(TimedWrite write, unsigned controller) {
    write.controller = controller;
    return write;
}
TimedWrite closedAfter(TimedWrite write, double ms) {
    write.closeAfterMs = ms;
    return write;
}

// Plugs a loopback device for each write, at its speed on its controller of
// two, and issues every write at one frame boundary; how long each took on
// the emulated clock (0 for one that was closed).
std::vector<double> WritesAtOnce(const std::vector<TimedWrite>& writes) {
    sim::MachineOptions options = zmxtest::TestMachineOptions();
    options.usbBackend = "sim";
    options.hostControllers = 2;
    sim::Machine machine(options);
    struct Plugged {
        sim::RawConnection raw;
        USB_PIPE out = nullptr;
        std::vector<uint8_t> data;
        CompletionTime done;
        USB_TRANSFER transfer = nullptr;
    };
    std::vector<std::unique_ptr<Plugged>> plugged;
    for (const TimedWrite& w : writes) {
        auto p = std::make_unique<Plugged>();
        sim::LoopbackOptions loopback;
        loopback.maxPacketSize = w.packetSize;
        auto model = std::make_shared<LoopbackDevice>(loopback);
        machine.usb().setDeviceTiming(model, w.speed);
        p->raw = machine.usb().connectRaw(model, w.controller);
        EXPECT_EQ(p->raw.controller, w.controller);
        LPCUSB_DEVICE info = p->raw.funcs->lpGetDeviceInfo(p->raw.device);
        EXPECT_NE(info, nullptr);
        if (info == nullptr) {
            return {};
        }
        const USB_INTERFACE& itf = info->lpActiveConfig->lpInterfaces[0];
        for (DWORD i = 0; i < itf.Descriptor.bNumEndpoints; ++i) {
            if (itf.lpEndpoints[i].Descriptor.bEndpointAddress == LoopbackDevice::kBulkOut) {
                p->out = p->raw.funcs->lpOpenPipe(p->raw.device, &itf.lpEndpoints[i].Descriptor);
            }
        }
        EXPECT_NE(p->out, nullptr);
        p->data.assign(w.bytes, 0x6B);
        p->done.machine = &machine;
        plugged.push_back(std::move(p));
    }
    machine.clock().sleepUntil(std::floor(machine.clock().nowMs()) + 1);
    const double startMs = machine.clock().nowMs();
    for (auto& p : plugged) {
        p->transfer = p->raw.funcs->lpIssueBulkTransfer(
            p->out, &CompletionTime::notify, &p->done, USB_OUT_TRANSFER,
            static_cast<DWORD>(p->data.size()), p->data.data(), 0);
        EXPECT_NE(p->transfer, nullptr);
    }
    for (size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].closeAfterMs >= 0) {
            machine.clock().sleepUntil(startMs + writes[i].closeAfterMs);
            EXPECT_TRUE(plugged[i]->raw.funcs->lpCloseTransfer(plugged[i]->transfer));
            plugged[i]->transfer = nullptr;
        }
    }
    std::vector<double> took;
    for (auto& p : plugged) {
        if (p->transfer == nullptr) {
            EXPECT_TRUE(p->raw.funcs->lpClosePipe(p->out));
            took.push_back(0);
            continue;
        }
        EXPECT_TRUE(p->done.done.wait());
        DWORD bytes = 0;
        DWORD error = 0;
        EXPECT_TRUE(p->raw.funcs->lpGetTransferStatus(p->transfer, &bytes, &error));
        EXPECT_EQ(error, USB_NO_ERROR);
        EXPECT_EQ(bytes, p->data.size());
        EXPECT_TRUE(p->raw.funcs->lpCloseTransfer(p->transfer));
        EXPECT_TRUE(p->raw.funcs->lpClosePipe(p->out));
        took.push_back(p->done.atMs - startMs);
    }
    zmxtest::ExpectCleanEnd(machine);
    return took;
}

TEST(SharedBusTiming, TwoSpeedsAtOnceOnOneControllerEachTakeLongerThanAlone) {
    const double highAlone = WritesAtOnce({kHighWrite}).at(0);
    const double fullAlone = WritesAtOnce({kFullWrite}).at(0);
    EXPECT_NEAR(highAlone, kHighAloneMs, kTolerance);
    EXPECT_NEAR(fullAlone, kFullAloneMs, kTolerance);
    const std::vector<double> shared = WritesAtOnce({kHighWrite, kFullWrite});
    ASSERT_EQ(shared.size(), 2u);
    // each gave the other wire time: a packet's worth at least
    EXPECT_GT(shared[0], highAlone + kFullSlotMs);
    EXPECT_GT(shared[1], fullAlone + kHighSlotMs);
    // one wire: the later end is no earlier than every packet of both
    EXPECT_GE(std::max(shared[0], shared[1]), kHighAloneMs + kFullAloneMs - kTolerance);

    enum Expect { AsAlone, AsShared, SharedThenAlone };
    struct Case {
        const char* what;
        std::vector<TimedWrite> writes; // the high-speed write first
        Expect high;
        Expect full;
    };
    const Case cases[] = {
        {"on one controller, the full-speed one issued first",
         {kFullWrite, kHighWrite},
         AsShared,
         AsShared},
        {"on two controllers", {kHighWrite, on(kFullWrite, 1)}, AsAlone, AsAlone},
        {"on two controllers, the other way round",
         {on(kHighWrite, 1), kFullWrite},
         AsAlone,
         AsAlone},
        // the closed one gives back the time it had not used yet
        {"on one controller, the full-speed one closed after 1 ms",
         {kHighWrite, closedAfter(kFullWrite, 1.0)},
         SharedThenAlone,
         AsAlone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> took = WritesAtOnce(c.writes);
        ASSERT_EQ(took.size(), 2u);
        bool highFirst = c.writes[0].speed == BusSpeed::High;
        struct Seen {
            double took, alone, shared;
            Expect expect;
            bool closed;
        };
        const Seen seen[] = {
            {took[highFirst ? 0 : 1], highAlone, shared[0], c.high,
             c.writes[highFirst ? 0 : 1].closeAfterMs >= 0},
            {took[highFirst ? 1 : 0], fullAlone, shared[1], c.full,
             c.writes[highFirst ? 1 : 0].closeAfterMs >= 0},
        };
        for (const Seen& w : seen) {
            if (w.closed) {
                EXPECT_EQ(w.took, 0);
            } else if (w.expect == AsAlone) {
                EXPECT_NEAR(w.took, w.alone, kTolerance);
            } else if (w.expect == AsShared) {
                EXPECT_NEAR(w.took, w.shared, kTolerance);
            } else {
                EXPECT_GT(w.took, w.alone + kTolerance);
                EXPECT_LT(w.took, w.shared - kTolerance);
            }
        }
    }
}

} // namespace
