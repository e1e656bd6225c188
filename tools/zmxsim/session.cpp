// The play of a scenario: the run loop over its steps, the application
// threads, the transcript and the checks of each step's expectations.
#include "tools/zmxsim/session.h"

#include "sim/base/thread_name.h"
#include "sim/clock/emulated_thread.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/loader/loader.h"
#include "sim/observe/error_names.h"
#include "sim/usb/host.h"
#include "tools/zmxsim/transcript.h"
#include "tools/zmxsim/usb_capture.h"
#include "tools/zmxsim/verbs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iomanip>
#include <map>
#include <sstream>
#include <thread>

namespace zmxsim {

namespace {

// The step as written, without its thread prefix and expectations.
std::string stepText(const Step& step) {
    std::istringstream in(step.text);
    std::string word;
    std::string out;
    bool first = true;
    while (in >> word) {
        if (first && word == "thread") {
            in >> word; // the thread's name
            continue;
        }
        if (word == "expect") {
            break;
        }
        out += (out.empty() ? "" : " ") + word;
        first = false;
    }
    return out;
}

} // namespace

// One application thread that runs the steps given to it in order.
class AppThread {
  public:
    AppThread(sim::Clock& clock, std::string name) : name_(std::move(name)), changed_(clock) {
        thread_ = sim::EmulatedThread(clock, [this] { loop(); });
    }
    ~AppThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notifyAll();
        thread_.join();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(work));
        }
        changed_.notifyAll();
    }
    void join() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

  private:
    void loop() {
        sim::setThreadName(name_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            auto work = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            work();
            lock.lock();
            busy_ = false;
            changed_.notifyAll();
        }
    }

    std::string name_;
    std::mutex mutex_;
    sim::ClockCondition changed_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    sim::EmulatedThread thread_;
};

Session::Session(const RunOptions& options, std::ostream& out) : options_(options), out_(out) {}

Session::~Session() {
    stopWatchdog();
}

void Session::join(const Step& step) {
    StepRecord r;
    r.startMs = machine_->clock().nowMs();
    auto it = threads_.find(step.textOf("thread"));
    if (it != threads_.end()) {
        it->second->join();
    }
    r.endMs = machine_->clock().nowMs();
    r.where = step.where();
    r.line = step.line;
    r.text = stepText(step);
    transcript_->mark(r);
}

// The file that "ZELMORIX.DLL" resolves to and what it is: the PE image
// where this process runs the target's code, else the host's library.
std::string Session::driverLibraryText() const {
    std::string path = machine_->loader().pathOf(u"ZELMORIX.DLL");
    if (path.empty()) {
        return "ZELMORIX.DLL is not in " + machine_->loader().libraryPath();
    }
    std::string file = path.substr(path.find_last_of('/') + 1);
    return sim::isPeImageFile(path) ? file + " (PE32 image for 32-bit ARM, mapped by the loader)"
                                    : file + " (the host's shared object)";
}

