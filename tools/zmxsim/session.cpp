// The play of a scenario: the run loop over its steps, the application
// threads, the transcript and the checks of each step's expectations.
#include "tools/zmxsim/session.h"

#include "sim/devices/loopback_device.h"
#include "sim/kernel/kernel.h"
#include "sim/loader/loader.h"
#include "sim/observe/error_names.h"
#include "sim/usb/host.h"
#include "tools/zmxsim/usb_capture.h"
#include "tools/zmxsim/verbs.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iomanip>
#include <sstream>
#include <thread>

namespace zmxsim {

std::string hex(const std::vector<uint8_t>& bytes, size_t limit) {
    std::ostringstream s;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        s << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << int(bytes[i]);
    }
    if (bytes.size() > limit) {
        s << " ... (" << std::dec << bytes.size() << " bytes)";
    }
    return s.str();
}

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

std::string msText(double ms) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(1) << ms;
    return s.str();
}

// One application thread that runs the steps given to it in order.
class AppThread {
  public:
    explicit AppThread(std::string name) : name_(std::move(name)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~AppThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(work));
        }
        changed_.notify_all();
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
            changed_.notify_all();
        }
    }

    std::string name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

Session::Session(const RunOptions& options, std::ostream& out) : options_(options), out_(out) {}

Session::~Session() = default;

uint64_t Session::number(const Step& step, const std::string& key, uint64_t fallback) const {
    auto it = step.options.find(key);
    return it == step.options.end() ? fallback : parseNumber(it->second).value_or(fallback);
}

HANDLE Session::currentHandle() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return handle;
}

Outcome Session::execute(const Step& step) {
    SetLastError(ERROR_SUCCESS);
    Outcome outcome;
    const Verb* verb = findVerb(step.verb);
    if (verb != nullptr && verb->run != nullptr) {
        outcome = verb->run(*this, step);
    } else {
        outcome.error = "step '" + step.verb + "' cannot run on thread " + step.thread;
    }
    noteDeviceResets();
    return outcome;
}

void Session::join(const Step& step) {
    auto it = threads_.find(step.words[0]);
    if (it == threads_.end()) {
        std::lock_guard<std::mutex> lock(outMutex_);
        out_ << step.where() << ": no thread named '" << step.words[0] << "' ran steps\n";
        ++summary_.failures;
        return;
    }
    it->second->join();
    std::lock_guard<std::mutex> lock(outMutex_);
    out_ << "[" << std::setw(9) << msText(machine_->clock().nowMs()) << " ms] " << std::setw(4)
         << step.line << "  " << step.text << "\n";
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
    machineOptions.timeScale = options_.timeScale;
    machineOptions.libraryPath = options_.libraryPath;
    if (!options_.usbBackend.empty()) {
        machineOptions.usbBackend = options_.usbBackend;
    }
    if (!options_.usbDevice.empty()) {
        machineOptions.usbDevice = options_.usbDevice;
    }
    machine_ = std::make_unique<sim::Machine>(machineOptions);
    sim::setThreadName("app");

    out_ << "zmxsim: " << scenario.name << ", " << scenario.steps.size() << " steps, time scale "
         << options_.timeScale << "\n";
    out_ << "driver: " << driverLibraryText() << "\n";
    for (const Step& step : scenario.steps) {
        ++summary_.steps;
        if (!step.thread.empty()) {
            auto& worker = threads_[step.thread];
            if (!worker) {
                worker = std::make_unique<AppThread>(step.thread);
            }
            worker->post([this, &step] {
                double start = machine_->clock().nowMs();
                Outcome outcome = execute(step);
                report(step, outcome, start);
            });
            continue;
        }
        if (step.verb == "join") {
            join(step);
            continue;
        }
        double start = machine_->clock().nowMs();
        Outcome outcome = execute(step);
        report(step, outcome, start);
    }
    for (auto& [name, worker] : threads_) {
        worker->join();
    }
    threads_.clear();
    for (auto& [name, removal] : removals) {
        removal.done.wait();
    }

    writeCapture();
    machine_->shutdown();
    printDetailsSince(lastCallSeq_, lastWireId_);
    std::string live = machine_->live().describe();
    std::vector<std::string> violations = machine_->kernel().violations();
    {
        std::lock_guard<std::mutex> lock(outMutex_);
        out_ << "live objects after shutdown: " << live << "\n";
        if (!machine_->live().allZero()) {
            ++summary_.failures;
        }
        for (const auto& v : violations) {
            out_ << "kernel misuse: " << v << "\n";
            ++summary_.failures;
        }
        out_ << summary_.steps << " steps, " << summary_.expectationsMet << " expectations met, "
             << summary_.failures << " failed\n";
    }
    machine_.reset();
    return summary_;
}

