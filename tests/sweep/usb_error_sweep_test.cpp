// Every transfer of the driver's life ends once with each USB error: the
// lifecycle scenario runs once per (transfer, error), the device completing
// that one transfer with the error. The entry point must fail with
// ERROR_GEN_FAILURE, the recovery must be the one for that error (a stall
// resets the pipe and, for a bulk pipe, clears the endpoint halt; a device
// that does not respond gets the reset request; any other error gets
// nothing), the transfers after it must work again, and nothing may be left
// live.
#include "sim/devices/fault_plan.h"
#include "sim/devices/loopback_device.h"
#include "tests/sweep/failure_outcome.h"
#include "tests/sweep/lifecycle_scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using zmxtest::ScenarioRun;
using zmxtest::Step;

struct FailingTransfer {
    const char* name;
    Step step;
    int endpoint;     // of the fault plan: 0 for the default pipe
    unsigned after;   // matching transfers let through first
    DWORD failedWith; // the count the entry point still reports
};

const FailingTransfer kTransfers[] = {
    {"vendor OUT", Step::VendorOut, 0, 0, 0},
    {"vendor IN", Step::VendorIn, 0, 0, 0},
    {"write, first chunk", Step::Write, sim::LoopbackDevice::kBulkOut, 0, 0},
    {"write, second chunk", Step::Write, sim::LoopbackDevice::kBulkOut, 1, 4096},
    {"read", Step::Read, sim::LoopbackDevice::kBulkIn, 0, 0},
};

struct UsbErrorCase {
    const char* name;
    DWORD error;
};

const UsbErrorCase kErrors[] = {
    {"STALL", USB_STALL_ERROR},
    {"DEVICE_NOT_RESPONDING", USB_DEVICE_NOT_RESPONDING_ERROR},
    {"CANCELED", USB_CANCELED_ERROR},
    {"CRC", USB_CRC_ERROR},
    {"BIT_STUFFING", USB_BIT_STUFFING_ERROR},
    {"DATA_TOGGLE_MISMATCH", USB_DATA_TOGGLE_MISMATCH_ERROR},
    {"PID_CHECK_FAILURE", USB_PID_CHECK_FAILURE_ERROR},
    {"UNEXPECTED_PID", USB_UNEXPECTED_PID_ERROR},
    {"DATA_OVERRUN", USB_DATA_OVERRUN_ERROR},
    {"DATA_UNDERRUN", USB_DATA_UNDERRUN_ERROR},
    {"BUFFER_OVERRUN", USB_BUFFER_OVERRUN_ERROR},
    {"BUFFER_UNDERRUN", USB_BUFFER_UNDERRUN_ERROR},
    {"NOT_COMPLETE", USB_NOT_COMPLETE_ERROR},
    {"unknown 0x7777", 0x7777},
};

const char* const kResetRequest = "setup 23 02 00 00 00 00 00 00";

std::string ClearHaltRequest(int endpoint) {
    char text[64];
    std::snprintf(text, sizeof text, "setup 02 01 00 00 %02X 00 00 00", endpoint);
    return text;
}

size_t Count(const std::vector<std::string>& items, const std::string& item) {
    return static_cast<size_t>(std::count(items.begin(), items.end(), item));
}

