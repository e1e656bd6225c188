#include "sim/usbip/vhci_sysfs.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim::vhci {

std::vector<PortStatus> parseStatus(const std::string& text) {
    std::vector<PortStatus> ports;
    std::istringstream lines(text);
    std::string line;
    int usb2Ports = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string hub;
        std::string port;
        std::string state;
        if (!(words >> hub >> port >> state) || (hub != "hs" && hub != "ss")) {
            continue; // the header, or not a port's line
        }
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        if (end == port.c_str() || *end != '\0' || p < 0) {
            continue;
        }
        long s = std::strtol(state.c_str(), &end, 10);
        if (end == state.c_str() || *end != '\0') {
            continue;
        }
        PortStatus status;
        status.usb2 = hub == "hs";
        status.port = static_cast<int>(p);
        status.state = static_cast<int>(s);
        status.hubPort = status.usb2 ? ++usb2Ports : 0;
        ports.push_back(status);
    }
    return ports;
}

std::optional<PortStatus> freeUsb2Port(const std::vector<PortStatus>& ports,
                                       const std::set<int>& taken) {
    for (const PortStatus& p : ports) {
        if (p.usb2 && p.state == kPortFree && taken.count(p.port) == 0) {
            return p;
        }
    }
    return std::nullopt;
}

std::string attachLine(int port, int socketFd, uint32_t devid, int speed) {
    return std::to_string(port) + " " + std::to_string(socketFd) + " " + std::to_string(devid) +
           " " + std::to_string(speed);
}

std::optional<int> usb2Bus(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return std::nullopt;
    }
    std::optional<int> bus;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= 3 || name.compare(0, 3, "usb") != 0) {
            continue;
        }
        char* end = nullptr;
        long n = std::strtol(name.c_str() + 3, &end, 10);
        if (*end != '\0' || n <= 0) {
            continue;
        }
        std::ifstream speed(dir + "/" + name + "/speed");
        std::string value;
        if (speed >> value && value == "480") {
            bus = static_cast<int>(n);
            break;
        }
    }
    closedir(d);
    return bus;
}

std::string deviceFolder(const std::string& dir, int bus, int hubPort) {
    return dir + "/usb" + std::to_string(bus) + "/" + std::to_string(bus) + "-" +
           std::to_string(hubPort);
}

} // namespace sim::vhci
