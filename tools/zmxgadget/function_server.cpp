/*
 * Runs the model behind a mounted FunctionFS function: run() reads ep0 events and answers control
 * requests on the calling thread, while one thread per endpoint file moves bulk data. The threads
 * share enabled_, generation_, wakes_ and stopping_, changed under mutex_ and announced through
 * changed_. An endpoint thread takes the generation when its session starts and gives up its waits
 * once that number has moved on. wakes_ tells it that the model may now have an answer it refused
 * before. stop() ends both sides, through changed_ and through stopFd_.
 */
#include "tools/zmxgadget/function_server.h"

#include "tools/zmxgadget/aio.h"
#include "sim/devices/hosted_access.h"
#include "tools/zmxgadget/ep0_dispatch.h"
#include "tools/zmxgadget/in_answers.h"

#include <linux/usb/functionfs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace zmxgadget {

namespace {

using Access = sim::HostedDeviceAccess;

// The most an IN endpoint's answer carries; the host reads it in as many
// transfers as it takes.
constexpr uint32_t kInChunk = 64 * 1024;
// Reads queued on an OUT endpoint, one packet each: a high-speed frame
// carries at most 13 packets a microframe.
constexpr unsigned kOutWindow = 128;
// How often a thread blocked in the kernel looks for stop().
constexpr int kPollMs = 200;

const char* eventName(unsigned type) {
    switch (type) {
        case FUNCTIONFS_BIND:
            return "BIND";
        case FUNCTIONFS_UNBIND:
            return "UNBIND";
        case FUNCTIONFS_ENABLE:
            return "ENABLE";
        case FUNCTIONFS_DISABLE:
            return "DISABLE";
        case FUNCTIONFS_SETUP:
            return "SETUP";
        case FUNCTIONFS_SUSPEND:
            return "SUSPEND";
        case FUNCTIONFS_RESUME:
            return "RESUME";
        default:
            return "unknown event";
    }
}

// One read takes the whole count and resets it, so the second one fails and ends the loop. This
// needs a nonblocking eventfd; on a blocking one the second read would hang.
void drain(int eventFd) {
    uint64_t count = 0;
    while (::read(eventFd, &count, sizeof count) == sizeof count) {
    }
}

// ep0 while a setup packet waits for its answer.
class Ep0File : public Ep0Port {
  public:
    Ep0File(int ep0, int eventFd, int stopFd, const std::atomic<bool>& stopping)
        : ep0_(ep0), eventFd_(eventFd), stopFd_(stopFd), stopping_(stopping) {}

    // A length of 0 still performs a read, which completes the status stage. Otherwise the data is
    // cut to the bytes that came.
    bool receive(std::vector<uint8_t>& data, size_t length) override {
        data.assign(length, 0);
        uint8_t none = 0;
        ssize_t n = ::read(ep0_, length > 0 ? data.data() : &none, length);
        if (n < 0) {
            return false; // EIDRM: the host sent a new setup packet meanwhile
        }
        data.resize(static_cast<size_t>(n));
        return true;
    }
    // Empty data is still written, as a write of zero bytes with a valid pointer. A short write
    // counts as failure.
    bool send(const std::vector<uint8_t>& data) override {
        uint8_t none = 0;
        ssize_t n = ::write(ep0_, data.empty() ? &none : data.data(), data.size());
        return n == static_cast<ssize_t>(data.size());
    }
    void stall(bool in) override {
        // the wrong direction stalls the request (EL2HLT comes back)
        uint8_t byte = 0;
        if (in) {
            (void)!::read(ep0_, &byte, 1);
        } else {
            (void)!::write(ep0_, &byte, 1);
        }
    }
    // Waits on stopFd_ alone, so the timeout is the delay and stop() cuts it short. Fractions are
    // dropped: 2.7 ms waits 2.
    bool delay(double ms) override {
        pollfd stop{stopFd_, POLLIN, 0};
        ::poll(&stop, 1, static_cast<int>(ms));
        return !stopping_.load();
    }
    void withhold() override {
        // the eventfd was drained before the setup packet was read: what
        // it counts now came after it
        pollfd fds[2] = {{eventFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // Neither descriptor is read here, so the event that ended the wait is still there for
        // run() to take.
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
    }

  private:
    int ep0_;
    int eventFd_;
    int stopFd_;
    const std::atomic<bool>& stopping_;
};

} // namespace

FunctionServer::FunctionServer(std::shared_ptr<sim::SimDevice> device, int ep0, int eventFd,
                               std::vector<EndpointFile> endpoints, bool verbose)
    : device_(std::move(device)), ep0_(ep0), eventFd_(eventFd),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), endpoints_(std::move(endpoints)),
      verbose_(verbose) {}

// After run() the thread list is already empty; the join matters only when threads are left over.
FunctionServer::~FunctionServer() {
    stop();
    for (auto& t : threads_) {
        t.join();
    }
    ::close(stopFd_);
}

void FunctionServer::note(const std::string& what) {
    if (verbose_) {
        std::fprintf(stderr, "zmxgadget: %s\n", what.c_str());
    }
}

void FunctionServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex: otherwise a thread that had just tested stopping_ and was about to
        // sleep could miss the notification.
        stopping_.store(true);
    }
    // Nothing reads stopFd_ back, so it stays readable and later polls on it return at once as
    // well.
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    changed_.notify_all();
}

