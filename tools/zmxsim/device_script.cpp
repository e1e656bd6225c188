#include "tools/zmxsim/device_script.h"

#include <set>

namespace zmxsim {

namespace {

const std::set<std::string>& deviceVerbs() {
    static const std::set<std::string> verbs = {"plug",         "unplug", "await-removal", "fault",
                                                "clear-faults", "wait",   "registry"};
    return verbs;
}

} // namespace

bool isDeviceVerb(const std::string& verb) {
    return deviceVerbs().count(verb) != 0;
}

bool parseDeviceScript(const std::string& fileName, const std::string& text, Scenario& out,
                       std::string& error) {
    if (!parseScenario(fileName, text, out, error)) {
        return false;
    }
    for (const Step& step : out.steps) {
        if (!step.thread.empty()) {
            error = step.where() + ": a device script runs on one thread; 'thread " + step.thread +
                    ":' is for scenarios";
            return false;
        }
        if (!isDeviceVerb(step.verb)) {
            error = step.where() + ": '" + step.verb +
                    "' is not a device step (a device script has plug, unplug, await-removal, "
                    "fault, clear-faults, wait and registry; the program makes the application's "
                    "calls itself, and the driver is installed before it starts)";
            return false;
        }
    }
    out.name = fileName;
    return true;
}

bool readDeviceScript(const std::string& path, Scenario& out, std::string& error) {
    std::string text;
    if (!readScenarioFile(path, text, error)) {
        return false;
    }
    return parseDeviceScript(path, text, out, error);
}

} // namespace zmxsim
