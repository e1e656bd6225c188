// The example programs of examples/, each run by its main on an emulated
// machine with the shipped library installed (ZELMORIX.so; on 32-bit ARM the
// PE image ZELMORIX.DLL) and the default loopback device bound, the way an
// application developer would run them on a device: their output, exit code
// and effect on the device are checked.
#include "sim/clock/emulated_thread.h"
#include "tests/examples/example_host.h"
#include "tests/support/driver_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

extern "C" int zmx_example_register_rmw(void);
extern "C" int zmx_example_bulk_echo(int argc, char** argv);
extern "C" int zmx_example_survive_removal(void);

namespace {

using sim::FaultPlan;
using sim::LoopbackDevice;
using zmxtest::ExampleRun;
using zmxtest::RunExample;

int RegisterRmw(int, char**) {
    return zmx_example_register_rmw();
}
int SurviveRemoval(int, char**) {
    return zmx_example_survive_removal();
}

// The output without the polls that failed as transfers do: just after an
// unplug, until the driver has marked the device removed, a request fails
// with ERROR_GEN_FAILURE, as many times as the program polls meanwhile.
std::string WithoutFailedPolls(std::string output) {
    const std::string line = "reading the register failed (error 31); polling on\n";
    for (size_t at = output.find(line); at != std::string::npos; at = output.find(line)) {
        output.erase(at, line.size());
    }
    return output;
}

class Examples : public zmxtest::DriverHarness {
  protected:
    void SetUp() override {
        id = installAndPlug();
        device = loopback(id);
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        if (!file.empty()) {
            std::remove(file.c_str());
        }
        zmxtest::DriverHarness::TearDown();
    }

    // A file of `size` bytes with a pattern that shows bytes out of place.
    std::string makeFile(size_t size) {
        file = testing::TempDir() + "zmx_example_" +
               testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
        std::FILE* f = std::fopen(file.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        for (size_t i = 0; f != nullptr && i < size; ++i) {
            std::fputc(int((i * 7 + i / 251) % 256), f);
        }
        if (f != nullptr) {
            std::fclose(f);
        }
        return file;
    }

    sim::DeviceId id = 0;
    std::shared_ptr<LoopbackDevice> device;
    std::string file;
};

TEST_F(Examples, RegisterReadModifyWrite) {
    device->writeRegisters(0x0010, {0x01, 0x20});

    ExampleRun run = RunExample(RegisterRmw, "register_rmw");

    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "register 0x0010: 0x2001\n"
                          "register 0x0010 := 0x2081\n"
                          "register 0x0010: 0x2081\n");
    EXPECT_EQ(device->readRegisters(0x0010, 2), (std::vector<uint8_t>{0x81, 0x20}));
}

TEST_F(Examples, RegisterReadModifyWriteWithoutADevice) {
    unplug(id);

    ExampleRun run = RunExample(RegisterRmw, "register_rmw");

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "cannot open ZMX1: (error 2)\n");
}

TEST_F(Examples, BulkEchoSendsAFileAndReadsItBack) {
    ExampleRun run = RunExample(zmx_example_bulk_echo, "bulk_echo", {makeFile(10000)});

    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "sending 10000 bytes\n"
                          "sent 10000 bytes\n"
                          "read back 10000 bytes, equal to the file\n");
    EXPECT_EQ(device->pendingInSize(), 0u);
}

// The second chunk of the write stalls, and so does the first read: the
// program sends the rest again and reads again, as the driver has cleared
// the stall each time.
TEST_F(Examples, BulkEchoRecoversFromStallsOnBothPipes) {
    device->addFault(FaultPlan::stall(LoopbackDevice::kBulkOut).after(1).times(1));
    device->addFault(FaultPlan::stall(LoopbackDevice::kBulkIn).times(1));

    ExampleRun run = RunExample(zmx_example_bulk_echo, "bulk_echo", {makeFile(10000)});

    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "sending 10000 bytes\n"
                          "write stopped after 4096 bytes (error 31)\n"
                          "read failed after 0 bytes (error 31); trying again\n"
                          "4096 bytes came back; sending again from there\n"
                          "sent 10000 bytes\n"
                          "read back 10000 bytes, equal to the file\n");
}

