#include "kit/script_player.h"

#include "platform/kernel.h"
#include "sim/devices/fault_plan.h"
#include "sim/devices/profiles.h"
#include "sim/devmgr/device_manager.h"
#include "sim/kernel/text.h"
#include "sim/observe/call_log.h"
#include "sim/observe/error_names.h"
#include "sim/registry/registry.h"
#include "sim/usb/host.h"

#include <cstdio>
#include <set>
#include <sstream>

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
    : machine_(machine), script_(std::move(script)), stopChanged_(machine.clock()) {}

ScriptPlayer::~ScriptPlayer() {
    finish();
}

void ScriptPlayer::start() {
    size_t i = 0;
    for (; i < script_.steps.size() && script_.steps[i].verb != "wait"; ++i) {
        play(script_.steps[i]);
    }
    if (i < script_.steps.size()) {
        thread_ = sim::EmulatedThread(machine_.clock(), [this, i] {
            sim::setThreadName("device-script");
            playFrom(i);
        });
    }
}

void ScriptPlayer::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopChanged_.notifyAll();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ScriptPlayer::playFrom(size_t first) {
    for (size_t i = first; i < script_.steps.size(); ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        play(script_.steps[i]);
    }
}

void ScriptPlayer::play(const Step& step) {
    const double startMs = machine_.clock().nowMs();
    SetLastError(ERROR_SUCCESS);
    Outcome o = execute(step);
    std::string why;
    if (!o.error.empty()) {
        why = o.error;
    } else if (step.expect.result && *step.expect.result != o.result) {
        why = std::string("expected ") + (*step.expect.result ? "TRUE" : "FALSE");
    } else if (step.expect.lastError && *step.expect.lastError != o.lastError) {
        why = "expected error " + sim::errorName(*step.expect.lastError);
    }
    std::ostringstream line;
    char when[32];
    std::snprintf(when, sizeof when, "%9.1f ms", startMs);
    line << "zelmorix-emulator: " << when << "  " << step.where() << "  " << step.text;
    if (!o.note.empty()) {
        line << "; " << o.note;
    }
    if (!why.empty()) {
        ++failures_;
        line << "\nzelmorix-emulator: " << step.where() << ": step failed: " << why;
    }
    std::fprintf(stderr, "%s\n", line.str().c_str());
}

ScriptPlayer::Outcome ScriptPlayer::execute(const Step& step) {
    if (step.verb == "plug") {
        return plug(step);
    }
    if (step.verb == "unplug") {
        return unplug(step);
    }
    if (step.verb == "await-removal") {
        return awaitRemoval(step);
    }
    if (step.verb == "fault" || step.verb == "clear-faults") {
        return fault(step, step.verb == "clear-faults");
    }
    if (step.verb == "wait") {
        return wait(step);
    }
    return registry(step);
}

namespace {

uint64_t number(const Step& step, const std::string& key, uint64_t fallback) {
    auto it = step.options.find(key);
    return it == step.options.end() ? fallback
                                    : zmxsim::parseNumber(it->second).value_or(fallback);
}

std::set<std::u16string> streamNames(sim::Machine& machine) {
    std::set<std::u16string> names;
    for (const auto& d : machine.deviceManager().activeDevices()) {
        names.insert(d.name);
    }
    return names;
}

} // namespace

ScriptPlayer::Outcome ScriptPlayer::plug(const Step& step) {
    Outcome o;
    const sim::DeviceProfile* profile = sim::findDeviceProfile(step.device.profile);
    if (profile == nullptr) {
        profile = &sim::deviceProfiles().front();
    }
    std::shared_ptr<sim::SimDevice> device = profile->make(step.device.ids);
    if (!device) {
        o.error = std::string("the ") + profile->name +
                  " device has fixed IDs: vid= and pid= do not apply";
        return o;
    }
    if (step.device.speed) {
        machine_.usb().setTiming(*step.device.speed);
    }
    const std::set<std::u16string> before = streamNames(machine_);
    sim::PlugResult plugged = machine_.usb().plug(device);
    o.lastError = GetLastError();
    if (plugged.id == 0) {
        o.error = "the device could not be put on the bus";
        return o;
    }
    const std::string name = step.has("as") ? step.options.at("as") : zmxsim::kDefaultDevice;
    devices_[name] = plugged.id;
    lastDevice_ = name;
    o.result = plugged.accepted;
    o.note = plugged.accepted ? "bound" : plugged.matched ? "refused by the driver" : "no driver";
    for (const std::u16string& stream : streamNames(machine_)) {
        if (before.count(stream) == 0) {
            o.note += " as " + sim::toUtf8(stream);
        }
    }
    return o;
}

