// The emulator library: links into a program written for the target and
// starts the emulated platform before the program's main. It makes one
// machine, installs the driver ZELMORIX.DLL (the host's ZELMORIX.so found
// beside this library), and either plugs the default loopback device or
// plays the device script that ZMX_DEVICE_SCRIPT names: its steps up to the
// first wait before main, the rest beside the program. At exit it lets the
// script end and shuts the machine down.
//
// The environment:
//   ZMX_DEVICE_SCRIPT  a device script (plug, unplug, await-removal, fault,
//                      clear-faults, wait, registry); unset: plug loopback
//   ZMX_TIME_SCALE     real ms per emulated ms; unset: virtual time
//   ZMX_LIBRARY_PATH   the folder of ZELMORIX.so; unset: found beside this
//                      library, or in its zelmorix/ folder
//   ZMX_USB, ZMX_USB_DEVICE  the USB backend and its device choice, as
//                      zmxsim's --usb and --device
#include "sim/base/thread_name.h"
#include "kit/script_player.h"

#include "sim/machine.h"
#include "sim/usb/backend.h"
#include "sim/usb/device_choice.h"
#include "sim/usb/host.h"
#include "tools/zmxsim/device_script.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void refuse(const std::string& message) {
    std::fprintf(stderr, "zelmorix-emulator: %s\n", message.c_str());
    std::fflush(nullptr);
    _exit(2);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder of this library, as the dynamic loader found it.
std::string folderOfThisLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&folderOfThisLibrary), &info) == 0 ||
        info.dli_fname == nullptr) {
        return ".";
    }
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Where ZELMORIX.so is: the build keeps it beside this library, an
// installation in the zelmorix/ folder of the library folder.
std::string driverFolder() {
    if (const char* given = std::getenv("ZMX_LIBRARY_PATH"); given != nullptr && *given != '\0') {
        return given;
    }
    std::string here = folderOfThisLibrary();
    if (fileExists(here + "/ZELMORIX.so")) {
        return here;
    }
    return here + "/zelmorix";
}

sim::MachineOptions machineOptions() {
    sim::MachineOptions options;
    options.libraryPath = driverFolder();
    // the backend and its device choice are checked here, so that a wrong
    // value is one line and exit status 2 rather than the host's abort
    if (!sim::usbBackendByName(options.usbBackend)) {
        refuse("ZMX_USB takes sim or libusb, not '" + options.usbBackend + "'");
    }
    if (options.usbBackend == "libusb") {
        sim::UsbDeviceChoice choice;
        std::string why;
        if (!sim::parseUsbDeviceChoice(options.usbDevice, choice, why)) {
            refuse(std::string("ZMX_USB_DEVICE takes ") + sim::kUsbDeviceChoices + ", not '" +
                   options.usbDevice + "'");
        }
    }
    const char* scale = std::getenv("ZMX_TIME_SCALE");
    if (scale != nullptr && *scale != '\0') {
        char* end = nullptr;
        errno = 0;
        double value = std::strtod(scale, &end);
        if (*end != '\0' || errno != 0 || !std::isfinite(value) ||
            !sim::Clock::representable(value)) {
            refuse(std::string("ZMX_TIME_SCALE takes ") + sim::Clock::kScaleRange + ", not '" +
                   scale + "'");
        }
        options.timeScale = value;
    } else {
        // real devices answer in real time; simulated ones follow the clock
        options.virtualTime = options.usbBackend == "sim";
        options.timeScale = 1.0;
    }
    return options;
}

class Emulator {
  public:
    Emulator() {
        zmxsim::Scenario script;
        const char* path = std::getenv("ZMX_DEVICE_SCRIPT");
        if (path != nullptr && *path != '\0') {
            std::string error;
            if (!zmxsim::readDeviceScript(path, script, error)) {
                refuse(error);
            }
        } else {
            script = zmxkit::defaultDeviceScript();
        }
        sim::MachineOptions options = machineOptions();
        machine_ = std::make_unique<sim::Machine>(options);
        sim::setThreadName("app");
        if (!machine_->usb().installDriver(u"ZELMORIX.DLL")) {
            refuse("the driver ZELMORIX.DLL cannot be installed from " + options.libraryPath +
                   " (ZMX_LIBRARY_PATH names the folder of ZELMORIX.so)");
        }
        player_ = std::make_unique<zmxkit::ScriptPlayer>(*machine_, std::move(script));
        player_->start();
    }

    ~Emulator() {
        player_->finish();
        unsigned failures = player_->failures();
        player_.reset();
        machine_->shutdown();
        machine_.reset();
        if (failures != 0) {
            std::fprintf(stderr, "zelmorix-emulator: %u step(s) of the device script failed\n",
                         failures);
            std::fflush(nullptr);
            _exit(1);
        }
    }

  private:
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<zmxkit::ScriptPlayer> player_;
};

// Made when the library is loaded, before the program's main; destroyed at
// exit, after the program's own static objects.
Emulator emulator;

} // namespace