// The device stops answering the second chunk of a 100000-byte write: the
// driver resets it, which empties the loopback device's buffer and with it
// the first chunk, and the write returns 4096 with the same error as after
// a stall. Resending from the returned count would lose those 4096 bytes;
// the program reads back what the device kept (nothing: the read times
// out) and sends again from there, and every byte comes back.
TEST_F(Examples, BulkEchoLosesNothingWhenTheDeviceStopsAnsweringTheSecondChunk) {
    device->addFault(FaultPlan::notResponding(LoopbackDevice::kBulkOut).after(1).times(1));

    ExampleRun run = RunExample(zmx_example_bulk_echo, "bulk_echo", {makeFile(100000)});

    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "sending 100000 bytes\n"
                          "write stopped after 4096 bytes (error 31)\n"
                          "0 bytes came back; sending again from there\n"
                          "sent 100000 bytes\n"
                          "read back 100000 bytes, equal to the file\n");
    EXPECT_EQ(device->pendingInSize(), 0u);
}

// The device is unplugged while the program polls it: the program closes
// its handle at once, so the removal waits only for the close and the 1000
// ms pause after it, not ten seconds; a device plugged in again is found.
TEST_F(Examples, SurviveRemovalClosesAtOnceAndReopens) {
    ExampleRun run;
    sim::EmulatedThread program(machine.clock(),
                                [&] { run = RunExample(SurviveRemoval, "survive_removal"); });
    // (no ASSERT while the program runs: it must be joined on every path)
    EXPECT_TRUE(zmxtest::WaitUntil([&] { return device->vendorRequests() >= 3; }))
        << "the program does not poll";

    const double unplugging = machine.clock().nowMs();
    unplug(id);
    const double removal = machine.clock().nowMs() - unplugging;
    EXPECT_GE(removal, 1000.0) << "the pause after the close";
    EXPECT_LT(removal, 10000.0) << "the removal waited for the close until the time ran out";
    EXPECT_TRUE(plugLoopback().accepted);

    EXPECT_TRUE(zmxtest::WaitUntil([&] { return program.finished(); }))
        << "the program does not find the device again";
    program.join();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(WithoutFailedPolls(run.output), "ZMX1: open\n"
                                              "status register: 0x0000\n"
                                              "device removed (error 6): handle closed\n"
                                              "ZMX1: open again\n"
                                              "status register: 0x0000\n");
}

// The device is unplugged and another plugged at once, while the removal
// still waits for the program's close: the new device is bound as "ZMX2:",
// and the program finds it there.
TEST_F(Examples, SurviveRemovalFindsADevicePluggedDuringTheRemovalAsZmx2) {
    ExampleRun run;
    sim::EmulatedThread program(machine.clock(),
                                [&] { run = RunExample(SurviveRemoval, "survive_removal"); });
    // (no ASSERT while the program runs: it must be joined on every path)
    EXPECT_TRUE(zmxtest::WaitUntil([&] { return device->vendorRequests() >= 3; }))
        << "the program does not poll";

    std::shared_ptr<sim::Completion> removal = usb().unplugAsync(id);
    sim::PlugResult again = plugLoopback();
    EXPECT_TRUE(again.accepted);

    EXPECT_TRUE(zmxtest::WaitUntil([&] { return program.finished(); }))
        << "the program does not find the device again";
    program.join();
    removal->wait();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(WithoutFailedPolls(run.output), "ZMX1: open\n"
                                              "status register: 0x0000\n"
                                              "device removed (error 6): handle closed\n"
                                              "ZMX2: open again\n"
                                              "status register: 0x0000\n");
    if (again.accepted) {
        unplug(again.id);
    }
}

} // namespace
