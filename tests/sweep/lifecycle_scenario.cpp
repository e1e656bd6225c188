#include "tests/sweep/lifecycle_scenario.h"

#include "sim/devmgr/device_manager.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/devices/loopback_device.h"
#include "sim/machine.h"
#include "sim/registry/registry.h"
#include "sim/usb/host.h"
#include "sim/observe/wire_log.h"
#include "stream/vendor_ioctl.h"
#include "tests/support/in_process_driver.h"

#include <map>
#include <cstring>

namespace zmxtest {

namespace {

const std::vector<uint8_t> kRegisterBytes = {0xDE, 0xAD, 0xBE, 0xEF};

uint64_t LastSeq(sim::Machine& machine) {
    std::vector<sim::CallRecord> calls = machine.calls().snapshot();
    return calls.empty() ? 0 : calls.back().seq;
}

uint64_t LastWireId(sim::Machine& machine) {
    std::vector<sim::UsbWireRecord> records = machine.usb().wire().snapshot();
    return records.empty() ? 0 : records.back().id;
}

std::string WireText(const sim::UsbWireRecord& r) {
    char endpoint[8];
    std::snprintf(endpoint, sizeof endpoint, "%02X", r.endpoint);
    if (r.kind == sim::UsbTransferKind::Control) {
        return "setup " + sim::hexBytes(r.setup.data(), r.setup.size());
    }
    return std::string("bulk ") + endpoint + (r.in ? " IN" : " OUT");
}

} // namespace

const char* StepName(Step step) {
    switch (step) {
        case Step::Install:
            return "install";
        case Step::Plug:
            return "plug";
        case Step::Open:
            return "open";
        case Step::VendorOut:
            return "vendor OUT";
        case Step::VendorIn:
            return "vendor IN";
        case Step::Write:
            return "write";
        case Step::Read:
            return "read";
        case Step::Close:
            return "close";
        case Step::Unplug:
            return "unplug";
        case Step::Uninstall:
            return "uninstall";
        case Step::Count_:
            break;
    }
    return "?";
}

ScenarioRun RunLifecycle(const ScenarioSetup& setup) {
    ScenarioRun run;
    // on virtual time, so that the driver's time-outs end when they should
    // however busy the machine is
    sim::Machine machine(TestMachineOptions(TestTime::VirtualOnSimulatedBus));
    RegisterShippedDriver(machine);
    if (setup.failCall != 0) {
        machine.faults().failNthOverall(setup.failCall);
    }

    auto device = std::make_shared<sim::LoopbackDevice>();
    sim::DeviceId id = 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::vector<uint8_t> written(kScenarioWriteBytes);
    for (size_t i = 0; i < written.size(); ++i) {
        written[i] = static_cast<uint8_t>(i * 7 + 3);
    }

    auto runStep = [&](Step step, bool needsHandle, const std::function<void(StepResult&)>& body) {
        if (needsHandle && file == INVALID_HANDLE_VALUE) {
            return;
        }
        if (setup.beforeStep) {
            setup.beforeStep(machine, step, device.get());
        }
        uint64_t seqBefore = LastSeq(machine);
        std::map<std::string, uint64_t> countsBefore = machine.faults().counts();
        uint64_t wireBefore = LastWireId(machine);
        StepResult& result = run.steps[static_cast<size_t>(step)];
        result.ran = true;
        body(result);
        if (!run.faultStep && !machine.faults().overallFailedOp().empty()) {
            run.faultStep = step;
            run.failedOp = machine.faults().overallFailedOp();
            // a call counts itself before it acts, so every call of an
            // earlier step was counted before this one began
            run.failedOpInStep = static_cast<unsigned>(machine.faults().overallFailedOpCall() -
                                                       countsBefore[run.failedOp]);
        }
        for (const sim::CallRecord& c : machine.calls().snapshot()) {
            if (c.seq > seqBefore) {
                run.calls[static_cast<size_t>(step)].push_back(c.name);
            }
        }
        for (const sim::UsbWireRecord& r : machine.usb().wire().snapshot()) {
            if (r.id > wireBefore) {
                run.wire[static_cast<size_t>(step)].push_back(WireText(r));
            }
        }
    };

    runStep(Step::Install, false,
            [&](StepResult& r) { r.ok = machine.usb().installDriver(kDriverDll); });
    runStep(Step::Plug, false, [&](StepResult& r) {
        sim::PlugResult plugged = machine.usb().plug(device);
        id = plugged.id;
        r.ok = plugged.accepted;
    });
    runStep(Step::Open, false, [&](StepResult& r) {
        file = CreateFileW(kDeviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        r.ok = file != INVALID_HANDLE_VALUE;
        r.error = r.ok ? 0 : GetLastError();
    });
    runStep(Step::VendorOut, true, [&](StepResult& r) {
        std::vector<uint8_t> in(VENDOR_REQUEST_HEADER_SIZE);
        VENDOR_REQUEST_HEADER header = {1, kScenarioRegister, 0};
        std::memcpy(in.data(), &header, sizeof header);
        in.insert(in.end(), kRegisterBytes.begin(), kRegisterBytes.end());
        BYTE sent = 0xFF;
        DWORD returned = 0;
        r.ok =
            DeviceIoControl(file, IOCTL_VENDOR_REQUEST_OUT, in.data(),
                            static_cast<DWORD>(in.size()), &sent, 1, &returned, nullptr) != FALSE;
        r.error = r.ok ? 0 : GetLastError();
        r.count = sent;
    });
    runStep(Step::VendorIn, true, [&](StepResult& r) {
        VENDOR_REQUEST_HEADER header = {1, kScenarioRegister, 0};
        std::vector<uint8_t> data(kRegisterBytes.size());
        DWORD returned = 0;
        r.ok = DeviceIoControl(file, IOCTL_VENDOR_REQUEST_IN, &header, sizeof header, data.data(),
                               static_cast<DWORD>(data.size()), &returned, nullptr) != FALSE;
        r.error = r.ok ? 0 : GetLastError();
        r.count = returned;
        r.dataOk = r.ok && data == kRegisterBytes;
    });
    runStep(Step::Write, true, [&](StepResult& r) {
        DWORD count = 0;
        BOOL ok = WriteFile(file, written.data(), kScenarioWriteBytes, &count, nullptr);
        r.count = count;
        r.ok = ok && count == kScenarioWriteBytes;
        r.error = r.ok ? 0 : GetLastError();
    });
    runStep(Step::Read, true, [&](StepResult& r) {
        std::vector<uint8_t> data(kScenarioWriteBytes);
        DWORD count = 0;
        BOOL ok = ReadFile(file, data.data(), kScenarioWriteBytes, &count, nullptr);
        r.count = count;
        r.ok = ok && count == kScenarioWriteBytes;
        r.error = r.ok ? 0 : GetLastError();
        r.dataOk = count <= written.size() && std::memcmp(data.data(), written.data(), count) == 0;
    });
    runStep(Step::Close, true, [&](StepResult& r) {
        r.ok = CloseHandle(file) != FALSE;
        r.error = r.ok ? 0 : GetLastError();
    });
    runStep(Step::Unplug, false, [&](StepResult& r) {
        double start = machine.clock().nowMs();
        r.ok = id != 0 && machine.usb().unplug(id);
        run.unplugMs = machine.clock().nowMs() - start;
    });
    runStep(Step::Uninstall, false,
            [&](StepResult& r) { r.ok = machine.usb().uninstallDriver(kDriverDll); });

    run.platformCalls = machine.faults().totalCalls();
    for (size_t k = 0; k < run.live.size(); ++k) {
        run.live[k] = machine.live().get(static_cast<sim::Live>(k));
    }
    run.liveText = machine.live().describe();
    run.openKeys = machine.registry().openKeyCount();
    run.activeDevices = machine.deviceManager().activeDevices().size();
    run.advertisedAfter = machine.deviceManager().isAdvertised(kDeviceInterfaceGuid, kDeviceName);
    if (run.activeDevices != 0) {
        // a device Device Manager still holds is still reachable by name
        HANDLE late = CreateFileW(kDeviceName, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        run.lateOpenError = late == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (late != INVALID_HANDLE_VALUE) {
            CloseHandle(late);
        }
    }

    uint64_t beforeShutdown = LastSeq(machine);
    machine.shutdown();
    for (const sim::CallRecord& c : machine.calls().named("ZMX_Deinit")) {
        if (c.seq > beforeShutdown) {
            run.shutdownDeinits.push_back(c.result);
        }
    }
    run.violations = machine.kernel().violations();
    return run;
}

} // namespace zmxtest
