// The stage the steps play on: the emulated machine and the state the
// steps share (the devices plugged, the removals under way, the open
// handles, the bytes written and not yet read back). The handlers of the
// verb table (verbs.h) act on it; a scenario's session owns one over the
// machine it makes, and the emulator library one over the machine it
// starts before a program's main, so that both play a device step alike.
#pragma once

#include "platform/platform.h"
#include "sim/clock/condition.h"
#include "sim/clock/emulated_thread.h"
#include "sim/devices/sim_device.h"
#include "sim/machine.h"
#include "sim/base/usb_types.h"
#include "tools/zmxsim/scenario.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zmxsim {

inline constexpr const char16_t* kDriverLibrary = u"ZELMORIX.DLL";
inline constexpr const char16_t* kDeviceName = u"ZMX1:";

// What a step did, as the transcript shows it and expectations test it.
struct Outcome {
    bool result = false;
    DWORD lastError = ERROR_SUCCESS;
    bool hasCount = false;
    uint64_t count = 0;
    bool hasData = false;
    std::vector<uint8_t> data;
    // the bytes were compared with what was written: the note says how that
    // went, and the step's line does not repeat them (a hexdump still shows them)
    bool dataCompared = false;
    std::string note;     // extra facts for the reader, a line each
    std::string error;    // the runner could not carry the step out
    std::string mismatch; // a check of the step itself failed (compare=written)
};

// Why a step's outcome fails it: the error that stopped it, its own check,
// or the expectations it did not meet ("expected result FALSE, got TRUE");
// empty when it stands.
std::string unmet(const Step& step, const Outcome& outcome);

class Stage {
  public:
    explicit Stage(sim::Machine& machine);
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // Carries a step out through its verb's handler, with the last error
    // cleared before it, and notes the device resets it caused.
    Outcome play(const Step& step);

    sim::Machine& machine() { return machine_; }
    // The device the step names with device=, else the one the last plug
    // named; null with outcome.error set when none is plugged or it has left
    // the bus.
    std::shared_ptr<sim::SimDevice> stepDevice(const Step& step, Outcome& outcome);
    // The handle the step names with handle=, else the one the last open
    // named; INVALID_HANDLE_VALUE when it is not open.
    HANDLE stepHandle(const Step& step);
    // The device behind the step's handle (0: none on the bus).
    sim::DeviceId stepDeviceId(const Step& step);
    // The packet size of a device's endpoint; 64 when unknown.
    unsigned packetSize(sim::DeviceId device, uint8_t endpoint);
    // The name of that handle.
    std::string handleName(const Step& step);

    // Lets emulated time pass, until `ms` from now or until cutWaitsShort.
    void waitMs(double ms);
    // Ends the wait under way and every later one at once.
    void cutWaitsShort();
    // Waits for the removals that 'unplug async' started and no step awaited.
    void awaitRemovals();

    // State the application threads share, guarded by stateMutex.
    struct Removal {
        std::shared_ptr<sim::Completion> done;
        double startMs = 0;
    };
    struct DeviceState {
        sim::DeviceId id = 0;
        unsigned resetsSeen = 0;
        std::deque<uint8_t> expectedIn; // bytes written to it and not yet read back
        std::string streamName;         // "ZMX2:": the stream device its plug activated
    };
    struct HandleState {
        HANDLE handle = INVALID_HANDLE_VALUE;
        std::string device; // the device plugged last when it was opened
    };
    // The bytes written and not yet read back on the device of the step's
    // handle. Called with stateMutex held.
    std::deque<uint8_t>& expectedInLocked(const std::string& handleName);
    std::mutex stateMutex;
    std::map<std::string, DeviceState> devices;
    std::string currentDeviceName;
    std::map<std::string, Removal> removals;
    std::map<std::string, HandleState> handles;
    // Each plug, for the enumeration the capture shows.
    struct Plugged {
        sim::DeviceId id = 0;
        uint16_t bus = 1; // its host controller's bus number in a capture, from 1
        double atMs = 0;
        std::vector<uint8_t> deviceDescriptor;
        std::vector<uint8_t> configuration;
        uint64_t enumerationOrder = 0; // the first wire log place its enumeration takes
    };
    std::vector<Plugged> plugs;
    std::string currentHandleName = kDefaultHandle;

  private:
    void noteDeviceResets();

    sim::Machine& machine_;
    std::mutex waitMutex_;
    sim::ClockCondition waitsCut_;
    bool waitsCutShort_ = false; // guarded by waitMutex_
};

// Shared by the transcript and the handlers' notes.
std::string hex(const std::vector<uint8_t>& bytes, size_t limit = 16);
std::string msText(double ms);

} // namespace zmxsim
