// One emulated world: kernel objects, registry, loader, Device Manager, the
// USB host driver and its simulated devices. Tests and tools create a Machine;
// the platform's C functions act on the current one. Making a fresh Machine
// gives a fresh world; only one exists at a time.
#pragma once

#include "sim/observe/call_log.h"
#include "sim/clock/clock.h"
#include "sim/observe/fault_injector.h"
#include "sim/observe/live_counts.h"

#include <memory>
#include <string>

namespace sim {

class Kernel;
class Registry;
class Loader;
class DeviceManager;
class UsbHost;

struct MachineOptions {
    // Real milliseconds per emulated millisecond.
    double timeScale = 0.01;
    // Virtual time instead (sim/clock/clock.h): emulated time jumps to the
    // next deadline whenever every emulated thread waits, and the time scale
    // is not used. Every thread that waits on the machine must then be one
    // of its emulated threads. Only the simulated bus can run on it: real
    // USB devices keep real time.
    bool virtualTime = false;
    // Folder in which "NAME.DLL" is looked up as NAME.so; empty: the folder
    // of the running executable.
    std::string libraryPath;
    // What moves the USB host driver's transfers: "sim" (the simulated bus)
    // or "libusb" (where it was built); the environment variable ZMX_USB
    // sets it for every machine of a process, "sim" when unset.
    std::string usbBackend = defaultUsbBackend();
    // libusb only. Empty: the next real device; "VID:PID" (hexadecimal): the
    // next real device with those IDs; "testbed": simulated devices that a
    // usbfs test bed presents (the process runs under umockdev's preload).
    // "usbip": simulated devices served over USB/IP into the running
    // kernel's vhci_hcd (sim/usbip/vhci_testbed.h).
    // ZMX_USB_DEVICE sets the default.
    std::string usbDevice = defaultUsbDevice();
    // Host controllers on the simulated bus, 1 to 16, each with its own
    // completion thread; devices are spread over them in turn. libusb is
    // one controller.
    unsigned hostControllers = 1;

    static std::string defaultUsbBackend();
    static std::string defaultUsbDevice();
};

class Machine {
  public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the platform functions act on. Aborts when there is none.
    static Machine& current();
    static Machine* currentOrNull();

    const MachineOptions& options() const { return options_; }
    Clock& clock() { return clock_; }
    CallLog& calls() { return calls_; }
    FaultInjector& faults() { return faults_; }
    LiveCounts& live() { return live_; }

    Kernel& kernel() { return *kernel_; }
    Registry& registry() { return *registry_; }
    Loader& loader() { return *loader_; }
    DeviceManager& deviceManager() { return *deviceManager_; }
    UsbHost& usb() { return *usb_; }

    // Stops the host driver's threads, unloads every library and releases
    // what the world still holds. The destructor calls it.
    void shutdown();

  private:
    MachineOptions options_;
    Clock clock_;
    CallLog calls_;
    FaultInjector faults_;
    LiveCounts live_;
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<Registry> registry_;
    std::unique_ptr<Loader> loader_;
    std::unique_ptr<DeviceManager> deviceManager_;
    std::unique_ptr<UsbHost> usb_;
    bool shutDown_ = false;
};

} // namespace sim