RunSummary Session::run(const Scenario& scenario) {
    sim::MachineOptions machineOptions;
    if (!options_.usbBackend.empty()) {
        machineOptions.usbBackend = options_.usbBackend;
    }
    // real devices answer in real time; simulated ones follow the clock
    const bool realDevices = machineOptions.usbBackend != "sim";
    machineOptions.virtualTime = options_.timeScale == 0 && !realDevices;
    machineOptions.timeScale = options_.timeScale > 0 ? options_.timeScale : 1.0;
    machineOptions.libraryPath = options_.libraryPath;
    if (!options_.usbDevice.empty()) {
        machineOptions.usbDevice = options_.usbDevice;
    }
    machineOptions.hostControllers = options_.hostControllers;
    machine_ = std::make_unique<sim::Machine>(machineOptions);
    stage_ = std::make_unique<Stage>(*machine_);
    startEpochMs_ = std::chrono::duration<double, std::milli>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() -
                    machine_->clock().nowMs();
    sim::setThreadName("app");
    transcript_ = std::make_unique<Transcript>(options_, out_, scenario.steps.size());
    scenarioName_ = scenario.name;
    threadRanks_[""] = 0;
    for (const Step& step : scenario.steps) {
        threadRanks_.emplace(step.thread, 0);
    }
    uint64_t rank = 0;
    for (auto& [name, r] : threadRanks_) {
        r = rank++;
    }
    // the watchdog's thread ends the run, holding none of the machine's locks
    machine_->clock().setDeadlockHandler([this](const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(watchdogMutex_);
            deadlock_ = why;
        }
        watchdogWake_.notify_all();
        return true;
    });
    startWatchdog();

    transcript_->header(scenario.name, driverLibraryText(),
                        machineOptions.virtualTime ? 0 : machineOptions.timeScale);
    for (const Step& step : scenario.steps) {
        ++summary_.steps;
        if (!step.thread.empty()) {
            auto& worker = threads_[step.thread];
            if (!worker) {
                worker = std::make_unique<AppThread>(machine_->clock(), step.thread);
            }
            ++playing_;
            worker->post([this, &step] {
                double start = machine_->clock().nowMs();
                uint64_t startOrder = machine_->usb().wire().nextOrder();
                Outcome outcome = playing(step, start);
                --playing_;
                report(step, outcome, start, startOrder);
            });
            continue;
        }
        // the one step without a handler: "join", the session's own
        if (step.rule->run == nullptr) {
            double start = machine_->clock().nowMs();
            begin(step, start);
            join(step);
            end(step);
            continue;
        }
        double start = machine_->clock().nowMs();
        uint64_t startOrder = machine_->usb().wire().nextOrder();
        Outcome outcome = playing(step, start);
        report(step, outcome, start, startOrder);
    }
    for (auto& [name, worker] : threads_) {
        worker->join();
    }
    threads_.clear();
    stage_->awaitRemovals();
    stopWatchdog();

    writeCapture();
    machine_->shutdown();
    printDetailsSince(lastCallSeq_, lastWireId_);
    bool leaked = !machine_->live().allZero();
    transcript_->fact("live objects after shutdown", machine_->live().describe(), leaked);
    std::lock_guard<std::mutex> lock(outMutex_);
    summary_.failures += leaked ? 1 : 0;
    for (const auto& v : machine_->kernel().violations()) {
        transcript_->fact("kernel misuse", v, true);
        ++summary_.failures;
    }
    std::string junitError = transcript_->writeJUnit(scenario.name, machine_->clock().nowMs());
    if (!junitError.empty()) {
        transcript_->fact("junit", junitError, true);
        ++summary_.failures;
    }
    transcript_->summary(summary_, scenario.name, machine_->clock().nowMs());
    stage_.reset();
    machine_.reset();
    return summary_;
}

// A hang that the clock cannot see (scaled time, a thread that never
// waits) ends the run as a deadlock does once no step has ended for the
// watchdog's real seconds: ZMXSIM_WATCHDOG_SECONDS, 600 when not set, 0 for
// none. The same thread ends the run at a deadlock the clock reports.
void Session::startWatchdog() {
    double seconds = 600;
    if (const char* given = std::getenv("ZMXSIM_WATCHDOG_SECONDS")) {
        char* end = nullptr;
        double value = std::strtod(given, &end);
        if (end != given && *end == '\0' && value >= 0) {
            seconds = value;
        }
    }
    watchdog_ = std::thread([this, seconds] {
        auto period = std::chrono::duration<double>(seconds > 0 ? seconds : 3600);
        std::unique_lock<std::mutex> lock(watchdogMutex_);
        uint64_t seen = stepsEnded_.load();
        while (!watchdogStop_) {
            bool woken = watchdogWake_.wait_for(
                lock, period, [this] { return watchdogStop_ || !deadlock_.empty(); });
            if (!deadlock_.empty()) {
                std::string why = deadlock_;
                lock.unlock();
                endAfter(why);
            }
            if (woken) {
                return;
            }
            uint64_t now = stepsEnded_.load();
            if (seconds > 0 && now == seen) {
                lock.unlock();
                std::string who;
                {
                    std::lock_guard<std::mutex> playing(playingMutex_);
                    for (const auto& [step, startMs] : playingSteps_) {
                        who += (who.empty() ? "" : ", ") +
                               (step->thread.empty() ? std::string("app") : step->thread) +
                               " in step " + step->where() + " " + stepText(*step);
                    }
                }
                std::ostringstream why;
                why << "watchdog: no step ended in " << seconds << " s of real time"
                    << (who.empty() ? std::string() : "; playing: " + who);
                endAfter(why.str());
            }
            seen = now;
        }
    });
}

void Session::stopWatchdog() {
    if (!watchdog_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(watchdogMutex_);
        watchdogStop_ = true;
    }
    watchdogWake_.notify_all();
    watchdog_.join();
}

void Session::begin(const Step& step, double startMs) {
    sim::Clock::setActivity("step " + step.where() + " " + stepText(step));
    std::lock_guard<std::mutex> lock(playingMutex_);
    playingSteps_[&step] = startMs;
}

void Session::end(const Step& step) {
    sim::Clock::setActivity("");
    ++stepsEnded_;
    std::lock_guard<std::mutex> lock(playingMutex_);
    playingSteps_.erase(&step);
}