void FunctionServer::onWake() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count rather than a flag, so that several threads can each compare it with the value they
    // saw.
    ++wakes_;
    changed_.notify_all();
}

void FunctionServer::setEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
    // Raised on enable and on disable. A thread that began in generation 1 sees 3 after a disable
    // and a new enable, and knows its session is over although enabled_ is true again.
    ++generation_;
    changed_.notify_all();
}

bool FunctionServer::waitEnabled(uint64_t& generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopping_.load() || enabled_; });
    // Read under the same lock as enabled_, so the number belongs to the session just found
    // enabled.
    generation = generation_;
    return !stopping_.load();
}

// True only for a wake within the same session. A wake that came after wakesSeen was read ends the
// wait at once: seen 5, now 6.
bool FunctionServer::waitWake(uint64_t wakesSeen, uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(
        lock, [&] { return stopping_.load() || wakes_ != wakesSeen || generation_ != generation; });
    return !stopping_.load() && generation_ == generation;
}

// True when the full time passed in the same session, false when stop() or a session change cut it
// short. 1.5 ms becomes 1500 microseconds.
bool FunctionServer::sleepFor(double ms, uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::microseconds(static_cast<int64_t>(ms * 1000.0));
    changed_.wait_until(lock, until, [&] { return stopping_.load() || generation_ != generation; });
    return !stopping_.load() && generation_ == generation;
}

void FunctionServer::waitNewGeneration(uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopping_.load() || generation_ != generation; });
}

