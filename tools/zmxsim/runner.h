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
    std::string capturePath; // empty: no capture
    double timeScale = 1.0;  // real ms per emulated ms
    std::string libraryPath; // empty: beside the executable
    // The USB backend ("sim", "libusb") and, for libusb, the device
    // ("VID:PID" or "testbed"); empty: MachineOptions' defaults.
    std::string usbBackend;
    std::string usbDevice;
};

struct RunSummary {
    int steps = 0;
    int expectationsMet = 0;
    int failures = 0; // unmet expectations, step errors, leaks
    bool ok() const { return failures == 0; }
};

RunSummary runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out);

} // namespace zmxsim