Outcome Session::playing(const Step& step, double startMs) {
    begin(step, startMs);
    Outcome outcome = stage_->play(step);
    // What the other threads do at the step's end time (a removal thread
    // the step started, a transfer's completion) is done before the step
    // reports: its calls are then printed under this step in every run, not
    // under this one or the next as the scheduler has it. Steps of several
    // threads that end together report the application's first, then by
    // thread name.
    machine_->clock().settle(threadRanks_.at(step.thread));
    end(step);
    return outcome;
}

// The run cannot go on (every emulated thread waits for another, or the
// watchdog's time ran out): each step still playing fails with the reason,
// the outputs get what the run has so far, and the process ends with
// kExitRunStopped. Runs on the watchdog's thread, not an emulated one.
void Session::endAfter(const std::string& why) {
    std::vector<std::pair<const Step*, double>> waiting;
    {
        std::lock_guard<std::mutex> lock(playingMutex_);
        waiting.assign(playingSteps_.begin(), playingSteps_.end());
    }
    std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
        return a.first->line != b.first->line ? a.first->line < b.first->line
                                              : a.first->thread < b.first->thread;
    });
    const std::string reason = why.rfind("sim: ", 0) == 0 ? why.substr(5) : why;
    for (const auto& [step, startMs] : waiting) {
        Outcome outcome;
        outcome.error = "the run stopped: " + reason;
        report(*step, outcome, startMs, machine_->usb().wire().nextOrder());
    }
    writeCapture();
    transcript_->fact("run stopped", why, true);
    {
        std::lock_guard<std::mutex> lock(outMutex_);
        ++summary_.failures;
        std::string junitError = transcript_->writeJUnit(scenarioName_, machine_->clock().nowMs());
        if (!junitError.empty()) {
            transcript_->fact("junit", junitError, true);
            ++summary_.failures;
        }
    }
    transcript_->summary(summary_, scenarioName_, machine_->clock().nowMs());
    out_.flush();
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(nullptr);
    std::_Exit(kExitRunStopped);
}

void Session::report(const Step& step, const Outcome& outcome, double startMs,
                     uint64_t startOrder) {
    StepRecord r;
    r.endMs = machine_->clock().nowMs();
    r.startMs = startMs;
    r.where = step.where();
    r.line = step.line;
    r.thread = step.thread;
    r.text = stepText(step);
    r.note = outcome.note;
    std::ostringstream text;
    if (!outcome.error.empty()) {
        text << "ERROR " << outcome.error;
    } else {
        r.hasResult = true;
        r.result = outcome.result;
        r.lastError = outcome.lastError;
        r.lastErrorName = sim::errorName(outcome.lastError);
        r.hasCount = outcome.hasCount;
        r.count = outcome.count;
        r.hasData = outcome.hasData;
        r.data = outcome.data;
        r.dataCompared = outcome.dataCompared;
        text << (outcome.result ? "TRUE" : "FALSE");
        if (outcome.hasCount) {
            text << " count=" << outcome.count;
        }
        if (outcome.hasData && !outcome.dataCompared && !outcome.data.empty()) {
            text << " data=" << hex(outcome.data);
        }
        text << ", last error " << outcome.lastError << " (" << r.lastErrorName << ")";
    }
    r.outcome = text.str();
    {
        std::lock_guard<std::mutex> lock(outMutex_);
        r.held = check(step, outcome, r.why);
        if (!options_.capturePath.empty()) {
            spans_.push_back({r.startMs, r.endMs, r.where + " " + r.text, startOrder,
                              machine_->usb().wire().nextOrder()});
        }
    }
    transcript_->step(r);
    std::lock_guard<std::mutex> lock(outMutex_);
    printDetailsSince(lastCallSeq_, lastWireId_, step.thread.empty() ? "app" : step.thread);
    dropWhatWasShown();
}

// A long run keeps of the call and wire logs only what a later step's
// output still needs: the calls not printed yet (with --verbose), the
// transfers in flight or not printed yet, and every transfer when a capture
// is written at the end.
void Session::dropWhatWasShown() {
    // a step still playing on another thread may read the transfers it made
    if (playing_ != 0) {
        return;
    }
    sim::CallLog& calls = machine_->calls();
    calls.dropThrough(options_.verbose ? lastCallSeq_ : calls.lastSeq());
    if (options_.capturePath.empty()) {
        sim::UsbWireLog& wire = machine_->usb().wire();
        wire.dropEndedThrough(options_.verbose ? lastWireId_ : wire.lastId());
    }
}

bool Session::check(const Step& step, const Outcome& outcome, std::string& why) {
    why = unmet(step, outcome);
    if (!why.empty()) {
        summary_.failures++;
        return false;
    }
    if (step.expect.any()) {
        summary_.expectationsMet++;
    }
    return true;
}