// Blocks until stop() or a failure of ep0, and returns the reason, which is empty after a plain
// stop. The wake callback is connected before the threads start, so they can rely on it from their
// first wait.
std::string FunctionServer::run() {
    Access::connect(*device_, [this] { onWake(); });
    for (const EndpointFile& e : endpoints_) {
        // Bit 7 of the address is the direction: 0x81 is IN, 0x02 is OUT.
        if ((e.address & 0x80) != 0) {
            threads_.emplace_back([this, e] { inLoop(e); });
        } else {
            threads_.emplace_back([this, e] { outLoop(e); });
        }
    }
    Ep0File port(ep0_, eventFd_, stopFd_, stopping_);
    std::string reason;
    while (!stopping_.load()) {
        // stopFd_ is watched too, so that stop() from another thread ends a wait that has no
        // timeout.
        pollfd fds[2] = {{ep0_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            reason = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if (stopping_.load()) {
            break;
        }
        // the events queued so far signalled the eventfd: a wait for the
        // next one (withhold) counts only those after this read
        drain(eventFd_);
        usb_functionfs_event event{};
        ssize_t n = ::read(ep0_, &event, sizeof event);
        if (n < 0) {
            if (errno == EIDRM || errno == EINTR || errno == EAGAIN) {
                continue; // a setup packet the host replaced before its answer
            }
            reason = std::string("ep0: ") + std::strerror(errno);
            break;
        }
        if (n != sizeof event) {
            continue;
        }
        switch (event.type) {
            case FUNCTIONFS_ENABLE:
                // the host has configured the device: a new bus session
                Access::connect(*device_, [this] { onWake(); });
                // Comes after the connect, so the endpoint threads start on the model's new
                // session and not on the old one.
                setEnabled(true);
                note("ENABLE: the host configured the device");
                break;
            case FUNCTIONFS_DISABLE:
            case FUNCTIONFS_UNBIND:
                // The new generation makes the endpoint threads drop what they are waiting for.
                setEnabled(false);
                note(std::string(eventName(event.type)));
                break;
            case FUNCTIONFS_SETUP: {
                setups_.fetch_add(1);
                uint64_t before = device_->faultsApplied();
                // Runs on this thread, so the next event is not read until the request is
                // answered, withheld or given up.
                Ep0Outcome outcome = dispatchSetup(*device_, event.u.setup, port);
                // Ordinary requests go unnoted; a line appears only when the fault counter moved
                // or the model's stall came after the data.
                if (device_->faultsApplied() != before || outcome == Ep0Outcome::StallAfterData) {
                    char line[96];
                    std::snprintf(line, sizeof line, "setup %02x %02x: %s",
                                  event.u.setup.bRequestType, event.u.setup.bRequest,
                                  outcome == Ep0Outcome::Stalled    ? "stalled"
                                  : outcome == Ep0Outcome::Withheld ? "withheld"
                                  : outcome == Ep0Outcome::StallAfterData
                                      ? "stalled by the model after its data was taken"
                                      : "answered with a plan");
                    note(line);
                }
                break;
            }
            default:
                note(eventName(event.type));
                break;
        }
    }
    // Also reached after an error on ep0, when the endpoint threads still wait; without it the
    // joins would not return.
    stop();
    for (auto& t : threads_) {
        t.join();
    }
    // Keeps the destructor from joining the same threads again.
    threads_.clear();
    // Only after the joins, since the endpoint threads use the model until they end.
    Access::disconnect(*device_);
    return reason;
}

void FunctionServer::halt(const EndpointFile& endpoint) {
    // a read of an IN endpoint file halts the endpoint (EBADMSG comes back)
    uint8_t byte = 0;
    ssize_t n = ::read(endpoint.fd, &byte, 1);
    char line[80];
    std::snprintf(line, sizeof line, "endpoint %02x halted%s", endpoint.address,
                  n < 0 && errno == EBADMSG ? "" : " (the controller refused)");
    note(line);
}

// Sends one answer at a time: ask the model, wait for a wake while it has nothing, then queue the
// write and wait for its completion before asking again.
void FunctionServer::inLoop(EndpointFile endpoint) {
    AioContext aio(1);
    if (!aio.ok()) {
        std::fprintf(stderr, "zmxgadget: io_setup: %s\n", std::strerror(errno));
        return;
    }
    InAnswers answers(*device_, endpoint.address, kInChunk);
    uint64_t generation = 0;
    while (waitEnabled(generation)) {
        InStep step;
        while (!stopping_.load()) {
            uint64_t wakes = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Taken before next(): a wake that arrives during the call then differs from this
                // number, and waitWake() returns at once instead of sleeping through it.
                wakes = wakes_;
            }
            step = answers.next();
            if (step.kind != InStep::Kind::NotYet || !waitWake(wakes, generation)) {
                break;
            }
        }
        if (step.kind == InStep::Kind::NotYet) {
            answers.abandon(); // a new session, or the end
            continue;
        }
        if (step.kind == InStep::Kind::Halt) {
            halt(endpoint);
            continue;
        }
        if (step.kind == InStep::Kind::Silence) {
            char line[96];
            std::snprintf(line, sizeof line,
                          "endpoint %02x answers no more until the host configures the device",
                          endpoint.address);
            note(line);
            // A disable also ends this wait, but waitEnabled() then holds the thread until the
            // next enable.
            waitNewGeneration(generation);
            continue;
        }
        // If the session ends during the delay, the answer is dropped and not sent into the next
        // one.
        if (step.delayMs > 0 && !sleepFor(step.delayMs, generation)) {
            continue;
        }
        iocb cb{};
        AioContext::prepare(cb, endpoint.fd, false, step.data.data(), step.data.size());
        if (aio.submit(cb) != 0) {
            continue; // disabled meanwhile: the answer goes with the session
        }
        io_event event{};
        int n = 0;
        // 0 means that 200 ms passed without a completion, which gives the loop its chance to see
        // stop(). The control block and the data live in this pass, so after a cancel it goes on
        // waiting and does not return at once.
        while ((n = aio.wait(&event, 1, kPollMs)) == 0 || n == -EINTR) {
            if (stopping_.load()) {
                aio.cancel(cb);
            }
        }
    }
}

// Offers the same bytes until the model takes them, sleeping until its next wake after each NAK.
// False means that the session ended or the server stops, and the bytes are dropped.
bool FunctionServer::deliver(const EndpointFile& endpoint, std::vector<uint8_t> packet,
                             uint64_t generation) {
    sim::DeviceTransfer t;
    t.kind = sim::UsbTransferKind::Bulk;
    t.endpoint = endpoint.address;
    t.in = false;
    t.length = static_cast<uint32_t>(packet.size());
    t.out = std::move(packet);
    while (!stopping_.load()) {
        uint64_t wakes = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Read before the model is asked, for the same reason as in inLoop().
            wakes = wakes_;
        }
        sim::DeviceReply reply = Access::answer(*device_, t, nullptr);
        // A reply other than a NAK ends the delivery, one with a usbError included.
        if (!reply.nak) {
            return true;
        }
        if (!waitWake(wakes, generation)) {
            return false;
        }
    }
    return false;
}