// The recovery the transfer's step made, judged against the error; empty
// when it is the one the driver documents.
std::vector<std::string> JudgeRecovery(const ScenarioRun& run, const FailingTransfer& transfer,
                                       DWORD error, std::string* recovery) {
    std::vector<std::string> faults;
    const std::vector<std::string>& calls = run.callsIn(transfer.step);
    const std::vector<std::string>& wire = run.wireIn(transfer.step);
    bool bulk = transfer.endpoint != 0;
    size_t resets = Count(wire, kResetRequest);
    size_t clears = bulk ? Count(wire, ClearHaltRequest(transfer.endpoint)) : 0;
    size_t haltQueries = Count(calls, "IsDefaultPipeHalted") + Count(calls, "IsPipeHalted");
    size_t pipeResets = Count(calls, "ResetDefaultPipe") + Count(calls, "ResetPipe");

    if (error == USB_STALL_ERROR) {
        *recovery = bulk ? "pipe reset, endpoint halt cleared" : "default pipe reset";
        if (haltQueries != 1 || pipeResets != 1) {
            faults.push_back("a stall brought " + std::to_string(haltQueries) +
                             " halt queries and " + std::to_string(pipeResets) +
                             " pipe resets, want one each");
        }
        if (bulk && clears != 1) {
            faults.push_back("a bulk stall sent " + std::to_string(clears) + " halt clearings");
        }
        if (resets != 0) {
            faults.push_back("a stall sent the reset request");
        }
    } else if (error == USB_DEVICE_NOT_RESPONDING_ERROR) {
        *recovery = "one reset request";
        if (resets != 1) {
            faults.push_back("sent " + std::to_string(resets) + " reset requests, want 1");
        }
        if (pipeResets != 0 || clears != 0) {
            faults.push_back("a device that does not respond got a pipe reset");
        }
    } else {
        *recovery = "none";
        if (resets != 0 || haltQueries != 0 || pipeResets != 0 || clears != 0) {
            faults.push_back("an error the driver leaves alone brought a recovery step");
        }
    }
    return faults;
}

TEST(UsbErrorSweep, EveryTransferEndsWithEveryUsbError) {
    unsigned runs = 0;
    std::map<std::string, unsigned> byRecovery;
    std::printf("USB error sweep: each transfer of the lifecycle completing with each error\n");
    std::printf("  %-20s %-22s %-8s %-34s %s\n", "transfer", "USB error", "result", "recovery",
                "later transfers");
    for (const FailingTransfer& transfer : kTransfers) {
        for (const UsbErrorCase& usbError : kErrors) {
            zmxtest::ScenarioSetup setup;
            setup.beforeStep = [&](sim::Machine&, Step step, sim::SimDevice* device) {
                if (step == transfer.step) {
                    device->addFault(
                        sim::FaultPlan::completeWithError(usbError.error, transfer.endpoint)
                            .times(1)
                            .after(transfer.after));
                }
            };
            ScenarioRun run = zmxtest::RunLifecycle(setup);
            ++runs;
            std::string where = std::string(transfer.name) + " ending with " + usbError.name;

            const zmxtest::StepResult& failed = run.step(transfer.step);
            EXPECT_FALSE(failed.ok) << where;
            EXPECT_EQ(failed.error, static_cast<DWORD>(ERROR_GEN_FAILURE)) << where;
            EXPECT_EQ(failed.count, transfer.failedWith) << where << ": count";

            std::string recovery;
            for (const std::string& fault :
                 JudgeRecovery(run, transfer, usbError.error, &recovery)) {
                ADD_FAILURE() << where << ": " << fault;
            }
            // the device is usable again: every later transfer that does not
            // need the failed one's data works
            bool laterOk = true;
            for (Step later : {Step::VendorIn, Step::Write, Step::Read}) {
                bool needsData = later == Step::Read && transfer.step == Step::Write;
                if (later > transfer.step && !needsData) {
                    laterOk = laterOk && run.step(later).ok;
                    EXPECT_TRUE(run.step(later).ok) << where << ": " << zmxtest::StepName(later);
                }
            }
            for (Step step : {Step::Close, Step::Unplug, Step::Uninstall}) {
                EXPECT_TRUE(run.step(step).ok) << where << ": " << zmxtest::StepName(step);
            }
            for (const std::string& fault : zmxtest::Judge(run, zmxtest::Outcome::CallFailed)) {
                ADD_FAILURE() << where << ": " << fault;
            }
            byRecovery[recovery]++;
            std::printf("  %-20s %-22s %-8s %-34s %s\n", transfer.name, usbError.name,
                        failed.error == ERROR_GEN_FAILURE ? "31" : "OTHER", recovery.c_str(),
                        laterOk ? "work" : "FAIL");
        }
    }
    std::printf("  %u runs;", runs);
    for (const auto& [recovery, count] : byRecovery) {
        std::printf(" recovery '%s': %u;", recovery.c_str(), count);
    }
    std::printf("\n");
}

} // namespace
