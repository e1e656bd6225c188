// The play of a scenario: the run loop over its steps, the application
// threads, the transcript and the checks of each step's expectations.
#include "tools/zmxsim/session.h"

#include "sim/clock/emulated_thread.h"
#include "sim/kernel/kernel.h"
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

Session::~Session() = default;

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

    transcript_->header(scenario.name, driverLibraryText(),
                        machineOptions.virtualTime ? 0 : machineOptions.timeScale);
    for (const Step& step : scenario.steps) {
        ++summary_.steps;
        if (!step.thread.empty()) {
            auto& worker = threads_[step.thread];
            if (!worker) {
                worker = std::make_unique<AppThread>(machine_->clock(), step.thread);
            }
            worker->post([this, &step] {
                double start = machine_->clock().nowMs();
                Outcome outcome = stage_->play(step);
                report(step, outcome, start);
            });
            continue;
        }
        // the one step without a handler: "join", the session's own
        if (step.rule->run == nullptr) {
            join(step);
            continue;
        }
        double start = machine_->clock().nowMs();
        Outcome outcome = stage_->play(step);
        report(step, outcome, start);
    }
    for (auto& [name, worker] : threads_) {
        worker->join();
    }
    threads_.clear();
    stage_->awaitRemovals();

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

void Session::report(const Step& step, const Outcome& outcome, double startMs) {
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
        spans_.push_back({r.startMs, r.endMs, r.where + " " + r.text});
    }
    transcript_->step(r);
    if (options_.verbose) {
        std::lock_guard<std::mutex> lock(outMutex_);
        printDetailsSince(lastCallSeq_, lastWireId_, step.thread.empty() ? "app" : step.thread);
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
    for (const auto& r : machine_->calls().snapshot()) {
        if (r.seq <= callSeq) {
            continue;
        }
        lastCallSeq_ = std::max(lastCallSeq_, r.seq);
        if (r.name == "EnterCriticalSection" || r.name == "LeaveCriticalSection") {
            continue;
        }
        details.push_back({r.timeMs, (r.thread == stepThread ? "0" : "2") + r.thread,
                           "call " + r.thread + ": " + r.name + "(" + r.args + ") = " + r.result});
    }
    for (const auto& w : machine_->usb().wire().snapshot()) {
        if (w.id <= wireId || !w.ended) {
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
        transfers.push_back(std::move(t));
    }
    uint64_t syntheticId = uint64_t(1) << 40;
    {
        std::lock_guard<std::mutex> lock(stage_->stateMutex);
        for (const Stage::Plugged& p : stage_->plugs) {
            auto requests = enumerationTransfers(p.bus, static_cast<uint8_t>(p.id), p.atMs,
                                                 p.deviceDescriptor, p.configuration, syntheticId);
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
            capture.comments.push_back({span.fromMs, span.toMs, span.text});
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
