// zmxsim: plays a scenario on the emulated platform with the built driver
// library, prints the transcript and, on request, writes every USB transfer
// to a pcap capture. With no scenario it plays the built-in default.
#include "sim/machine.h"
#include "sim/usb/device_choice.h"
#include "tools/zmxsim/interrupt.h"
#include "tools/zmxsim/app_run.h"
#include "tools/zmxsim/output_files.h"
#include "tools/zmxsim/runner.h"
#include "tools/zmxsim/scenario.h"
#include "tools/zmxsim/verbs.h"

#include "default_scenario.inc"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <iostream>
#include <malloc.h>
#include <sstream>
#include <unistd.h>

namespace {

constexpr const char* kVersion = "zmxsim 1.1";

void usage(std::ostream& out) {
    out << "usage: zmxsim [OPTION]... [SCENARIO | -]\n"
           "       zmxsim --app PROGRAM [--scale=X] [DEVICE-SCRIPT] [-- ARGUMENTS...]\n"
           "  SCENARIO          a scenario file; - reads it from standard input; without\n"
           "                    one, the built-in default plays\n"
           "  -v, --verbose     show the platform calls and USB transfers under each step\n"
           "  -q, --quiet       print only failures and the summary line\n"
           "      --json        one JSON record per step and a summary, instead of the text\n"
           "      --junit=FILE  also write a JUnit XML report to FILE\n"
           "      --hexdump     show all the data a step received as a hexdump\n"
           "      --capture=FILE  write every USB transfer to FILE as a pcap capture\n"
           "                    (Linux usbmon link type; Wireshark and tshark decode it)\n"
           "      --scale=X     run on real time, X real milliseconds per emulated\n"
           "                    millisecond (1 to watch); without it the emulated clock\n"
           "                    is virtual and jumps over every wait\n"
           "      --usb=B       what moves USB transfers: sim (the simulated bus, default)\n"
           "                    or libusb (a real device; plug and unplug wait for it)\n"
           "      --device=D    with libusb, the real device a plug takes: by default one\n"
           "                    the installed driver registered for; VID:PID (hex) that\n"
           "                    one only; any (any but a hub, with a warning); testbed\n"
           "                    (simulated devices on umockdev's usbfs test bed); or usbip\n"
           "                    (simulated devices served over USB/IP into the running\n"
           "                    kernel's vhci_hcd; root, vhci-hcd loaded)\n"
           "      --controllers=N  host controllers on the simulated bus, 1 to 16 (default 1),\n"
           "                    each with its own completion thread; devices go to them in turn\n"
           "      --check       only read the scenario and report its errors\n"
           "      --print-default  print the built-in default scenario\n"
           "  -h, --help        this text and the scenario verbs\n"
           "      --version     the program's version\n"
           "      --app=PROGRAM run PROGRAM (built against the emulator library) with the\n"
           "                    device script beside it: plug, unplug, await-removal, fault,\n"
           "                    clear-faults, wait, registry; without one, plug loopback\n"
           "Options take their value as --opt=value or --opt value.\n\n"
           "Scenario verbs:\n";
    for (const zmxsim::Verb& v : zmxsim::verbs()) {
        out << "  " << v.usage << "\n";
    }
    out << "  thread NAME: STEP  (runs STEP on another application thread)\n"
           "A step may end with: expect ok|fail|result=TRUE|FALSE|error=NAME|count=N|data=HEX\n";
}

int fail(const std::string& message) {
    std::cerr << "zmxsim: " << message << "\n"
              << "Try 'zmxsim --help'.\n";
    return 2;
}

} // namespace