void Session::report(const Step& step, const Outcome& outcome, double startMs) {
    std::string why;
    bool held = check(step, outcome, why);
    std::lock_guard<std::mutex> lock(outMutex_);
    std::ostringstream line;
    line << "[" << std::setw(9) << msText(startMs) << " ms] " << std::setw(4) << step.line << "  ";
    if (!step.thread.empty()) {
        line << "(" << step.thread << ") ";
    }
    line << stepText(step);
    line << "  ->  ";
    if (!outcome.error.empty()) {
        line << "ERROR " << outcome.error;
    } else {
        line << (outcome.result ? "TRUE" : "FALSE");
        if (outcome.hasCount) {
            line << " count=" << outcome.count;
        }
        if (outcome.hasData && !outcome.data.empty()) {
            line << " data=" << hex(outcome.data);
        }
        line << ", last error " << outcome.lastError << " (" << sim::errorName(outcome.lastError)
             << ")";
    }
    // a note of several lines continues indented under the step
    std::string note = outcome.note;
    size_t newline = note.find('\n');
    if (!note.empty()) {
        line << "; " << note.substr(0, newline);
    }
    out_ << line.str() << "\n";
    while (newline != std::string::npos) {
        size_t next = note.find('\n', newline + 1);
        std::string more =
            note.substr(newline + 1, next == std::string::npos ? next : next - newline - 1);
        if (!more.empty()) {
            out_ << "                    " << more << "\n";
        }
        newline = next;
    }
    if (!held) {
        out_ << step.where() << ": expectation not met: " << why << "\n";
    }
    if (options_.verbose) {
        printDetailsSince(lastCallSeq_, lastWireId_);
    }
}

bool Session::check(const Step& step, const Outcome& outcome, std::string& why) {
    auto fail = [&](const std::string& text) {
        why = text;
        summary_.failures++;
        return false;
    };
    if (!outcome.error.empty()) {
        return fail(outcome.error);
    }
    if (!outcome.mismatch.empty()) {
        return fail(outcome.mismatch);
    }
    const Expectation& e = step.expect;
    if (!e.any()) {
        return true;
    }
    std::ostringstream wrong;
    if (e.result && *e.result != outcome.result) {
        wrong << "result " << (*e.result ? "TRUE" : "FALSE") << ", got "
              << (outcome.result ? "TRUE" : "FALSE") << "; ";
    }
    if (e.lastError && *e.lastError != outcome.lastError) {
        wrong << "last error " << sim::errorName(*e.lastError) << ", got "
              << sim::errorName(outcome.lastError) << "; ";
    }
    if (e.count && (!outcome.hasCount || *e.count != outcome.count)) {
        wrong << "count " << *e.count << ", got "
              << (outcome.hasCount ? std::to_string(outcome.count) : "none") << "; ";
    }
    if (e.data && (!outcome.hasData || *e.data != outcome.data)) {
        wrong << "data " << hex(*e.data) << ", got " << hex(outcome.data) << "; ";
    }
    std::string text = wrong.str();
    if (!text.empty()) {
        return fail("expected " + text.substr(0, text.size() - 2));
    }
    summary_.expectationsMet++;
    return true;
}

void Session::printDetailsSince(uint64_t callSeq, uint64_t wireId) {
    if (!options_.verbose || !machine_) {
        return;
    }
    struct Detail {
        double timeMs;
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
        details.push_back(
            {r.timeMs, "call " + r.thread + ": " + r.name + "(" + r.args + ") = " + r.result});
    }
    for (const auto& w : machine_->usb().wire().snapshot()) {
        if (w.id <= wireId || !w.ended) {
            continue;
        }
        lastWireId_ = std::max(lastWireId_, w.id);
        details.push_back({w.submittedMs, "usb  " + sim::describe(w)});
    }
    std::stable_sort(details.begin(), details.end(),
                     [](const Detail& a, const Detail& b) { return a.timeMs < b.timeMs; });
    for (const auto& d : details) {
        out_ << "      " << std::setw(9) << msText(d.timeMs) << " ms  " << d.text << "\n";
    }
}

std::shared_ptr<sim::SimDevice> Session::currentDevice(Outcome& outcome) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = devices.find(currentDeviceName);
    if (it == devices.end()) {
        outcome.error = "no device is plugged";
        return nullptr;
    }
    auto device = machine_->usb().device(it->second);
    if (!device) {
        outcome.error = "device " + currentDeviceName + " is no longer on the bus";
    }
    return device;
}

void Session::noteDeviceResets() {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = devices.find(currentDeviceName);
    if (it == devices.end()) {
        return;
    }
    auto loopback = machine_->usb().deviceAs<sim::LoopbackDevice>(it->second);
    if (!loopback) {
        return;
    }
    // the reset request empties the loopback FIFO: what was written before
    // it will not come back
    unsigned resets = loopback->resetRequests();
    if (resets != resetsSeen) {
        resetsSeen = resets;
        expectedIn.clear();
    }
}

void Session::writeCapture() {
    if (options_.capturePath.empty()) {
        return;
    }
    std::vector<CapturedTransfer> transfers;
    for (const auto& w : machine_->usb().wire().snapshot()) {
        CapturedTransfer t;
        t.id = w.id;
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
    size_t count = transfers.size();
    bool written = writeUsbCapture(options_.capturePath, std::move(transfers));
    std::lock_guard<std::mutex> lock(outMutex_);
    if (written) {
        out_ << "capture: " << count << " transfers written to " << options_.capturePath << "\n";
    } else {
        out_ << "capture: cannot write " << options_.capturePath << "\n";
        ++summary_.failures;
    }
}

RunSummary runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out) {
    Session session(options, out);
    return session.run(scenario);
}

} // namespace zmxsim
