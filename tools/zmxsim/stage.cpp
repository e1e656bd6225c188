#include "tools/zmxsim/stage.h"

#include "sim/devices/loopback_device.h"
#include "sim/observe/error_names.h"
#include "sim/usb/host.h"
#include "tools/zmxsim/verbs.h"

#include <exception>
#include <iomanip>
#include <sstream>

namespace zmxsim {

std::string hex(const std::vector<uint8_t>& bytes, size_t limit) {
    std::ostringstream s;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        s << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << int(bytes[i]);
    }
    if (bytes.size() > limit) {
        s << " ... (" << std::dec << bytes.size() << " bytes)";
    }
    return s.str();
}

std::string msText(double ms) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(1) << ms;
    return s.str();
}

std::string unmet(const Step& step, const Outcome& outcome) {
    if (!outcome.error.empty()) {
        return outcome.error;
    }
    if (!outcome.mismatch.empty()) {
        return outcome.mismatch;
    }
    const Expectation& e = step.expect;
    std::ostringstream wrong;
    if (e.result && *e.result != outcome.result) {
        wrong << "result " << (*e.result ? "TRUE" : "FALSE") << ", got "
              << (outcome.result ? "TRUE" : "FALSE") << "; ";
    }
    if (e.lastError && *e.lastError != outcome.lastError) {
        wrong << "last error " << sim::errorName(*e.lastError) << ", got "
              << sim::errorName(outcome.lastError) << "; ";
    }
    if (e.count && (!outcome.hasCount || *e.count != outcome.count)) {
        wrong << "count " << *e.count << ", got "
              << (outcome.hasCount ? std::to_string(outcome.count) : "none") << "; ";
    }
    if (e.data && (!outcome.hasData || *e.data != outcome.data)) {
        wrong << "data " << hex(*e.data) << ", got " << hex(outcome.data) << "; ";
    }
    std::string text = wrong.str();
    return text.empty() ? text : "expected " + text.substr(0, text.size() - 2);
}

Stage::Stage(sim::Machine& machine) : machine_(machine), waitsCut_(machine.clock()) {}

Outcome Stage::play(const Step& step) {
    SetLastError(ERROR_SUCCESS);
    Outcome outcome;
    if (step.rule->run != nullptr) {
        // a failure of the emulated platform or of a handler is the step's,
        // with its line, not the end of the run
        try {
            outcome = step.rule->run(*this, step);
        } catch (const std::exception& e) {
            outcome = Outcome();
            outcome.error = std::string("internal failure: ") + e.what();
        }
    } else {
        outcome.error = "step '" + step.verb + "' cannot run on thread " + step.thread;
    }
    noteDeviceResets();
    return outcome;
}

std::string Stage::handleName(const Step& step) {
    std::lock_guard<std::mutex> lock(stateMutex);
    return step.has("handle") ? step.textOf("handle") : currentHandleName;
}

unsigned Stage::packetSize(sim::DeviceId id, uint8_t endpoint) {
    if (auto device = machine_.usb().device(id)) {
        for (const auto& itf : device->description().interfaces) {
            for (const auto& ep : itf.endpoints) {
                if (ep.bEndpointAddress == endpoint && ep.wMaxPacketSize != 0) {
                    return ep.wMaxPacketSize;
                }
            }
        }
    }
    return 64;
}

HANDLE Stage::stepHandle(const Step& step) {
    std::string name = handleName(step);
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = handles.find(name);
    return it == handles.end() ? INVALID_HANDLE_VALUE : it->second.handle;
}

sim::DeviceId Stage::stepDeviceId(const Step& step) {
    std::string name = handleName(step);
    std::lock_guard<std::mutex> lock(stateMutex);
    auto handle = handles.find(name);
    auto device = devices.find(handle == handles.end() ? currentDeviceName : handle->second.device);
    return device == devices.end() ? 0 : device->second.id;
}

std::shared_ptr<sim::SimDevice> Stage::stepDevice(const Step& step, Outcome& outcome) {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::string name = step.has("device") ? step.textOf("device") : currentDeviceName;
    auto it = devices.find(name);
    if (it == devices.end()) {
        outcome.error = "no device is plugged";
        return nullptr;
    }
    auto device = machine_.usb().device(it->second.id);
    if (!device && machine_.usb().controllerOf(it->second.id)) {
        // still plugged, but no model stands behind it
        outcome.error =
            "device " + name + " is a real device: fault plans apply only to simulated devices";
    } else if (!device) {
        outcome.error = "device " + name + " is no longer on the bus";
    }
    return device;
}

std::deque<uint8_t>& Stage::expectedInLocked(const std::string& handleName) {
    auto it = handles.find(handleName);
    return devices[it == handles.end() ? currentDeviceName : it->second.device].expectedIn;
}

void Stage::waitMs(double ms) {
    const double until = machine_.clock().nowMs() + ms;
    std::unique_lock<std::mutex> lock(waitMutex_);
    waitsCut_.waitUntil(lock, until, [this] { return waitsCutShort_; });
}

void Stage::cutWaitsShort() {
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        waitsCutShort_ = true;
    }
    waitsCut_.notifyAll();
}

void Stage::awaitRemovals() {
    std::map<std::string, Removal> started;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        started.swap(removals);
    }
    for (auto& [name, removal] : started) {
        removal.done->wait();
    }
}

void Stage::noteDeviceResets() {
    std::lock_guard<std::mutex> lock(stateMutex);
    for (auto& [name, state] : devices) {
        auto loopback = machine_.usb().deviceAs<sim::LoopbackDevice>(state.id);
        if (!loopback) {
            continue;
        }
        // the reset request empties the loopback FIFO: what was written
        // before it will not come back
        unsigned resets = loopback->resetRequests();
        if (resets != state.resetsSeen) {
            state.resetsSeen = resets;
            state.expectedIn.clear();
        }
    }
}

} // namespace zmxsim
