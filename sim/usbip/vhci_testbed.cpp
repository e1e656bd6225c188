#include "sim/usbip/vhci_testbed.h"

#include "sim/usbip/usbip_protocol.h"
#include "sim/usbip/usbip_server.h"
#include "sim/usbip/vhci_sysfs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace sim {

namespace {

using namespace std::chrono_literals;
using RealClock = std::chrono::steady_clock;

constexpr auto kEnumerationBound = 10s;
constexpr auto kRemovalBound = 5s;
constexpr auto kPoll = 5ms;

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text, std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    int saved = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        error = path + " \"" + text + "\": " + std::strerror(saved);
        return false;
    }
    return true;
}

// Polls `ready` until it holds or `bound` has passed.
template <typename Ready> bool waitUntil(std::chrono::milliseconds bound, Ready ready) {
    auto end = RealClock::now() + bound;
    while (!ready()) {
        if (RealClock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

// The speed the kernel is told: high speed for a model with high-speed
// packets (more than 64 bytes on an endpoint), full speed otherwise.
int speedOf(const DeviceDescription& d) {
    for (const auto& itf : d.interfaces) {
        for (const auto& ep : itf.endpoints) {
            if (ep.wMaxPacketSize > 64) {
                return usbip::kSpeedHigh;
            }
        }
    }
    return usbip::kSpeedFull;
}

} // namespace

struct VhciTestbed::Attached {
    std::shared_ptr<SimDevice> device;
    int port = 0;
    std::string folder; // of the kernel's device
    std::unique_ptr<UsbipServer> server;
    std::thread thread; // runs the server
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false; // the server's run has returned

    void start() {
        thread = std::thread([this] {
            std::string reason = server->run();
            if (!reason.empty()) {
                std::fprintf(stderr, "usbip test bed: vhci port %d: connection ended: %s\n", port,
                             reason.c_str());
            }
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            changed.notify_all();
        });
    }
    bool hasEnded() {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
    // Waits for the server to end; after `bound` the device's side closes
    // the connection itself.
    void finish(std::chrono::milliseconds bound) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!changed.wait_for(lock, bound, [&] { return ended; })) {
                server->stop();
            }
        }
        thread.join();
    }
};

std::unique_ptr<VhciTestbed> VhciTestbed::create(const std::string& dir, std::string& error,
                                                 SysfsWrite write) {
    std::string attach = dir + "/attach";
    if (::access(attach.c_str(), F_OK) != 0) {
        error = attach + " is missing: load the vhci-hcd module (modprobe vhci-hcd)";
        return nullptr;
    }
    if (::access(attach.c_str(), W_OK) != 0) {
        error = attach + " cannot be written: the USB/IP test bed needs root";
        return nullptr;
    }
    std::optional<int> bus = vhci::usb2Bus(dir);
    if (!bus) {
        error = dir + " has no USB 2.0 root hub (no usbN folder with a speed of 480)";
        return nullptr;
    }
    if (!write) {
        write = &writeFile;
    }
    return std::unique_ptr<VhciTestbed>(new VhciTestbed(dir, *bus, std::move(write)));
}

VhciTestbed::VhciTestbed(std::string dir, int bus, SysfsWrite write)
    : dir_(std::move(dir)), bus_(bus), write_(std::move(write)) {}

VhciTestbed::~VhciTestbed() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& a : attached_) {
        detachLocked(*a);
    }
    attached_.clear();
}

bool VhciTestbed::present(std::shared_ptr<SimDevice> device, int& bus, int& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<int> taken;
    for (const auto& a : attached_) {
        taken.insert(a->port);
    }
    // a port just detached is free once the kernel has reset it and let go
    // of its device
    std::optional<vhci::PortStatus> port;
    bool free = waitUntil(kRemovalBound, [&] {
        auto ports = vhci::parseStatus(readFile(dir_ + "/status").value_or(""));
        std::set<int> skipped = taken;
        while ((port = vhci::freeUsb2Port(ports, skipped))) {
            if (::access(vhci::deviceFolder(dir_, bus_, port->hubPort).c_str(), F_OK) != 0) {
                return true;
            }
            skipped.insert(port->port);
        }
        return false;
    });
    if (!free) {
        std::fprintf(stderr,
                     "usbip test bed: %s/status: no free port on the USB 2.0 hub whose last "
                     "device the kernel has let go of\n",
                     dir_.c_str());
        return false;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::fprintf(stderr, "usbip test bed: socketpair: %s\n", std::strerror(errno));
        return false;
    }
    // the model's fault plans are for the transfers the driver issues: the
    // kernel's enumeration (descriptors, SET_CONFIGURATION) goes without
    // them, as the simulated bus and the usbfs test bed present a device
    std::vector<FaultPlan> plans = device->pendingFaults();
    device->clearFaults();
    auto restorePlans = [&] {
        for (const FaultPlan& plan : plans) {
            device->addFault(plan);
        }
    };
    auto a = std::make_unique<Attached>();
    a->device = device;
    a->port = port->port;
    a->folder = vhci::deviceFolder(dir_, bus_, port->hubPort);
    a->server = std::make_unique<UsbipServer>(device, pair[0]);
    a->start();
    // devid names the device in the kernel's messages only
    auto devid = static_cast<uint32_t>(bus_) << 16 | static_cast<uint32_t>(port->hubPort);
    std::string error;
    bool attached =
        write_(dir_ + "/attach",
               vhci::attachLine(port->port, pair[1], devid, speedOf(device->description())), error);
    ::close(pair[1]); // the kernel holds its own reference
    if (!attached) {
        std::fprintf(stderr, "usbip test bed: %s\n", error.c_str());
        a->finish(0ms);
        restorePlans();
        return false;
    }
    std::string devnum;
    bool enumerated = waitUntil(kEnumerationBound, [&] {
        std::string config = readFile(a->folder + "/bConfigurationValue").value_or("");
        devnum = readFile(a->folder + "/devnum").value_or("");
        return a->hasEnded() || (!devnum.empty() && config.find_first_of("0123456789") == 0);
    });
    if (!enumerated || a->hasEnded()) {
        std::fprintf(stderr, "usbip test bed: the device on vhci port %d was %s\n", a->port,
                     a->hasEnded() ? "let go of by the kernel" : "not enumerated within 10 s");
        detachLocked(*a);
        restorePlans();
        return false;
    }
    restorePlans();
    bus = bus_;
    address = std::atoi(devnum.c_str());
    attached_.push_back(std::move(a));
    return true;
}

void VhciTestbed::remove(const std::shared_ptr<SimDevice>& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = attached_.begin(); it != attached_.end(); ++it) {
        if ((*it)->device == device) {
            detachLocked(**it);
            attached_.erase(it);
            return;
        }
    }
}

void VhciTestbed::detachLocked(Attached& a) {
    std::string error;
    // refused when the kernel has already let go of the port
    write_(dir_ + "/detach", std::to_string(a.port), error);
    a.finish(kRemovalBound);
    if (!waitUntil(kRemovalBound, [&] { return ::access(a.folder.c_str(), F_OK) != 0; })) {
        std::fprintf(stderr, "usbip test bed: %s is still there 5 s after the detach\n",
                     a.folder.c_str());
    }
}

bool VhciTestbed::presents(int bus, int address) const {
    return bus == bus_ && address > 1;
}

} // namespace sim
