// How one run of the lifecycle scenario ended when a platform call failed,
// what the driver's contract allows for that call, and whether the run shows
// anything unsound: a leak, a call into a freed context, kernel misuse, or a
// failure reported other than the driver documents it.
#pragma once

#include "tests/sweep/lifecycle_scenario.h"

#include <set>
#include <string>
#include <vector>

namespace zmxtest {

enum class Outcome {
    NoEffect,         // the result is not examined: every step ran as without the failure
    InstallRefused,   // installation reported FALSE
    AttachRefused,    // the device was not bound, nothing left behind
    BoundWithoutPipe, // bound, a bulk pipe record empty: its transfers fail with 87
    CallFailed,       // a vendor request, read or write failed with its error
    CloseFailed,      // CloseHandle reported FALSE; the handle is closed all the same
    ReleaseRefused,   // the platform kept one object it was asked to release
    ContextKept,      // DeactivateDevice failed: the context stays for Device Manager
    UninstallFailed,  // removal of the installation reported FALSE
    Unexpected,       // anything else
};

const char* OutcomeText(Outcome outcome);

Outcome Classify(const ScenarioRun& run);

// Whether the nth call of `op` in `step` is the reset of a completion event
// that an earlier transfer of the scenario left signalled: its failure lets
// the next wait return at once, whatever the transfer has done by then.
bool ResetsASignalledEvent(Step step, const std::string& op, unsigned nth);

// The one outcome the driver's contract gives when the nth call of `op` in
// `step` (1: the first) fails.
Outcome ExpectedOutcome(Step step, const std::string& op, unsigned nth);

// What is unsound in the run, given its outcome; empty when it is sound.
std::vector<std::string> Judge(const ScenarioRun& run, Outcome outcome);

} // namespace zmxtest
