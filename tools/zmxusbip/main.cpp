// zmxusbip: a simulated device model served over USB/IP, so that a Linux
// kernel's USB stack (vhci_hcd) enumerates it and usbfs, libusb and the
// libusb backend reach it as a real device.
//
//   zmxusbip [--profile NAME] [--fault PLAN]... --attach PORT [--vhci DIR] [--speed high|full]
//   zmxusbip [--profile NAME] [--fault PLAN]... --fd N
//
// --attach makes a socket pair and hands one end to vhci_hcd's sysfs
// "attach" on that port; --fd serves a socket already connected to a host.
// The run ends when the host lets go of the device (a write of the port to
// vhci_hcd's "detach", or the host closing the connection) or on SIGTERM or
// SIGINT, which pull the device out.
#include "sim/devices/profiles.h"
#include "sim/usbip/usbip_protocol.h"
#include "sim/usbip/usbip_server.h"
#include "tools/zmxusbip/fault_option.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage(const char* why) {
    if (why != nullptr) {
        std::fprintf(stderr, "zmxusbip: %s\n", why);
    }
    std::fprintf(stderr,
                 "usage: zmxusbip [--profile NAME] [--fault PLAN]... --attach PORT [--vhci DIR] "
                 "[--speed high|full]\n"
                 "       zmxusbip [--profile NAME] [--fault PLAN]... --fd N\n"
                 "  PLAN as zmxsim's fault step: \"endpoint=0x81 stall count=1\"\n"
                 "profiles:\n");
    for (const auto& p : sim::deviceProfiles()) {
        std::fprintf(stderr, "  %-14s %s\n", p.name, p.what);
    }
    return 2;
}

std::optional<int> smallNumber(const char* text) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 0x7FFFFFFF) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// Hands `fd` to vhci_hcd as the connection of a device on `port`.
bool attach(const std::string& vhci, int port, int fd, int speed, std::string& error) {
    std::string path = vhci + "/attach";
    int sysfs = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (sysfs < 0) {
        error = path + ": " + std::strerror(errno) + " (is the vhci-hcd module loaded?)";
        return false;
    }
    // devid: bus 1, device 2 as the host names it in its messages
    std::string line = std::to_string(port) + " " + std::to_string(fd) + " " +
                       std::to_string((1u << 16) | 2u) + " " + std::to_string(speed);
    ssize_t n = ::write(sysfs, line.data(), line.size());
    int saved = errno;
    ::close(sysfs);
    if (n != static_cast<ssize_t>(line.size())) {
        error = path + " \"" + line + "\": " + std::strerror(saved) +
                (saved == EBUSY ? " (the port is in use)" : "");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string profile = "loopback";
    std::vector<sim::FaultPlan> faults;
    std::optional<int> fd;
    std::optional<int> port;
    std::string vhci = "/sys/devices/platform/vhci_hcd.0";
    int speed = sim::usbip::kSpeedHigh;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            usage(nullptr);
            return 0;
        }
        const char* v = value();
        if (v == nullptr) {
            return usage(("option " + arg + " needs a value").c_str());
        }
        if (arg == "--profile") {
            profile = v;
        } else if (arg == "--fault") {
            std::string error;
            auto plan = zmxusbip::parseFaultOption(v, error);
            if (!plan) {
                return usage(("--fault \"" + std::string(v) + "\": " + error).c_str());
            }
            faults.push_back(*plan);
        } else if (arg == "--fd" || arg == "--attach") {
            auto n = smallNumber(v);
            if (!n) {
                return usage((arg + " " + v + " is not a number").c_str());
            }
            (arg == "--fd" ? fd : port) = *n;
        } else if (arg == "--vhci") {
            vhci = v;
        } else if (arg == "--speed") {
            std::string s = v;
            if (s != "high" && s != "full") {
                return usage("--speed is high or full");
            }
            speed = s == "high" ? sim::usbip::kSpeedHigh : sim::usbip::kSpeedFull;
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    if (fd.has_value() == port.has_value()) {
        return usage("give one of --attach PORT and --fd N");
    }
    const sim::DeviceProfile* p = sim::findDeviceProfile(profile);
    if (p == nullptr) {
        return usage(("no device profile \"" + profile + "\"").c_str());
    }
    std::shared_ptr<sim::SimDevice> device = p->make({});
    for (const auto& plan : faults) {
        device->addFault(plan);
    }

    // SIGTERM and SIGINT are taken by a thread of their own
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    int socketFd = 0;
    if (port) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            std::fprintf(stderr, "zmxusbip: socketpair: %s\n", std::strerror(errno));
            return 1;
        }
        std::string error;
        if (!attach(vhci, *port, pair[1], speed, error)) {
            std::fprintf(stderr, "zmxusbip: %s\n", error.c_str());
            return 1;
        }
        ::close(pair[1]); // the kernel holds its own reference
        socketFd = pair[0];
    } else {
        socketFd = *fd;
    }
    const auto& d = device->description().device;
    std::fprintf(stderr, "zmxusbip: serving %s (%04x:%04x)%s%s\n", p->name, d.idVendor, d.idProduct,
                 port ? " on vhci port " : "", port ? std::to_string(*port).c_str() : "");

    sim::UsbipServer server(device, socketFd);
    std::thread signalThread([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        if (sig != 0) {
            server.stop();
        }
    });
    std::string reason = server.run();
    // the signal thread waits for a signal that may never come
    pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();
    std::fprintf(stderr, "zmxusbip: %s after %llu transfers (%llu unlinked while pending)\n",
                 reason.empty() ? "device removed" : ("connection ended: " + reason).c_str(),
                 static_cast<unsigned long long>(server.submitted()),
                 static_cast<unsigned long long>(server.unlinked()));
    return reason.empty() ? 0 : 1;
}
