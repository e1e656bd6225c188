#include "tests/sweep/failure_outcome.h"

#include <map>

namespace zmxtest {

namespace {

using sim::Live;

// A step that ran and did not do what it does without failures.
bool Deviates(const ScenarioRun& run, Step step) {
    const StepResult& r = run.step(step);
    if (!r.ran) {
        return false;
    }
    bool checksData = step == Step::VendorIn || step == Step::Read;
    return !r.ok || (checksData && !r.dataOk);
}

long LiveTotal(const ScenarioRun& run) {
    long total = 0;
    for (long count : run.live) {
        total += count;
    }
    return total;
}

// The objects a context owns while it is bound to the loopback device,
// with the stream device and the library that Device Manager still holds.
const std::map<Live, long> kKeptContext = {
    {Live::Allocation, 1}, {Live::CriticalSection, 1}, {Live::Event, 4},
    {Live::Pipe, 2},       {Live::StreamDevice, 1},    {Live::Module, 1},
};

// What a refused release leaves behind, by operation.
std::set<Live> KindsReleasedBy(const std::string& op) {
    if (op == "CloseHandle") {
        return {Live::Event, Live::File};
    }
    if (op == "ClosePipe") {
        return {Live::Pipe};
    }
    if (op == "CloseTransfer") {
        return {Live::Transfer};
    }
    if (op == "RegCloseKey") {
        return {Live::RegistryKey};
    }
    return {};
}

} // namespace

const char* OutcomeText(Outcome outcome) {
    switch (outcome) {
        case Outcome::NoEffect:
            return "ignored: the result is not examined";
        case Outcome::InstallRefused:
            return "installation reports FALSE";
        case Outcome::AttachRefused:
            return "attach refused cleanly";
        case Outcome::BoundWithoutPipe:
            return "bound without a bulk pipe: its I/O fails with 87";
        case Outcome::CallFailed:
            return "entry point fails with its error";
        case Outcome::CloseFailed:
            return "close reports FALSE, handle closed";
        case Outcome::ReleaseRefused:
            return "release refused: that one object stays";
        case Outcome::ContextKept:
            return "deactivation failed: context kept, removed";
        case Outcome::UninstallFailed:
            return "uninstallation reports FALSE";
        case Outcome::Unexpected:
            return "UNEXPECTED";
    }
    return "?";
}

Outcome Classify(const ScenarioRun& run) {
    if (run.activeDevices != 0) {
        return Outcome::ContextKept;
    }
    if (LiveTotal(run) != 0 || run.openKeys != 0) {
        return Outcome::ReleaseRefused;
    }
    for (size_t s = 0; s < kStepCount; ++s) {
        Step step = static_cast<Step>(s);
        if (!Deviates(run, step)) {
            continue;
        }
        switch (step) {
            case Step::Install:
                return Outcome::InstallRefused;
            case Step::Plug:
                return Outcome::AttachRefused;
            case Step::VendorOut:
            case Step::VendorIn:
            case Step::Write:
            case Step::Read:
                if ((step == Step::Write || step == Step::Read) &&
                    run.step(step).error == ERROR_INVALID_PARAMETER) {
                    return Outcome::BoundWithoutPipe;
                }
                return Outcome::CallFailed;
            case Step::Close:
                return Outcome::CloseFailed;
            case Step::Uninstall:
                return Outcome::UninstallFailed;
            default:
                return Outcome::Unexpected;
        }
    }
    return Outcome::NoEffect;
}

bool ResetsASignalledEvent(Step step, const std::string& op, unsigned nth) {
    if (op != "EventModify" || nth % 2 == 0) {
        return false;
    }
    // vendor OUT sets the control event that vendor IN resets; the write's
    // first chunk sets the event its second chunk resets
    return step == Step::VendorIn || (step == Step::Write && nth == 3);
}

Outcome ExpectedOutcome(Step step, const std::string& op, unsigned nth) {
    if (op == "CloseHandle" || op == "ClosePipe" || op == "CloseTransfer" || op == "RegCloseKey") {
        // the driver asks once and ignores the result; the platform keeps it
        return Outcome::ReleaseRefused;
    }
    switch (step) {
        case Step::Install:
            if (op == "RegOpenKeyExW") {
                return Outcome::NoEffect; // a key that does not open is created
            }
            // the registrations, the library, or the driver key's write
            return Outcome::InstallRefused;
        case Step::Plug:
            if (op == "AdvertiseInterface") {
                return Outcome::NoEffect;
            }
            if (op == "GetDeviceInfo") {
                // the first is the identity check's, the second the search
                // for bulk endpoints
                return nth == 1 ? Outcome::AttachRefused : Outcome::BoundWithoutPipe;
            }
            if (op == "RegOpenKeyExW") {
                // attach's read of the time-outs falls back to the values
                // installed anyway; without the key ZMX_Init finds no context
                return nth == 1 ? Outcome::NoEffect : Outcome::AttachRefused;
            }
            if (op == "RegQueryValueExW") {
                // the three time-outs, then ZMX_Init's query
                return nth <= 3 ? Outcome::NoEffect : Outcome::AttachRefused;
            }
            if (op == "OpenPipe") {
                return Outcome::BoundWithoutPipe;
            }
            return Outcome::AttachRefused;
        case Step::Open:
            return Outcome::NoEffect; // the close event's reset is not examined
        case Step::VendorOut:
        case Step::VendorIn:
        case Step::Write:
        case Step::Read:
            if (op == "EventModify") {
                // per transfer, the reset before it, then the completion's
                // signal. A failed reset is ignored: harmless on an event
                // that no transfer has set yet; on one an earlier transfer
                // left signalled, the wait returns at once, and the sweep
                // has the device not answer that transfer: the call fails.
                // Without the signal the wait runs into its time-out: the
                // call fails, except a read, which reports the bytes that
                // arrived by then, all of them.
                if (nth % 2 == 1) {
                    return ResetsASignalledEvent(step, op, nth) ? Outcome::CallFailed
                                                                : Outcome::NoEffect;
                }
                return step == Step::Read ? Outcome::NoEffect : Outcome::CallFailed;
            }
            return Outcome::CallFailed;
        case Step::Close:
            return Outcome::CloseFailed;
        case Step::Unplug:
            if (op == "DeactivateDevice") {
                return Outcome::ContextKept;
            }
            return Outcome::NoEffect; // the withdrawal of the interface is not examined
        case Step::Uninstall:
            return Outcome::UninstallFailed;
        case Step::Count_:
            break;
    }
    return Outcome::Unexpected;
}

std::vector<std::string> Judge(const ScenarioRun& run, Outcome outcome) {
    std::vector<std::string> faults;
    auto expect = [&](bool holds, const std::string& what) {
        if (!holds) {
            faults.push_back(what);
        }
    };
    for (const std::string& v : run.violations) {
        faults.push_back("kernel misuse: " + v);
    }
    for (const std::string& result : run.shutdownDeinits) {
        expect(result == "TRUE", "ZMX_Deinit at shutdown returned " + result);
    }
    if (outcome != Outcome::ReleaseRefused && outcome != Outcome::ContextKept) {
        expect(LiveTotal(run) == 0, "still live: " + run.liveText);
        expect(run.openKeys == 0, "registry keys left open");
    }
    const StepResult& unplug = run.step(Step::Unplug);
    expect(!run.step(Step::Plug).ok || unplug.ok, "the removal did not finish");
    bool uninstallMayFail = outcome == Outcome::InstallRefused ||
                            outcome == Outcome::UninstallFailed ||
                            (outcome == Outcome::ReleaseRefused && run.faultStep == Step::Install);
    expect(uninstallMayFail || run.step(Step::Uninstall).ok, "uninstallation failed");

    switch (outcome) {
        case Outcome::NoEffect:
            for (size_t s = 0; s < kStepCount; ++s) {
                expect(!Deviates(run, static_cast<Step>(s)),
                       std::string("step ") + StepName(static_cast<Step>(s)) + " deviates");
            }
            break;
        case Outcome::AttachRefused:
            expect(!run.step(Step::Open).ok && run.step(Step::Open).error == ERROR_FILE_NOT_FOUND,
                   "a refused device can be opened, or fails with another error");
            expect(!run.advertisedAfter, "a refused device stays advertised");
            break;
        case Outcome::BoundWithoutPipe:
            expect(run.step(Step::VendorOut).ok && run.step(Step::VendorIn).dataOk,
                   "the default pipe suffers from a missing bulk pipe");
            break;
        case Outcome::CallFailed:
            for (Step step : {Step::VendorOut, Step::VendorIn, Step::Write, Step::Read}) {
                if (run.faultStep == step) {
                    // a refused bulk transfer reports the host driver's own
                    // last error; every other failure 31 or a time-out
                    DWORD e = run.step(step).error;
                    bool known = e == ERROR_GEN_FAILURE || e == ERROR_TIMEOUT ||
                                 (run.failedOp == "IssueBulkTransfer" && e != ERROR_SUCCESS);
                    expect(known,
                           std::string(StepName(step)) + " failed with " + std::to_string(e));
                }
            }
            expect(run.step(Step::Close).ok, "the handle did not close after a failed call");
            break;
        case Outcome::CloseFailed:
            for (Step step : {Step::Plug, Step::VendorOut, Step::VendorIn, Step::Write, Step::Read,
                              Step::Uninstall}) {
                expect(run.step(step).ok, std::string(StepName(step)) + " failed");
            }
            break;
        case Outcome::ReleaseRefused: {
            std::set<Live> kinds = KindsReleasedBy(run.failedOp);
            long kept = 0;
            for (Live kind : kinds) {
                kept += run.liveCount(kind);
            }
            expect(kept == 1 && LiveTotal(run) == 1,
                   "more left than the one object refused: " + run.liveText);
            expect(run.activeDevices == 0, "the stream device is still active");
            break;
        }
        case Outcome::ContextKept:
            for (size_t k = 0; k < run.live.size(); ++k) {
                Live kind = static_cast<Live>(k);
                auto it = kKeptContext.find(kind);
                long want = it == kKeptContext.end() ? 0 : it->second;
                expect(run.live[k] == want, std::string("kept ") + sim::liveName(kind) + "=" +
                                                std::to_string(run.live[k]) + ", want " +
                                                std::to_string(want));
            }
            expect(run.lateOpenError == ERROR_ACCESS_DENIED,
                   "the kept context does not refuse a new open");
            expect(run.shutdownDeinits == std::vector<std::string>{"TRUE"},
                   "Device Manager's ZMX_Deinit at shutdown did not find the kept context");
            break;
        case Outcome::InstallRefused:
        case Outcome::UninstallFailed:
            break;
        case Outcome::Unexpected:
            faults.push_back("the run ended in no known outcome");
            break;
    }
    return faults;
}

} // namespace zmxtest
