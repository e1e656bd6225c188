// Plays a scenario on a fresh emulated machine that hosts the built driver
// library, and prints a transcript: one line per step with its outcome and,
// when verbose, the platform calls and USB transfers under it.
#pragma once

#include "tools/zmxsim/scenario.h"

#include <ostream>
#include <string>

namespace zmxsim {

struct RunOptions {
    bool verbose = false;
    bool quiet = false;      // only failures and the summary line
    bool json = false;       // one JSON record per step and a summary, instead of text
    bool hexdump = false;    // every byte of data received, as a hexdump under the step
    bool progress = false;   // a progress line (on a terminal)
    std::string capturePath; // empty: no capture
    std::string junitPath;   // empty: no JUnit report
    // Real ms per emulated ms; 0: virtual time, which jumps over every wait
    // (real USB devices keep real time at scale 1).
    double timeScale = 0;
    std::string libraryPath; // empty: beside the executable
    // The USB backend ("sim", "libusb") and, for libusb, the device
    // ("VID:PID", "testbed" or "usbip"); empty: MachineOptions' defaults.
    std::string usbBackend;
    std::string usbDevice;
    unsigned hostControllers = 1; // on the simulated bus
};

struct RunSummary {
    int steps = 0;
    int expectationsMet = 0;
    int failures = 0; // unmet expectations, step errors, leaks
    bool ok() const { return failures == 0; }
};

// The exit status of a run that could not go on: every emulated thread
// waited for another (a deadlock on virtual time). The transcript, JSON,
// JUnit report and capture hold the steps up to it and the steps that
// waited, failed.
inline constexpr int kExitRunStopped = 3;

RunSummary runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out);

} // namespace zmxsim
