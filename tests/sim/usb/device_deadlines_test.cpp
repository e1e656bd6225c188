// The completion thread of one bus looks at the devices something happened
// to: a held-back answer is due at its time whatever the other devices on
// the bus do, and a device that waits holds up none of the others.
#include "tests/sim/usb/usb_test_support.h"

#include <algorithm>
#include <vector>

namespace {

using sim::FaultPlan;
using sim::LoopbackDevice;
using usbtest::Completion;

class DeviceDeadlinesTest : public ::testing::Test {
  protected:
    using DeviceId = sim::DeviceId;

    DeviceDeadlinesTest()
        : machine(zmxtest::TestMachineOptions(zmxtest::TestTime::VirtualOnSimulatedBus)) {}

    struct Raw {
        std::shared_ptr<LoopbackDevice> device;
        sim::RawConnection connection;
    };
    Raw connect() {
        Raw raw;
        raw.device = std::make_shared<LoopbackDevice>();
        raw.connection = machine.usb().connectRaw(raw.device);
        EXPECT_NE(raw.connection.id, 0u);
        return raw;
    }
    // A vendor OUT of one byte with a notify routine.
    USB_TRANSFER issue(const Raw& raw, Completion& done) {
        USB_DEVICE_REQUEST r = usbtest::setupPacket(0x40, 0x01, 0x10, 0, 1);
        return raw.connection.funcs->lpIssueVendorTransfer(
            raw.connection.device, &Completion::notify, &done, USB_OUT_TRANSFER, &r, byte_, 0);
    }
    double completedAt(DeviceId id) {
        auto records = machine.usb().wire().forDevice(id);
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? -1 : records[0].completedMs;
    }

    sim::Machine machine;
    BYTE byte_[1] = {0x5A};
};

TEST_F(DeviceDeadlinesTest, EachHeldBackAnswerIsDueAtItsOwnTime) {
    // issued in one order, due in another; one device never answers at all
    const double delays[] = {300, 100, 200};
    std::vector<Raw> raws;
    for (size_t i = 0; i < 3; ++i) {
        raws.push_back(connect());
    }
    Raw silent = connect();
    silent.device->addFault(FaultPlan::neverAnswer());
    Completion never;
    USB_TRANSFER waiting = issue(silent, never);
    ASSERT_NE(waiting, nullptr);

    double start = machine.clock().nowMs();
    Completion done[3];
    USB_TRANSFER transfers[3];
    for (size_t i = 0; i < 3; ++i) {
        raws[i].device->addFault(FaultPlan::lateAnswer(delays[i]));
        transfers[i] = issue(raws[i], done[i]);
        ASSERT_NE(transfers[i], nullptr);
    }
    // the emulated clock jumps from one deadline to the next
    machine.clock().sleepMs(400);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(done[i].calls(), 1) << "device " << i;
        EXPECT_TRUE(raws[i].connection.funcs->lpCloseTransfer(transfers[i]));
        // on virtual time the answer comes exactly when it is due
        EXPECT_DOUBLE_EQ(completedAt(raws[i].connection.id) - start, delays[i]) << "device " << i;
    }
    EXPECT_EQ(never.calls(), 0);
    EXPECT_TRUE(silent.connection.funcs->lpCloseTransfer(waiting));
    EXPECT_EQ(machine.live().get(sim::Live::Transfer), 0);
}

} // namespace
