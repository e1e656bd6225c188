// One play of a scenario: the fresh emulated machine it runs on, the state
// its steps share (the devices plugged, the open handle, the bytes written
// and not yet read back), the application threads, and the transcript. The
// steps themselves are the handlers of verbs.h.
#pragma once

#include "platform/platform.h"
#include "sim/clock/emulated_thread.h"
#include "sim/devices/sim_device.h"
#include "sim/machine.h"
#include "sim/usb/types.h"
#include "tools/zmxsim/runner.h"
#include "tools/zmxsim/scenario.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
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
    std::string note;     // extra facts for the reader
    std::string error;    // the runner could not carry the step out
    std::string mismatch; // a check of the step itself failed (compare=written)
};

class AppThread;
class Transcript;

class Session {
  public:
    Session(const RunOptions& options, std::ostream& out);
    ~Session();

    RunSummary run(const Scenario& scenario);

    // ---- for the step handlers ----
    sim::Machine& machine() { return *machine_; }
    // The step's option `key` as a number; `fallback` when it is not given.
    uint64_t number(const Step& step, const std::string& key, uint64_t fallback) const;
    // The device the step names with device=, else the one the last plug
    // named; null with outcome.error set when none is plugged or it has left
    // the bus.
    std::shared_ptr<sim::SimDevice> stepDevice(const Step& step, Outcome& outcome);
    // The handle the step names with handle=, else the one the last open
    // named; INVALID_HANDLE_VALUE when it is not open.
    HANDLE stepHandle(const Step& step);
    // The packet size of a device's endpoint; 64 when unknown.
    unsigned packetSize(sim::DeviceId device, uint8_t endpoint);
    // The name of that handle.
    std::string handleName(const Step& step);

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
    std::string driverLibraryText() const;
    Outcome execute(const Step& step);
    void join(const Step& step);
    // startOrder: the wire log's next place when the step started.
    void report(const Step& step, const Outcome& outcome, double startMs, uint64_t startOrder);
    void printDetailsSince(uint64_t callSeq, uint64_t wireId);
    bool check(const Step& step, const Outcome& outcome, std::string& why);
    void noteDeviceResets();
    void writeCapture();

    const RunOptions& options_;
    std::ostream& out_;
    std::mutex outMutex_;
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<Transcript> transcript_;
    RunSummary summary_;
    std::map<std::string, std::unique_ptr<AppThread>> threads_;
    double startEpochMs_ = 0;
    struct StepSpan {
        double fromMs;
        double toMs;
        std::string text;
        uint64_t fromOrder; // the wire log's places the step's transfers took
        uint64_t toOrder;
    };
    std::vector<StepSpan> spans_; // guarded by outMutex_
    uint64_t lastCallSeq_ = 0;
    uint64_t lastWireId_ = 0;
};

// Shared by the transcript and the handlers' notes.
std::string hex(const std::vector<uint8_t>& bytes, size_t limit = 16);
std::string msText(double ms);

} // namespace zmxsim