void Session::printDetailsSince(uint64_t callSeq, uint64_t wireId, const std::string& stepThread) {
    if (!options_.verbose || !machine_) {
        return;
    }
    // At one emulated time, threads that ran side by side record their calls
    // in the order the scheduler let them: the lines of one time go by
    // thread (the step's own first, then the transfers, then the other
    // threads by name), each thread's in the order it made them.
    struct Detail {
        double timeMs;
        std::string order;
        std::string text;
    };
    std::vector<Detail> details;
    for (const auto& r : machine_->calls().since(callSeq)) {
        lastCallSeq_ = std::max(lastCallSeq_, r.seq);
        if (r.name == "EnterCriticalSection" || r.name == "LeaveCriticalSection") {
            continue;
        }
        details.push_back({r.timeMs, (r.thread == stepThread ? "0" : "2") + r.thread,
                           "call " + r.thread + ": " + r.name + "(" + r.args + ") = " + r.result});
    }
    for (const auto& w : machine_->usb().wire().since(wireId)) {
        if (!w.ended) {
            continue;
        }
        lastWireId_ = std::max(lastWireId_, w.id);
        details.push_back({w.submittedMs, "1", "usb  " + sim::describe(w)});
    }
    std::stable_sort(details.begin(), details.end(), [](const Detail& a, const Detail& b) {
        return a.timeMs != b.timeMs ? a.timeMs < b.timeMs : a.order < b.order;
    });
    for (const auto& d : details) {
        transcript_->detail(d.timeMs, d.text);
    }
}

void Session::writeCapture() {
    if (options_.capturePath.empty()) {
        return;
    }
    // each host controller is a bus of its own, numbered from 1 as usbmon does
    std::map<sim::DeviceId, uint16_t> busOf;
    {
        std::lock_guard<std::mutex> lock(stage_->stateMutex);
        for (const Stage::Plugged& p : stage_->plugs) {
            busOf[p.id] = p.bus;
        }
    }
    std::vector<CapturedTransfer> transfers;
    for (const auto& w : machine_->usb().wire().snapshot()) {
        CapturedTransfer t;
        t.id = w.id;
        auto bus = busOf.find(w.device);
        t.bus = bus == busOf.end() ? 1 : bus->second;
        t.deviceAddress = static_cast<uint8_t>(w.device);
        t.endpoint = w.endpoint;
        t.control = w.kind == sim::UsbTransferKind::Control;
        std::copy(w.setup.begin(), w.setup.end(), t.setup);
        t.requestedLength = w.requestedLength;
        if (w.in) {
            t.inData = w.data;
        } else {
            t.outData = w.data;
        }
        t.submitMs = w.submittedMs;
        t.completeMs = w.completedMs;
        t.completed = w.ended && !w.cancelled;
        t.cancelled = w.cancelled;
        t.usbError = w.usbError;
        t.bytesMoved = w.bytes;
        t.submitOrder = w.submitOrder;
        t.endOrder = w.endOrder;
        transfers.push_back(std::move(t));
    }
    uint64_t syntheticId = uint64_t(1) << 40;
    {
        std::lock_guard<std::mutex> lock(stage_->stateMutex);
        for (const Stage::Plugged& p : stage_->plugs) {
            // on virtual time the enumeration takes no emulated time either
            auto requests = enumerationTransfers(
                p.bus, static_cast<uint8_t>(p.id), p.atMs, p.deviceDescriptor, p.configuration,
                syntheticId, p.enumerationOrder, machine_->clock().isVirtual() ? 0 : 0.001);
            syntheticId += requests.size();
            transfers.insert(transfers.end(), requests.begin(), requests.end());
        }
    }
    CaptureOptions capture;
    capture.startEpochMs = startEpochMs_;
    const std::string& path = options_.capturePath;
    capture.pcapng = path.size() >= 7 && path.compare(path.size() - 7, 7, ".pcapng") == 0;
    {
        std::lock_guard<std::mutex> lock(outMutex_);
        for (const StepSpan& span : spans_) {
            capture.comments.push_back(
                {span.fromMs, span.toMs, span.text, span.fromOrder, span.toOrder});
        }
    }
    size_t count = transfers.size();
    bool written = writeUsbCapture(options_.capturePath, std::move(transfers), capture);
    transcript_->fact("capture",
                      written
                          ? std::to_string(count) + " transfers written to " + options_.capturePath
                          : "cannot write " + options_.capturePath + ": " + std::strerror(errno),
                      !written);
    if (!written) {
        std::lock_guard<std::mutex> lock(outMutex_);
        ++summary_.failures;
    }
}

RunSummary runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out) {
    Session session(options, out);
    return session.run(scenario);
}

} // namespace zmxsim
