#include "sim/usbip/usbip_server.h"

#include "sim/devices/hosted_access.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

using Access = HostedDeviceAccess;

// The largest transfer a CMD_SUBMIT may announce; a longer one breaks the
// protocol (vhci_hcd never sends one: usbfs limits a URB to far less).
constexpr int32_t kMaxTransfer = 64 << 20;

// Set while this thread holds the server's lock, so that a model waking
// the server from inside its own handler does not take the lock again.
thread_local const UsbipServer* tLockHolder = nullptr;

struct HeldBy {
    explicit HeldBy(const UsbipServer* server) { tLockHolder = server; }
    ~HeldBy() { tLockHolder = nullptr; }
};

// The server's steady clock in the milliseconds the shared rule counts in.
double msOf(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point timeOf(double ms) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double, std::milli>(ms)));
}

} // namespace

UsbipServer::UsbipServer(std::shared_ptr<SimDevice> device, int socketFd)
    : device_(std::move(device)), fd_(socketFd) {}

UsbipServer::~UsbipServer() {
    stop();
    if (worker_.joinable()) {
        worker_.join();
    }
    ::close(fd_);
}

void UsbipServer::stop() {
    {
        // under the lock, so that the worker cannot miss it between its
        // look at the flag and its wait
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true);
    }
    // wakes the reader out of recv(); the host reads the end of the stream
    ::shutdown(fd_, SHUT_RDWR);
    changed_.notify_all();
}

