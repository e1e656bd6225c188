// The driver's copy linked into the test program, standing for
// "ZELMORIX.DLL" on the emulated machine. Header only: the test program's
// own reference to each entry point pulls it from the driver library.
#pragma once

#include "binding/device_arrival.h"
#include "install/installation.h"
#include "stream/bulk_io.h"
#include "stream/stream_entry.h"
#include "sim/loader/loader.h"
#include "sim/loader/pe_module.h"
#include "stream/vendor_request.h"
#include "tests/support/driver_harness.h"

#include <map>
#include <string>

extern "C" BOOL DllMain(HANDLE hinstDLL, DWORD dwReason, LPVOID lpvReserved);

namespace zmxtest {

// Every name of ZELMORIX.def, and the entry point.
inline std::map<std::string, void*> InProcessDriverExports() {
    std::map<std::string, void*> exports = {
#define ZMX_DEF_EXPORT(name) {#name, reinterpret_cast<void*>(&name)},
#include "zelmorix_exports.inc"
#undef ZMX_DEF_EXPORT
    };
    exports["DllMain"] = reinterpret_cast<void*>(&DllMain);
    return exports;
}

inline void RegisterInProcessDriver(sim::Machine& machine) {
    machine.loader().registerInProcess(kDriverDll, InProcessDriverExports());
}

// The driver for suites that reach it only through the platform (stress,
// sweep): on 32-bit ARM the target's PE image ZELMORIX.DLL beside the
// program, the image that ships; elsewhere the copy linked into the program.
inline void RegisterShippedDriver(sim::Machine& machine) {
    if (sim::pe::kCanRunImages) {
        machine.loader().registerFile(kDriverDll, machine.loader().libraryPath() + "/ZELMORIX.DLL");
    } else {
        RegisterInProcessDriver(machine);
    }
}

class ShippedDriverTest : public DriverHarness {
  protected:
    explicit ShippedDriverTest(TestTime time = TestTime::Virtual)
        : DriverHarness(TestMachineOptions(time)) {
        RegisterShippedDriver(machine);
    }
};

class InProcessDriverTest : public DriverHarness {
  protected:
    explicit InProcessDriverTest(TestTime time = TestTime::Virtual)
        : DriverHarness(TestMachineOptions(time)) {
        RegisterInProcessDriver(machine);
    }
};

} // namespace zmxtest
