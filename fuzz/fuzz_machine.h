// The world fuzz inputs run in: an emulated machine with the driver linked
// into the fuzzer standing for "ZELMORIX.DLL", installed, a device bound and
// its one handle open. Binding a device costs milliseconds, so one world
// serves every input of a run; after each input it must be as it was before
// (nothing more live, no transfer open, the handle still open), which also
// lets an input that fails replay alone.
#pragma once

#include "binding/device_context.h"
#include "sim/machine.h"
#include "sim/devices/sim_device.h"

#include <memory>
#include <string>

namespace zmxfuzz {

// Prints what went wrong and aborts, which the fuzzer reports as a crash
// with the input that caused it.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

class FuzzMachine {
  public:
    // Time-outs of the driver key, in milliseconds, for every transfer.
    static constexpr DWORD kTimeoutMs = 20;

    // Plugs `device` (null: the loopback device) and opens "ZMX1:".
    explicit FuzzMachine(std::shared_ptr<sim::SimDevice> device = nullptr);
    ~FuzzMachine();
    FuzzMachine(const FuzzMachine&) = delete;
    FuzzMachine& operator=(const FuzzMachine&) = delete;

    sim::Machine& machine() { return machine_; }
    // What ZMX_Open returned, as Device Manager hands it to the entry points.
    DWORD_PTR openContext() const { return openContext_; }

    // Fails when a transfer is still open, a call is still inside the
    // driver, the kernel saw misuse or the handle is no longer open.
    void checkBetweenCalls(const char* after);
    // checkBetweenCalls, and every live count as it was once the device was
    // open; drops the wire log's records.
    void checkSettled(const char* after);

  private:
    sim::Machine machine_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    DWORD_PTR openContext_ = 0;
    unsigned deviceId_ = 0;
    std::string liveWhenOpen_;
};

// A machine with nothing installed or plugged, for routines that need only
// the kernel and the registry.
sim::MachineOptions FuzzMachineOptions();
void RegisterDriver(sim::Machine& machine);

} // namespace zmxfuzz