sim::DeviceId ScriptPlayer::deviceOf(const Step& step, Outcome& o) {
    const std::string name = step.has("device") ? step.options.at("device") : lastDevice_;
    auto it = devices_.find(name);
    if (it == devices_.end()) {
        o.error = name.empty() ? "no device is plugged" : "no device named '" + name + "'";
        return 0;
    }
    return it->second;
}

ScriptPlayer::Outcome ScriptPlayer::unplug(const Step& step) {
    Outcome o;
    sim::DeviceId id = deviceOf(step, o);
    if (id == 0) {
        return o;
    }
    const std::string name = step.has("device") ? step.options.at("device") : lastDevice_;
    const double start = machine_.clock().nowMs();
    std::shared_ptr<sim::Completion> done = machine_.usb().unplugAsync(id);
    devices_.erase(name);
    o.result = true;
    if (step.hasWord("async")) {
        removals_[name] = done;
        o.note = "removal started";
        return o;
    }
    done->wait();
    std::ostringstream note;
    note << "removal took " << machine_.clock().nowMs() - start << " ms";
    o.note = note.str();
    return o;
}

ScriptPlayer::Outcome ScriptPlayer::awaitRemoval(const Step& step) {
    Outcome o;
    const std::string name = step.has("device") ? step.options.at("device") : lastDevice_;
    auto it = removals_.find(name);
    if (it == removals_.end()) {
        o.error = "no removal of '" + name + "' was started with 'unplug async'";
        return o;
    }
    it->second->wait();
    removals_.erase(it);
    o.result = true;
    return o;
}

ScriptPlayer::Outcome ScriptPlayer::fault(const Step& step, bool clear) {
    Outcome o;
    sim::DeviceId id = deviceOf(step, o);
    std::shared_ptr<sim::SimDevice> device = id == 0 ? nullptr : machine_.usb().device(id);
    if (!device) {
        if (o.error.empty()) {
            o.error = "the device has left the bus";
        }
        return o;
    }
    o.result = true;
    if (clear) {
        device->clearFaults();
        return o;
    }
    int endpoint = sim::FaultPlan::kWholeDevice;
    if (step.has("endpoint")) {
        const std::string& ep = step.options.at("endpoint");
        endpoint = ep == "device"    ? sim::FaultPlan::kWholeDevice
                   : ep == "default" ? 0
                                     : static_cast<int>(zmxsim::parseNumber(ep).value_or(0));
    }
    sim::FaultPlan plan;
    if (step.hasWord("stall")) {
        plan = sim::FaultPlan::stall(endpoint);
    } else if (step.hasWord("not-responding")) {
        plan = sim::FaultPlan::notResponding(endpoint);
    } else if (step.hasWord("never")) {
        plan = sim::FaultPlan::neverAnswer(endpoint);
    } else if (step.has("short")) {
        plan = sim::FaultPlan::shortAnswer(static_cast<uint32_t>(number(step, "short", 0)),
                                           endpoint);
    } else if (step.has("late")) {
        plan = sim::FaultPlan::lateAnswer(static_cast<double>(number(step, "late", 0)), endpoint);
    } else {
        plan = sim::FaultPlan::completeWithError(static_cast<uint32_t>(number(step, "error", 0)),
                                                 endpoint);
    }
    if (step.hasWord("always")) {
        plan.forever();
    } else {
        plan.times(static_cast<unsigned>(number(step, "count", 1)));
    }
    plan.after(static_cast<unsigned>(number(step, "after", 0)));
    device->addFault(plan);
    return o;
}

ScriptPlayer::Outcome ScriptPlayer::wait(const Step& step) {
    Outcome o;
    const double until =
        machine_.clock().nowMs() + static_cast<double>(zmxsim::parseNumber(step.words[0]).value_or(0));
    std::unique_lock<std::mutex> lock(mutex_);
    stopChanged_.waitUntil(lock, until, [this] { return stopping_; });
    o.result = true;
    return o;
}

ScriptPlayer::Outcome ScriptPlayer::registry(const Step& step) {
    Outcome o;
    const std::u16string key = sim::toUtf16(step.options.at("key"));
    if (!step.hasWord("set")) {
        o.result = machine_.registry().keyExists(key);
        o.note = machine_.registry().dump(key);
        while (!o.note.empty() && o.note.back() == '\n') {
            o.note.pop_back();
        }
        return o;
    }
    if (!step.has("name") || step.has("dword") == step.has("sz")) {
        o.error = "registry set needs name= and one of dword= or sz=";
        return o;
    }
    const std::u16string name = sim::toUtf16(step.options.at("name"));
    if (step.has("dword")) {
        machine_.registry().setDword(key, name, static_cast<DWORD>(number(step, "dword", 0)));
    } else {
        machine_.registry().setString(key, name, sim::toUtf16(step.options.at("sz")));
    }
    o.result = true;
    return o;
}

} // namespace zmxkit
