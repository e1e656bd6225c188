// A USB/IP server: one simulated device model served on a connected stream
// socket, the way vhci_hcd reaches a remote device once it is attached (its
// sysfs "attach" takes the socket's other end). Every CMD_SUBMIT is one
// transfer as the host issued it: standard requests are answered by the
// model's own standard handling (descriptors, SET_CONFIGURATION, GET_STATUS,
// CLEAR_FEATURE(ENDPOINT_HALT)), vendor and class requests by its control
// handler, bulk transfers by its bulk endpoints, each after the model's
// fault plans have had their say. A transfer the device NAKs, answers late
// or never stays pending, in order per endpoint, until it is answered or the
// host unlinks it. Closing the connection, from either side, is the
// device's removal.
#pragma once

#include "sim/devices/hosted_transfer.h"
#include "sim/devices/sim_device.h"
#include "sim/usbip/usbip_protocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class UsbipServer {
  public:
    // Takes over `socketFd`, a connected stream socket.
    UsbipServer(std::shared_ptr<SimDevice> device, int socketFd);
    ~UsbipServer();
    UsbipServer(const UsbipServer&) = delete;
    UsbipServer& operator=(const UsbipServer&) = delete;

    // Serves until the peer closes the connection, a message breaks the
    // protocol, the socket fails, or stop() is called. Returns the reason it
    // ended ("" when the peer closed the connection or stop() was called).
    std::string run();
    // Ends the connection from the device's side (from any thread): the
    // host sees the device removed.
    void stop();

    // Transfers submitted, and unlinked while pending.
    uint64_t submitted() const { return submitted_.load(); }
    uint64_t unlinked() const { return unlinked_.load(); }

  private:
    using Clock = std::chrono::steady_clock;

    struct Urb {
        uint32_t seqnum = 0;
        uint32_t flags = 0;
        HostedTransfer hosted;
    };

    bool readExact(void* buffer, size_t bytes);
    bool writeLocked(const void* buffer, size_t bytes);
    std::string submit(const usbip::Header& header);
    void unlink(const usbip::Header& header);
    void progressLocked();
    bool answerLocked(Urb& urb, Clock::time_point now, uint64_t wakes);
    void replyLocked(const Urb& urb, int status, const std::vector<uint8_t>& in, uint32_t actual);
    void worker();
    void onWake();

    std::shared_ptr<SimDevice> device_;
    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint8_t, std::deque<Urb>> pending_;    // by endpoint address, 0: control
    std::optional<Clock::time_point> nextDeadline_; // of the earliest late answer
    uint64_t progressRuns_ = 0;
    std::atomic<uint64_t> wakes_{0};
    std::atomic<bool> stopping_{false};
    bool writeFailed_ = false;
    std::string readError_; // the reader's own, set before run() returns
    std::atomic<uint64_t> submitted_{0};
    std::atomic<uint64_t> unlinked_{0};
    std::thread worker_;
};

} // namespace sim
