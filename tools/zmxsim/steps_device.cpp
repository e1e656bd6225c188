// Steps on the bus: plugging a device profile, removal, the device's
// fault plans.
#include "sim/devices/fault_plan.h"
#include "sim/devices/profiles.h"
#include "sim/devmgr/device_manager.h"
#include "sim/base/text.h"
#include "sim/usb/host.h"
#include "tools/zmxsim/steps.h"
#include "tools/zmxsim/usb_capture.h"

#include <set>
#include <sstream>

namespace zmxsim {

Outcome plug(Stage& s, const Step& step) {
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
    const USB_DEVICE_DESCRIPTOR& descriptor = device->description().device;
    std::string name = step.textOf("as");
    if (step.device.speed) {
        // the described speed times this device only, on its own controller
        s.machine().usb().setDeviceTiming(device, *step.device.speed);
    }

    size_t linesBefore = s.machine().calls().debugLines().size();
    std::set<std::u16string> streamsBefore;
    for (const auto& d : s.machine().deviceManager().activeDevices()) {
        streamsBefore.insert(d.name);
    }
    double plugMs = s.machine().clock().nowMs();
    // the capture's enumeration of the device comes before anything the
    // driver sends it
    uint64_t enumerationOrder = s.machine().usb().wire().takeOrders(kEnumerationOrders);
    sim::PlugResult plugged = s.machine().usb().plug(device);
    o.lastError = GetLastError();
    if (plugged.id == 0) {
        o.error = plugged.refusal.empty()
                      ? "the device could not be put on the bus"
                      : "the device could not be put on the bus: " + plugged.refusal;
        return o;
    }
    {
        std::lock_guard<std::mutex> lock(s.stateMutex);
        std::string stream;
        for (const auto& d : s.machine().deviceManager().activeDevices()) {
            if (streamsBefore.count(d.name) == 0) {
                stream = sim::toUtf8(d.name);
            }
        }
        s.devices[name] = Stage::DeviceState{plugged.id, 0, {}, stream};
        auto controller = s.machine().usb().controllerOf(plugged.id);
        s.plugs.push_back({plugged.id, static_cast<uint16_t>(controller.value_or(0) + 1), plugMs,
                           sim::deviceDescriptorBytes(device->description()),
                           sim::configurationDescriptorBytes(device->description()),
                           enumerationOrder});
        s.currentDeviceName = name;
    }
    o.result = plugged.accepted;
    std::ostringstream note;
    note << "VID 0x" << std::hex << std::uppercase << descriptor.idVendor << " PID 0x"
         << descriptor.idProduct << std::dec << ", ";
    if (step.device.speed) {
        const sim::BusSpeedTraits traits = sim::traitsOf(*step.device.speed);
        note << sim::speedName(*step.device.speed) << " ("
             << (*step.device.speed == sim::BusSpeed::High ? "125 us microframes" : "1 ms frames")
             << ", " << traits.packetsPerFrame << " packets each), ";
    }
    note << (plugged.accepted ? "bound" : plugged.matched ? "refused by the driver" : "no driver");
    auto lines = s.machine().calls().debugLines();
    for (size_t i = linesBefore; i < lines.size(); ++i) {
        std::string text = lines[i];
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        note << "\ndebug line: " << text;
    }
    // the stream devices this plug made; those of devices plugged before stay
    for (const auto& d : s.machine().deviceManager().activeDevices()) {
        if (streamsBefore.count(d.name) == 0) {
            note << "\nstream device " << sim::toUtf8(d.name) << ", active key "
                 << sim::toUtf8(d.activeKeyPath);
        }
    }
    o.note = note.str();
    return o;
}

Outcome unplug(Stage& s, const Step& step) {
    Outcome o;
    std::string name = step.has("device") ? step.textOf("device") : s.currentDeviceName;
    sim::DeviceId id = 0;
    {
        std::lock_guard<std::mutex> lock(s.stateMutex);
        auto it = s.devices.find(name);
        if (it == s.devices.end()) {
            o.error = "no device named '" + name + "' is plugged";
            return o;
        }
        id = it->second.id;
        // the name is free again: a second unplug finds nothing, a plug may take it
        s.devices.erase(it);
    }
    double start = s.machine().clock().nowMs();
    std::shared_ptr<sim::Completion> done = s.machine().usb().unplugAsync(id);
    if (step.hasWord("async")) {
        std::lock_guard<std::mutex> lock(s.stateMutex);
        s.removals[name] = Stage::Removal{done, start};
        o.result = true;
        o.note = "removal started; the driver's notification runs on the host's thread";
        return o;
    }
    done->wait();
    o.result = true;
    o.note = "removal took " + msText(s.machine().clock().nowMs() - start) + " ms";
    return o;
}

Outcome awaitRemoval(Stage& s, const Step& step) {
    Outcome o;
    std::string name = step.has("device") ? step.textOf("device") : s.currentDeviceName;
    Stage::Removal removal;
    {
        std::lock_guard<std::mutex> lock(s.stateMutex);
        auto it = s.removals.find(name);
        if (it == s.removals.end()) {
            o.error = "no removal of '" + name + "' was started with 'unplug async'";
            return o;
        }
        removal = it->second;
        s.removals.erase(it);
    }
    removal.done->wait();
    o.result = true;
    o.note = "removal took " + msText(s.machine().clock().nowMs() - removal.startMs) +
             " ms from the unplug";
    return o;
}

Outcome fault(Stage& s, const Step& step) {
    Outcome o;
    auto device = s.stepDevice(step, o);
    if (!device) {
        return o;
    }
    device->addFault(*step.fault);
    o.result = true;
    return o;
}

Outcome clearFaults(Stage& s, const Step& step) {
    Outcome o;
    if (auto device = s.stepDevice(step, o)) {
        device->clearFaults();
        o.result = true;
    }
    return o;
}

} // namespace zmxsim
