#include "kit/script_player.h"

#include "sim/base/thread_name.h"

#include <cstdio>
#include <sstream>
#include <string>

namespace zmxkit {

using zmxsim::Step;

zmxsim::Scenario defaultDeviceScript() {
    zmxsim::Scenario script;
    std::string error;
    zmxsim::parseScenario("(default)", "plug loopback\n", script, error);
    script.name = "(default)";
    return script;
}

ScriptPlayer::ScriptPlayer(sim::Machine& machine, zmxsim::Scenario script)
    : script_(std::move(script)), stage_(machine) {}

ScriptPlayer::~ScriptPlayer() {
    finish();
}

void ScriptPlayer::start() {
    size_t i = 0;
    for (; i < script_.steps.size() && script_.steps[i].verb != "wait"; ++i) {
        play(script_.steps[i]);
    }
    if (i < script_.steps.size()) {
        thread_ = sim::EmulatedThread(stage_.machine().clock(), [this, i] {
            sim::setThreadName("device-script");
            playFrom(i);
        });
    }
}

void ScriptPlayer::finish() {
    stopping_ = true;
    stage_.cutWaitsShort();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The first step beside the program (a wait) always plays, cut short at once
// when the program has already returned, so the report shows the same steps
// however soon the program ends.
void ScriptPlayer::playFrom(size_t first) {
    for (size_t i = first; i < script_.steps.size() && (i == first || !stopping_); ++i) {
        play(script_.steps[i]);
    }
}

// One line per step: when it began, where it stands, what it says and, after
// a semicolon, what happened; a note of several lines continues indented.
void ScriptPlayer::play(const Step& step) {
    const double startMs = stage_.machine().clock().nowMs();
    const zmxsim::Outcome outcome = stage_.play(step);
    const std::string why = zmxsim::unmet(step, outcome);
    char when[32];
    std::snprintf(when, sizeof when, "%9.1f ms", startMs);
    std::string report = std::string("zelmorix-emulator: ") + when + "  " + step.where() + "  " +
                         step.text;
    std::istringstream note(outcome.note);
    std::string line;
    for (bool first = true; std::getline(note, line); first = false) {
        if (!line.empty()) {
            report += (first ? "; " : "\nzelmorix-emulator:     ") + line;
        }
    }
    if (!why.empty()) {
        ++failures_;
        report += "\nzelmorix-emulator: " + step.where() + ": step failed: " + why;
    }
    std::fprintf(stderr, "%s\n", report.c_str());
}

} // namespace zmxkit
