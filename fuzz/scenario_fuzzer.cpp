// The scenario language on arbitrary bytes, as `zmxsim --check` reads a
// file: the parser must either accept the text, within its limits, or
// refuse it with one error that names the file and line; never crash, hang
// or use memory out of proportion. Includes resolve beside the example
// scenarios, so that seeds that include device descriptions find them.
#include "tools/zmxsim/scenario.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef ZMX_SCENARIO_DIR
#error "ZMX_SCENARIO_DIR names the folder of the example scenarios"
#endif

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "scenario_fuzzer: %s: %s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string fileName = std::string(ZMX_SCENARIO_DIR) + "/fuzz.zmx";
    std::string text(reinterpret_cast<const char*>(data), size);
    zmxsim::Scenario scenario;
    std::string error;
    bool ok = zmxsim::parseScenario(fileName, text, scenario, error);
    if (!ok) {
        // one line that starts with the file's name: the scenario's, or
        // that of a file it included, with the line
        size_t colon = error.find(": ");
        if (colon == std::string::npos || error.find('\n') != std::string::npos ||
            (error.rfind(fileName, 0) != 0 && error.rfind(ZMX_SCENARIO_DIR "/", 0) != 0 &&
             error.rfind("/", 0) != 0)) {
            fail("an error that does not name the file and line", error);
        }
        return 0;
    }
    if (scenario.steps.empty() || scenario.steps.size() > zmxsim::kMaxSteps) {
        fail("a scenario accepted with a number of steps outside the limits",
             std::to_string(scenario.steps.size()));
    }
    for (const zmxsim::Step& step : scenario.steps) {
        if (step.rule == nullptr || step.line <= 0 || step.verb.empty()) {
            fail("a step accepted without its rule or line", step.where() + " " + step.text);
        }
        // every value the runner reads is typed: reading them must not fail
        for (const auto& [key, value] : step.values) {
            (void)step.number(key);
            (void)step.textOf(key);
            (void)step.bytes(key);
        }
    }
    // the same text reads the same way again
    zmxsim::Scenario again;
    std::string againError;
    if (!zmxsim::parseScenario(fileName, text, again, againError) ||
        again.steps.size() != scenario.steps.size()) {
        fail("a scenario that reads differently the second time", againError);
    }
    return 0;
}
