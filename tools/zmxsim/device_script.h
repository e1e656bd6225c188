// Device scripts: scenarios of device steps only (plug, unplug,
// await-removal, fault, clear-faults, wait, registry), which play beside a
// program that makes the application's calls itself. They are read by the
// scenario parser, so they have its syntax, its checks and its messages.
#pragma once

#include "tools/zmxsim/scenario.h"

#include <string>

namespace zmxsim {

// The verbs a device script may use.
bool isDeviceVerb(const std::string& verb);

// Parses a device script: a scenario whose steps are all device steps on
// the main thread. On an error returns false with "FILE:LINE: why".
bool parseDeviceScript(const std::string& fileName, const std::string& text, Scenario& out,
                       std::string& error);

// Reads and parses the device script at `path`.
bool readDeviceScript(const std::string& path, Scenario& out, std::string& error);

} // namespace zmxsim