bool UsbipServer::readExact(void* buffer, size_t bytes) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (bytes > 0) {
        ssize_t n = ::recv(fd_, p, bytes, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != ECONNRESET && errno != EPIPE && !stopping_.load()) {
            // not the end of a connection: no socket, or a broken one
            readError_ = std::string("recv: ") + std::strerror(errno);
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

bool UsbipServer::writeLocked(const void* buffer, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (bytes > 0 && !writeFailed_) {
        ssize_t n = ::send(fd_, p, bytes, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            writeFailed_ = true;
            break;
        }
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return !writeFailed_;
}

std::string UsbipServer::run() {
    Access::connect(*device_, [this] { onWake(); });
    worker_ = std::thread([this] { worker(); });
    std::string reason;
    while (!stopping_.load()) {
        usbip::HeaderBytes bytes;
        if (!readExact(bytes.data(), bytes.size())) {
            break;
        }
        usbip::Header header = usbip::decode(bytes);
        if (header.command == usbip::kCmdSubmit) {
            reason = submit(header);
        } else if (header.command == usbip::kCmdUnlink) {
            unlink(header);
        } else {
            reason = "unknown command " + std::to_string(header.command);
        }
        if (!reason.empty()) {
            break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (writeFailed_) {
            break;
        }
    }
    if (reason.empty()) {
        reason = readError_;
    }
    stop();
    worker_.join();
    Access::disconnect(*device_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& queue : pending_) {
        for (size_t i = 0; i < queue.second.size(); ++i) {
            Access::noteEnded(*device_);
        }
    }
    pending_.clear();
    return reason;
}

std::string UsbipServer::submit(const usbip::Header& h) {
    if (h.transferBufferLength < 0 || h.transferBufferLength > kMaxTransfer) {
        return "CMD_SUBMIT with a transfer length of " + std::to_string(h.transferBufferLength);
    }
    if (h.numberOfPackets > 0) {
        return "CMD_SUBMIT of an isochronous transfer (the device has no such endpoint)";
    }
    if (h.ep > 15 || h.direction > usbip::kDirIn) {
        return "CMD_SUBMIT to endpoint " + std::to_string(h.ep) + " direction " +
               std::to_string(h.direction);
    }
    auto length = static_cast<uint32_t>(h.transferBufferLength);
    std::vector<uint8_t> out;
    if (h.direction == usbip::kDirOut && length > 0) {
        out.resize(length);
        if (!readExact(out.data(), out.size())) {
            return "";
        }
    }
    submitted_.fetch_add(1);

    Urb urb;
    urb.seqnum = h.seqnum;
    urb.flags = h.transferFlags;
    DeviceTransfer& t = urb.hosted.transfer;
    uint8_t address = 0;
    if (h.ep == 0) {
        const auto& s = h.setup;
        t.kind = UsbTransferKind::Control;
        t.setup.bmRequestType = s[0];
        t.setup.bRequest = s[1];
        t.setup.wValue = static_cast<WORD>(s[2] | s[3] << 8);
        t.setup.wIndex = static_cast<WORD>(s[4] | s[5] << 8);
        t.setup.wLength = static_cast<WORD>(s[6] | s[7] << 8);
        t.in = (s[0] & 0x80) != 0;
        t.length = std::min<uint32_t>(t.setup.wLength, length);
        if (!t.in) {
            out.resize(std::min<size_t>(out.size(), t.length));
            t.out = std::move(out);
        }
    } else {
        address = static_cast<uint8_t>(h.ep | (h.direction == usbip::kDirIn ? 0x80 : 0));
        t.kind = UsbTransferKind::Bulk;
        t.endpoint = address;
        t.in = h.direction == usbip::kDirIn;
        t.length = length;
        t.out = std::move(out);
    }

    std::lock_guard<std::mutex> lock(mutex_);
    HeldBy held(this);
    if (address != 0 && !device_->hasEndpoint(address)) {
        // no such endpoint: no handshake comes back
        replyLocked(urb, -EPIPE, {}, 0);
        return "";
    }
    Access::noteIssued(*device_);
    pending_[address].push_back(std::move(urb));
    progressLocked();
    return "";
}

void UsbipServer::unlink(const usbip::Header& h) {
    std::lock_guard<std::mutex> lock(mutex_);
    HeldBy held(this);
    int status = 0; // already answered: RET_SUBMIT went out first
    for (auto& queue : pending_) {
        auto it = std::find_if(queue.second.begin(), queue.second.end(),
                               [&](const Urb& u) { return u.seqnum == h.unlinkSeqnum; });
        if (it != queue.second.end()) {
            queue.second.erase(it);
            Access::noteEnded(*device_);
            unlinked_.fetch_add(1);
            status = -ECONNRESET;
            break;
        }
    }
    usbip::Header reply;
    reply.command = usbip::kRetUnlink;
    reply.seqnum = h.seqnum;
    reply.status = status;
    usbip::HeaderBytes bytes = usbip::encode(reply);
    writeLocked(bytes.data(), bytes.size());
    // the next transfer of that endpoint may now go
    progressLocked();
}

void UsbipServer::progressLocked() {
    uint64_t wakes = 0;
    do {
        wakes = wakes_.load();
        Clock::time_point now = Clock::now();
        nextDeadline_.reset();
        for (auto& queue : pending_) {
            while (!queue.second.empty()) {
                Urb& urb = queue.second.front();
                if (!answerLocked(urb, now, wakes)) {
                    if (urb.hosted.wait == HostedTransfer::Wait::Delayed) {
                        Clock::time_point readyAt = timeOf(urb.hosted.readyAtMs);
                        if (!nextDeadline_ || readyAt < *nextDeadline_) {
                            nextDeadline_ = readyAt;
                        }
                    }
                    break;
                }
                queue.second.pop_front();
            }
        }
    } while (wakes != wakes_.load());
    ++progressRuns_; // the worker's deadline may have changed
    changed_.notify_all();
}

// One try at the device; true when the transfer was answered.
bool UsbipServer::answerLocked(Urb& urb, Clock::time_point now, uint64_t wakes) {
    std::optional<DeviceReply> reply = tryAnswer(*device_, urb.hosted, msOf(now), wakes);
    if (!reply) {
        return false;
    }
    // the transfer has ended at the device before its reply goes out, so
    // that a host that has read the reply never sees it still in flight
    Access::noteEnded(*device_);
    UrbOutcome o =
        linuxUrbOutcome(urb.hosted.transfer, *reply, (urb.flags & usbip::kShortNotOk) != 0);
    replyLocked(urb, o.status, reply->data, o.actual);
    return true;
}

void UsbipServer::replyLocked(const Urb& urb, int status, const std::vector<uint8_t>& in,
                              uint32_t actual) {
    usbip::Header reply;
    reply.command = usbip::kRetSubmit;
    reply.seqnum = urb.seqnum;
    reply.status = status;
    reply.actualLength = static_cast<int32_t>(actual);
    usbip::HeaderBytes bytes = usbip::encode(reply);
    if (writeLocked(bytes.data(), bytes.size()) && urb.hosted.transfer.in && actual > 0) {
        writeLocked(in.data(), actual);
    }
}

void UsbipServer::onWake() {
    if (tLockHolder == this) {
        // the model answered a transfer and woke others: the loop that
        // holds the lock sees the count change and tries again
        wakes_.fetch_add(1);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    wakes_.fetch_add(1);
    changed_.notify_all();
}

void UsbipServer::worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_.load()) {
        uint64_t seen = wakes_.load();
        uint64_t runs = progressRuns_;
        auto woken = [&] {
            return stopping_.load() || wakes_.load() != seen || progressRuns_ != runs;
        };
        if (nextDeadline_) {
            changed_.wait_until(lock, *nextDeadline_, woken);
        } else {
            changed_.wait(lock, woken);
        }
        if (stopping_.load()) {
            break;
        }
        HeldBy held(this);
        progressLocked();
    }
}

} // namespace sim
