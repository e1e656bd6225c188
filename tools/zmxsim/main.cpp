// zmxsim: plays a scenario on the emulated platform with the built driver
// library, prints the transcript and, on request, writes every USB transfer
// to a pcap capture. With no scenario it plays the built-in default.
#include "tools/zmxsim/runner.h"
#include "tools/zmxsim/scenario.h"

#include "default_scenario.inc"

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

void usage(std::ostream& out) {
    out << "usage: zmxsim [--verbose] [--capture FILE] [--scale X] [--usb sim|libusb]\n"
           "              [--device VID:PID|testbed] [--check] [SCENARIO]\n"
           "  SCENARIO       a scenario file; without one, the built-in default plays\n"
           "  --verbose, -v  show the platform calls and USB transfers under each step\n"
           "  --capture FILE write every USB transfer to FILE as a pcap capture\n"
           "                 (Linux usbmon link type; Wireshark and tshark decode it)\n"
           "  --scale X      real milliseconds per emulated millisecond (default 1)\n"
           "  --usb B        what moves USB transfers: sim (the simulated bus, default)\n"
           "                 or libusb (a real device; plug and unplug wait for it)\n"
           "  --device D     with libusb: VID:PID (hex) of the real device to use, or\n"
           "                 testbed (simulated devices on umockdev's usbfs test bed)\n"
           "  --check        only parse the scenario and report errors\n"
           "  --print-default  print the built-in default scenario\n";
}

} // namespace

int main(int argc, char** argv) {
    zmxsim::RunOptions options;
    std::string path;
    bool checkOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--verbose" || arg == "-v") {
            options.verbose = true;
        } else if (arg == "--capture" && i + 1 < argc) {
            options.capturePath = argv[++i];
        } else if (arg == "--scale" && i + 1 < argc) {
            char* end = nullptr;
            options.timeScale = std::strtod(argv[++i], &end);
            if (end == nullptr || *end != '\0' || !(options.timeScale > 0)) {
                std::cerr << "zmxsim: --scale takes a positive number\n";
                return 2;
            }
        } else if (arg == "--usb" && i + 1 < argc) {
            options.usbBackend = argv[++i];
            if (options.usbBackend != "sim" && options.usbBackend != "libusb") {
                std::cerr << "zmxsim: --usb takes sim or libusb\n";
                return 2;
            }
        } else if (arg == "--device" && i + 1 < argc) {
            options.usbDevice = argv[++i];
        } else if (arg == "--check") {
            checkOnly = true;
        } else if (arg == "--print-default") {
            std::cout << kDefaultScenario;
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "zmxsim: unknown option " << arg << "\n";
            usage(std::cerr);
            return 2;
        } else if (path.empty()) {
            path = arg;
        } else {
            std::cerr << "zmxsim: one scenario at a time\n";
            return 2;
        }
    }

    std::string name = "default scenario (built in)";
    std::string text = kDefaultScenario;
    if (!path.empty()) {
        std::ifstream in(path);
        if (!in) {
            std::cerr << path << ": cannot open scenario: " << std::strerror(errno) << "\n";
            return 2;
        }
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
        name = path;
    }

    zmxsim::Scenario scenario;
    std::string error;
    if (!zmxsim::parseScenario(path.empty() ? "default.zmx" : path, text, scenario, error)) {
        std::cerr << error << "\n";
        return 2;
    }
    scenario.name = name;
    if (checkOnly) {
        std::cout << name << ": " << scenario.steps.size() << " steps, no errors\n";
        return 0;
    }
    zmxsim::RunSummary summary = zmxsim::runScenario(scenario, options, std::cout);
    return summary.ok() ? 0 : 1;
}