// A step's buffers are freed before its calls print, and the transcript
// names a printed number as an address only where it lies in memory the
// process maps. glibc gives a large block its own mapping, unmapped again
// at free, and moves that threshold as blocks come and go, so the same
// buffer could print as an address in one run and as a number in the next.
// Kept in the heap, which stays mapped, every buffer's address is known.
static void keepBuffersInTheHeap() {
    // the largest threshold glibc takes: 32 MiB in a 64-bit process, 512
    // KiB in a 32-bit one
    if (mallopt(M_MMAP_THRESHOLD, 32 << 20) == 0) {
        mallopt(M_MMAP_THRESHOLD, 512 << 10);
    }
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

int main(int argc, char** argv) {
    if (zmxsim::isAppRun(argc, argv)) {
        return zmxsim::runApp(argc, argv);
    }
    keepBuffersInTheHeap();
    zmxsim::RunOptions options;
    bool checkOnly = false;
    enum {
        kCapture = 256,
        kScale,
        kControllers,
        kCheck,
        kPrintDefault,
        kVersionOpt,
        kJson,
        kJunit,
        kHexdump,
        kUsb,
        kDevice
    };
    static const option longOptions[] = {
        {"verbose", no_argument, nullptr, 'v'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"capture", required_argument, nullptr, kCapture},
        {"scale", required_argument, nullptr, kScale},
        {"controllers", required_argument, nullptr, kControllers},
        {"check", no_argument, nullptr, kCheck},
        {"print-default", no_argument, nullptr, kPrintDefault},
        {"version", no_argument, nullptr, kVersionOpt},
        {"json", no_argument, nullptr, kJson},
        {"junit", required_argument, nullptr, kJunit},
        {"hexdump", no_argument, nullptr, kHexdump},
        {"usb", required_argument, nullptr, kUsb},
        {"device", required_argument, nullptr, kDevice},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0; // the messages below say more
    int c = 0;
    int at = 1;
    while ((c = getopt_long(argc, argv, ":vqh", longOptions, nullptr)) != -1) {
        std::string given = at < argc ? argv[at] : "";
        at = optind;
        switch (c) {
            case 'v':
                options.verbose = true;
                break;
            case 'q':
                options.quiet = true;
                break;
            case 'h':
                usage(std::cout);
                return 0;
            case kCapture:
            case kJunit:
                if (*optarg == '\0') {
                    return fail(std::string(c == kJunit ? "--junit" : "--capture") +
                                " takes a file name, not an empty value");
                }
                (c == kJunit ? options.junitPath : options.capturePath) = optarg;
                break;
            case kScale: {
                char* end = nullptr;
                errno = 0;
                double scale = std::strtod(optarg, &end);
                if (*optarg == '\0' || end == nullptr || *end != '\0' || errno != 0 ||
                    !std::isfinite(scale) || !sim::Clock::representable(scale)) {
                    return fail(std::string("--scale takes ") + sim::Clock::kScaleRange +
                                " (real ms per emulated ms), not '" + optarg + "'");
                }
                options.timeScale = scale;
                break;
            }
            case kControllers: {
                char* end = nullptr;
                errno = 0;
                unsigned long n = std::strtoul(optarg, &end, 10);
                if (!std::isdigit(static_cast<unsigned char>(*optarg)) || *end != '\0' ||
                    errno != 0 || n < 1 || n > 16) {
                    return fail(std::string("--controllers takes a number from 1 to 16, not '") +
                                optarg + "'");
                }
                options.hostControllers = static_cast<unsigned>(n);
                break;
            }
            case kUsb:
                options.usbBackend = optarg;
                if (options.usbBackend != "sim" && options.usbBackend != "libusb") {
                    return fail("--usb takes sim or libusb");
                }
                break;
            case kDevice: {
                sim::UsbDeviceChoice choice;
                std::string why;
                if (*optarg == '\0' || !sim::parseUsbDeviceChoice(optarg, choice, why)) {
                    return fail(std::string("--device takes ") + sim::kUsbDeviceChoices +
                                ", not '" + optarg + "'");
                }
                options.usbDevice = optarg;
                break;
            }
            case kCheck:
                checkOnly = true;
                break;
            case kPrintDefault:
                std::cout << kDefaultScenario;
                return 0;
            case kVersionOpt:
                std::cout << kVersion << "\n";
                return 0;
            case kJson:
                options.json = true;
                break;
            case kHexdump:
                options.hexdump = true;
                break;
            case ':':
                return fail("option " + given.substr(0, given.find('=')) + " needs a value (" +
                            given.substr(0, given.find('=')) + "=VALUE)");
            default:
                return fail("unknown option " + zmxsim::shown(given));
        }
    }
    if (argc - optind > 1) {
        return fail("one scenario at a time");
    }
    std::string backend =
        options.usbBackend.empty() ? sim::MachineOptions::defaultUsbBackend() : options.usbBackend;
    if (options.hostControllers > 1 && backend != "sim") {
        return fail("--controllers above 1 is for the simulated bus (--usb=sim)");
    }
    if (backend == "libusb" && options.usbDevice.empty()) {
        sim::UsbDeviceChoice choice;
        std::string why;
        std::string fromEnvironment = sim::MachineOptions::defaultUsbDevice();
        if (!sim::parseUsbDeviceChoice(fromEnvironment, choice, why)) {
            return fail(std::string("ZMX_USB_DEVICE takes ") + sim::kUsbDeviceChoices + ", not '" +
                        fromEnvironment + "'");
        }
    }
    std::string path = optind < argc ? argv[optind] : "";

    std::string name = "default scenario (built in)";
    std::string fileName = "default.zmx";
    std::string text = kDefaultScenario;
    std::string error;
    if (path == "-") {
        name = fileName = "(standard input)";
        if (!zmxsim::readScenarioStream(std::cin, fileName, text, error)) {
            std::cerr << error << "\n";
            return 2;
        }
    } else if (!path.empty()) {
        if (!zmxsim::readScenarioFile(path, text, error)) {
            std::cerr << error << "\n";
            return 2;
        }
        name = fileName = path;
    }

    // an output never overwrites an input, nor another output
    std::string refusal;
    if (!options.junitPath.empty()) {
        refusal = zmxsim::outputRefusal("--junit", options.junitPath, zmxsim::OutputKind::JUnit,
                                        path, "");
    }
    if (refusal.empty() && !options.capturePath.empty()) {
        refusal = zmxsim::outputRefusal("--capture", options.capturePath,
                                        zmxsim::OutputKind::Capture, path, options.junitPath);
    }
    if (!refusal.empty()) {
        return fail(refusal);
    }

    zmxsim::Scenario scenario;
    if (!zmxsim::parseScenario(fileName, text, scenario, error)) {
        std::cerr << error << "\n";
        return 2;
    }
    scenario.name = name;
    if (checkOnly) {
        std::cout << name << ": " << scenario.steps.size() << " steps, no errors\n";
        return 0;
    }
    // files the run writes must be writable before it starts
    for (const std::string& out : {options.capturePath, options.junitPath}) {
        if (!out.empty() && !std::ofstream(out, std::ios::binary | std::ios::trunc)) {
            std::cerr << out << ": cannot write: " << std::strerror(errno) << "\n";
            return 2;
        }
    }
    if (backend == "libusb") {
        // an interrupted run lets go of the real devices first
        zmxsim::releaseDevicesOnInterrupt();
    }
    options.progress = !options.json && !options.verbose && isatty(STDERR_FILENO) != 0 &&
                       scenario.steps.size() > 50;
    zmxsim::RunSummary summary = zmxsim::runScenario(scenario, options, std::cout);
    if (!zmxsim::flushed(std::cout)) {
        std::cerr << "zmxsim: standard output: cannot write: " << std::strerror(errno) << "\n";
        return 1;
    }
    return summary.ok() ? 0 : 1;
}
