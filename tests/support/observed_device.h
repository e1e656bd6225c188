// What a test looks at after its set-up: the platform calls in the call log
// and the transfers of its device on the wire. The data path's and the
// transfer layer's fixtures both observe their device through it.
#pragma once

#include "platform/platform.h"
#include "sim/machine.h"
#include "sim/observe/wire_log.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zmxtest {

// A last error no platform call sets: shows that a routine left it alone.
constexpr DWORD kUntouchedLastError = 0x5A5A;

class ObservedDevice {
  protected:
    explicit ObservedDevice(sim::Machine& machine) : observed_(machine) {}

    // The device whose transfers wire() shows.
    void observe(sim::DeviceId id) { device_ = id; }
    // Empties the call log and the wire log: the set-up is not what a test
    // looks at.
    void forgetSetUp();

    // ---- what reached the platform and the host driver
    size_t calls(const char* name);
    // The arguments of every logged call `name`.
    std::vector<std::string> argsOf(const char* name);
    // The names of the calls among `names`, in the order they were made.
    std::vector<std::string> callSequence(std::initializer_list<const char*> names);
    // The time-outs of the waits on `event`, as the kernel logged them
    // ("1000", "INFINITE").
    std::vector<std::string> waitsOn(HANDLE event);

    // ---- what reached the wire
    std::vector<sim::UsbWireRecord> wire();
    std::vector<sim::UsbWireRecord> controlTransfers();
    // A control transfer's setup packet as hex bytes ("23 02 00 00 ...").
    static std::string setupText(const sim::UsbWireRecord& record);
    std::vector<std::string> setupsOnWire();
    // The requested lengths of the bulk transfers to `endpoint`, in order.
    std::vector<uint32_t> bulkLengths(uint8_t endpoint);

    double nowMs() { return observed_.clock().nowMs(); }

  private:
    sim::Machine& observed_;
    sim::DeviceId device_ = 0;
};

} // namespace zmxtest