// Keeps a ring of one-packet reads queued. Slots are queued at tail and handed to the model from
// head, so the bytes keep their order even when completions are seen out of order.
void FunctionServer::outLoop(EndpointFile endpoint) {
    struct Slot {
        iocb cb{};
        std::vector<uint8_t> buffer;
        bool queued = false;
        bool done = false;
        int64_t result = 0;
    };
    // Never resized afterwards: the kernel holds the addresses of the control blocks and buffers
    // while reads are queued.
    std::vector<Slot> slots(kOutWindow);
    AioContext aio(kOutWindow); // after the slots: cancelled before they go
    if (!aio.ok()) {
        std::fprintf(stderr, "zmxgadget: io_setup: %s\n", std::strerror(errno));
        return;
    }
    size_t head = 0; // the oldest read queued
    size_t tail = 0; // the next slot to queue
    std::vector<io_event> events(kOutWindow);
    uint64_t generation = 0;
    while (waitEnabled(generation)) {
        // one packet a read, of the speed the host enumerated
        usb_endpoint_descriptor desc{};
        // Used when the descriptor can't be read or gives size 0.
        size_t packet = 512;
        if (::ioctl(endpoint.fd, FUNCTIONFS_ENDPOINT_DESC, &desc) == 0 &&
            (le16toh(desc.wMaxPacketSize) & 0x7FF) != 0) {
            // The low 11 bits are the packet size; the bits above them do not belong to it.
            packet = le16toh(desc.wMaxPacketSize) & 0x7FF;
        }
        // every free slot queued again, in one call
        std::vector<iocb*> batch;
        // Ends at the first slot still queued, or after 128 when the ring is empty. With tail at 0
        // and slots 0 to 2 handed on, it collects these three and stops at 3.
        for (size_t i = tail; !slots[i].queued && batch.size() < kOutWindow;
             i = (i + 1) % kOutWindow) {
            Slot& s = slots[i];
            // The slot is free here, so a reallocation can't pull the buffer from under a read.
            s.buffer.resize(packet);
            AioContext::prepare(s.cb, endpoint.fd, true, s.buffer.data(), packet);
            // Must follow prepare(), which sets the block's address; the completion then names its
            // slot by index.
            s.cb.aio_data = i;
            batch.push_back(&s.cb);
        }
        int queued = batch.empty() ? 0 : aio.submit(batch.data(), static_cast<int>(batch.size()));
        // Only the reads the kernel accepted are marked, counted from the first. The rest stay
        // free for the next pass, and a negative result marks none.
        for (int i = 0; i < queued; ++i) {
            slots[tail].queued = true;
            slots[tail].done = false;
            tail = (tail + 1) % kOutWindow;
        }
        if (!slots[head].queued) {
            // not enabled after all: wait for the next session
            waitNewGeneration(generation);
            continue;
        }
        // The timeout brings the thread back to waitEnabled() even on a quiet endpoint, so that
        // stop() is seen.
        int n = aio.wait(events.data(), static_cast<int>(events.size()), kPollMs);
        for (int i = 0; i < n; ++i) {
            const io_event& e = events[static_cast<size_t>(i)];
            if (e.data < kOutWindow) {
                // Completions are only marked here; handing on waits until the slot is at the
                // head.
                slots[e.data].done = true;
                slots[e.data].result = e.res;
            }
        }
        // the packets go to the model in the order they came, those of one
        // host transfer (full packets up to a short one) together
        std::vector<uint8_t> bytes;
        // Stops at the first read still pending, although later ones may be done.
        while (slots[head].queued && slots[head].done) {
            Slot& s = slots[head];
            s.queued = false;
            head = (head + 1) % kOutWindow;
            // A failed or empty read adds no bytes but still frees its slot.
            if (s.result > 0) {
                bytes.insert(bytes.end(), s.buffer.begin(),
                             s.buffer.begin() + static_cast<std::ptrdiff_t>(s.result));
            }
            // With packets of 512, results of 512, 512 and 100 are delivered as 1124 bytes. An
            // empty packet after two full ones delivers 1024.
            if (s.result < static_cast<int64_t>(packet) && !bytes.empty()) {
                deliver(endpoint, std::move(bytes), generation);
                // A moved-from vector has no promised content; clearing makes it empty for the
                // next transfer.
                bytes.clear();
            }
        }
        // Full packets without a short one are not held back, because the host may have ended its
        // transfer there. A long transfer can thus reach the model in several parts.
        if (!bytes.empty()) {
            deliver(endpoint, std::move(bytes), generation);
        }
    }
    for (Slot& s : slots) {
        // A read marked done has already completed, so only the others are cancelled.
        if (s.queued && !s.done) {
            aio.cancel(s.cb);
        }
    }
}

} // namespace zmxgadget
