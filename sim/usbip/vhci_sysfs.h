// vhci_hcd's sysfs files as the USB/IP test bed reads and writes them. Its
// "status" lists every port, one line each after a header:
//   hub port sta spd dev      sockfd local_busid
//   hs  0000 004 000 00000000 000000 0-0
// ("hs" the USB 2.0 root hub, "ss" the SuperSpeed one; port as "attach" and
// "detach" take it; sta 4 a free port, 5 not yet assigned, 6 in use, 7 in
// error). "attach" takes "PORT SOCKFD DEVID SPEED", "detach" takes "PORT".
// A device the kernel enumerates on a port of the USB 2.0 hub appears under
// that hub's bus folder (usbB) as B-N, N the hub's port (the port's place
// among the "hs" lines, from 1).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim::vhci {

constexpr int kPortFree = 4;

struct PortStatus {
    bool usb2 = false; // on the USB 2.0 root hub ("hs")
    int port = 0;      // as "attach" and "detach" take it
    int state = 0;     // kPortFree, or one in use
    int hubPort = 0;   // the root hub's port number (from 1)
};

// The ports a status file lists; lines that are not a port's are skipped.
std::vector<PortStatus> parseStatus(const std::string& text);
// A free port of the USB 2.0 root hub that is not in `taken`.
std::optional<PortStatus> freeUsb2Port(const std::vector<PortStatus>& ports,
                                       const std::set<int>& taken);
// The line "attach" takes.
std::string attachLine(int port, int socketFd, uint32_t devid, int speed);
// The bus number of the USB 2.0 root hub below the vhci_hcd folder `dir`
// (the usbB folder whose "speed" is 480); nullopt when there is none.
std::optional<int> usb2Bus(const std::string& dir);
// The folder of the device the kernel enumerates on `hubPort` of bus `bus`.
std::string deviceFolder(const std::string& dir, int bus, int hubPort);

} // namespace sim::vhci
