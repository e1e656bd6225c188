#include "tools/zmxsim/runner.h"

#include "platform/platform.h"
#include "sim/devmgr/device_manager.h"
#include "sim/observe/error_names.h"
#include "sim/kernel/kernel.h"
#include "sim/devices/loopback_device.h"
#include "sim/machine.h"
#include "sim/registry/registry.h"
#include "sim/kernel/text.h"
#include "sim/usb/host.h"
#include "stream/vendor_ioctl.h"
#include "tools/zmxsim/usb_capture.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace zmxsim {

namespace {

const char16_t* const kDriverLibrary = u"ZELMORIX.DLL";
const char16_t* const kDeviceName = u"ZMX1:";

// What a step did, as the transcript shows it and expectations test it.
struct Outcome {
    bool result = false;
    DWORD lastError = ERROR_SUCCESS;
    bool hasCount = false;
    uint64_t count = 0;
    bool hasData = false;
    std::vector<uint8_t> data;
    std::string note;     // extra facts for the reader
    std::string error;    // the runner could not carry the step out
    std::string mismatch; // a check of the step itself failed (compare=written)
};

std::string hex(const std::vector<uint8_t>& bytes, size_t limit = 16) {
    std::ostringstream s;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        s << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << int(bytes[i]);
    }
    if (bytes.size() > limit) {
        s << " ... (" << std::dec << bytes.size() << " bytes)";
    }
    return s.str();
}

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

class Runner {
  public:
    Runner(const RunOptions& options, std::ostream& out) : options_(options), out_(out) {}

    RunSummary run(const Scenario& scenario);

  private:
    Outcome execute(const Step& step);
    void report(const Step& step, const Outcome& outcome, double startMs);
    void printDetailsSince(uint64_t callSeq, uint64_t wireId);
    bool check(const Step& step, const Outcome& outcome, std::string& why) const;

    Outcome install(const Step& step, bool install);
    Outcome registryStep(const Step& step);
    Outcome plug(const Step& step);
    Outcome unplug(const Step& step);
    Outcome awaitRemoval(const Step& step);
    Outcome open(const Step& step);
    Outcome close(const Step& step);
    Outcome vendorIn(const Step& step);
    Outcome vendorOut(const Step& step);
    Outcome ioctl(const Step& step);
    Outcome write(const Step& step);
    Outcome read(const Step& step);
    Outcome fault(const Step& step);

    uint64_t number(const Step& step, const std::string& key, uint64_t fallback) const {
        auto it = step.options.find(key);
        return it == step.options.end() ? fallback : parseNumber(it->second).value_or(fallback);
    }
    std::shared_ptr<sim::SimDevice> currentDevice(Outcome& outcome);
    HANDLE currentHandle() {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return handle_;
    }
    void noteDeviceResets();
    void writeCapture();

    const RunOptions& options_;
    std::ostream& out_;
    std::mutex outMutex_;
    std::unique_ptr<sim::Machine> machine_;
    RunSummary summary_;

    // state shared by the application threads of the scenario
    std::mutex stateMutex_;
    std::map<std::string, sim::DeviceId> devices_;
    std::string currentDeviceName_;
    struct Removal {
        std::shared_future<void> done;
        double startMs = 0;
    };
    std::map<std::string, Removal> removals_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::deque<uint8_t> expectedIn_; // bytes written and not yet read back
    unsigned resetsSeen_ = 0;
    std::map<std::string, std::unique_ptr<AppThread>> threads_;
    uint64_t lastCallSeq_ = 0;
    uint64_t lastWireId_ = 0;
};

RunSummary Runner::run(const Scenario& scenario) {
    sim::MachineOptions machineOptions;
    machineOptions.timeScale = options_.timeScale;
    machineOptions.libraryPath = options_.libraryPath;
    machine_ = std::make_unique<sim::Machine>(machineOptions);
    sim::setThreadName("app");

    out_ << "zmxsim: " << scenario.name << ", " << scenario.steps.size() << " steps, time scale "
         << options_.timeScale << "\n";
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
            auto it = threads_.find(step.words[0]);
            if (it == threads_.end()) {
                std::lock_guard<std::mutex> lock(outMutex_);
                out_ << step.where() << ": no thread named '" << step.words[0] << "' ran steps\n";
                ++summary_.failures;
                continue;
            }
            it->second->join();
            std::lock_guard<std::mutex> lock(outMutex_);
            out_ << "[" << std::setw(9) << msText(machine_->clock().nowMs()) << " ms] "
                 << std::setw(4) << step.line << "  " << step.text << "\n";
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
    for (auto& [name, removal] : removals_) {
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

void Runner::report(const Step& step, const Outcome& outcome, double startMs) {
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

bool Runner::check(const Step& step, const Outcome& outcome, std::string& why) const {
    auto fail = [&](const std::string& text) {
        why = text;
        const_cast<Runner*>(this)->summary_.failures++;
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
    const_cast<Runner*>(this)->summary_.expectationsMet++;
    return true;
}

void Runner::printDetailsSince(uint64_t callSeq, uint64_t wireId) {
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

Outcome Runner::execute(const Step& step) {
    SetLastError(ERROR_SUCCESS);
    Outcome outcome;
    const std::string& v = step.verb;
    if (v == "install" || v == "uninstall") {
        outcome = install(step, v == "install");
    } else if (v == "registry") {
        outcome = registryStep(step);
    } else if (v == "plug") {
        outcome = plug(step);
    } else if (v == "unplug") {
        outcome = unplug(step);
    } else if (v == "await-removal") {
        outcome = awaitRemoval(step);
    } else if (v == "open") {
        outcome = open(step);
    } else if (v == "close") {
        outcome = close(step);
    } else if (v == "vendor-in") {
        outcome = vendorIn(step);
    } else if (v == "vendor-out") {
        outcome = vendorOut(step);
    } else if (v == "ioctl") {
        outcome = ioctl(step);
    } else if (v == "write") {
        outcome = write(step);
    } else if (v == "read") {
        outcome = read(step);
    } else if (v == "fault") {
        outcome = fault(step);
    } else if (v == "clear-faults") {
        if (auto device = currentDevice(outcome)) {
            device->clearFaults();
            outcome.result = true;
        }
    } else if (v == "fail-call") {
        unsigned nth = static_cast<unsigned>(number(step, "nth", 1));
        machine_->faults().failNth(step.words[0], nth);
        outcome.result = true;
        outcome.note = "call " + std::to_string(nth) + " from now of " + step.words[0] + " fails";
    } else if (v == "wait") {
        machine_->clock().sleepMs(static_cast<double>(*parseNumber(step.words[0])));
        outcome.result = true;
    } else {
        outcome.error = "step '" + v + "' cannot run on thread " + step.thread;
    }
    noteDeviceResets();
    return outcome;
}

Outcome Runner::install(const Step& step, bool doInstall) {
    Outcome o;
    std::u16string dll = kDriverLibrary;
    if (step.has("dll")) {
        dll = sim::toUtf16(step.options.at("dll"));
    }
    o.result =
        doInstall ? machine_->usb().installDriver(dll) : machine_->usb().uninstallDriver(dll);
    o.lastError = GetLastError();
    std::ostringstream note;
    note << machine_->usb().clientDriverIds().size() << " client id(s), "
         << machine_->usb().clientSettings().size() << " settings registered";
    o.note = note.str();
    return o;
}

Outcome Runner::registryStep(const Step& step) {
    Outcome o;
    std::u16string key = sim::toUtf16(step.options.at("key"));
    if (step.hasWord("set")) {
        if (!step.has("name") || (step.has("dword") == step.has("sz"))) {
            o.error = "registry set needs name= and one of dword= or sz=";
            return o;
        }
        std::u16string name = sim::toUtf16(step.options.at("name"));
        if (step.has("dword")) {
            machine_->registry().setDword(key, name, static_cast<DWORD>(number(step, "dword", 0)));
        } else {
            machine_->registry().setString(key, name, sim::toUtf16(step.options.at("sz")));
        }
        o.result = true;
        return o;
    }
    o.result = machine_->registry().keyExists(key);
    std::string dump = machine_->registry().dump(key);
    while (!dump.empty() && dump.back() == '\n') {
        dump.pop_back();
    }
    o.note = o.result ? "\n" + dump : "no such key";
    return o;
}

std::shared_ptr<sim::SimDevice> Runner::currentDevice(Outcome& outcome) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = devices_.find(currentDeviceName_);
    if (it == devices_.end()) {
        outcome.error = "no device is plugged";
        return nullptr;
    }
    auto device = machine_->usb().device(it->second);
    if (!device) {
        outcome.error = "device " + currentDeviceName_ + " is no longer on the bus";
    }
    return device;
}

void Runner::noteDeviceResets() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = devices_.find(currentDeviceName_);
    if (it == devices_.end()) {
        return;
    }
    auto loopback = machine_->usb().deviceAs<sim::LoopbackDevice>(it->second);
    if (!loopback) {
        return;
    }
    // the reset request empties the loopback FIFO: what was written before
    // it will not come back
    unsigned resets = loopback->resetRequests();
    if (resets != resetsSeen_) {
        resetsSeen_ = resets;
        expectedIn_.clear();
    }
}

Outcome Runner::plug(const Step& step) {
    Outcome o;
    sim::LoopbackOptions device;
    if (step.hasWord("loopback-1a42")) {
        device.productId = sim::LoopbackDevice::kOtherProductId;
    } else if (step.hasWord("foreign")) {
        device.vendorId = 0x1234;
        device.productId = 0x5678;
    } else if (step.hasWord("no-bulk")) {
        device.bulkEndpoints = false;
    }
    device.vendorId = static_cast<WORD>(number(step, "vid", device.vendorId));
    device.productId = static_cast<WORD>(number(step, "pid", device.productId));
    std::string name = step.has("as") ? step.options.at("as") : "dev1";

    size_t linesBefore = machine_->calls().debugLines().size();
    sim::PlugResult plugged = machine_->usb().plug(std::make_shared<sim::LoopbackDevice>(device));
    o.lastError = GetLastError();
    if (plugged.id == 0) {
        o.error = "the device could not be put on the bus";
        return o;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        devices_[name] = plugged.id;
        currentDeviceName_ = name;
        resetsSeen_ = 0;
        expectedIn_.clear();
    }
    o.result = plugged.accepted;
    std::ostringstream note;
    note << "VID 0x" << std::hex << std::uppercase << device.vendorId << " PID 0x"
         << device.productId << std::dec << ", "
         << (plugged.accepted  ? "bound"
             : plugged.matched ? "refused by the driver"
                               : "no driver");
    auto lines = machine_->calls().debugLines();
    for (size_t i = linesBefore; i < lines.size(); ++i) {
        std::string text = lines[i];
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        note << "\ndebug line: " << text;
    }
    for (const auto& d : machine_->deviceManager().activeDevices()) {
        note << "\nstream device " << sim::toUtf8(d.name) << ", active key "
             << sim::toUtf8(d.activeKeyPath);
    }
    o.note = note.str();
    return o;
}

Outcome Runner::unplug(const Step& step) {
    Outcome o;
    std::string name = step.has("device") ? step.options.at("device") : currentDeviceName_;
    sim::DeviceId id = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto it = devices_.find(name);
        if (it == devices_.end()) {
            o.error = "no device named '" + name + "' is plugged";
            return o;
        }
        id = it->second;
    }
    double start = machine_->clock().nowMs();
    std::shared_future<void> done = machine_->usb().unplugAsync(id);
    if (step.hasWord("async")) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        removals_[name] = Removal{done, start};
        o.result = true;
        o.note = "removal started; the driver's notification runs on the host's thread";
        return o;
    }
    done.wait();
    o.result = true;
    o.note = "removal took " + msText(machine_->clock().nowMs() - start) + " ms";
    return o;
}

Outcome Runner::awaitRemoval(const Step& step) {
    Outcome o;
    std::string name = step.has("device") ? step.options.at("device") : currentDeviceName_;
    Removal removal;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto it = removals_.find(name);
        if (it == removals_.end()) {
            o.error = "no removal of '" + name + "' was started with 'unplug async'";
            return o;
        }
        removal = it->second;
        removals_.erase(it);
    }
    removal.done.wait();
    o.result = true;
    o.note = "removal took " + msText(machine_->clock().nowMs() - removal.startMs) +
             " ms from the unplug";
    return o;
}

Outcome Runner::open(const Step& step) {
    Outcome o;
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    if (step.hasWord("read")) {
        access = GENERIC_READ;
    } else if (step.hasWord("write")) {
        access = GENERIC_WRITE;
    } else if (step.hasWord("none")) {
        access = 0;
    }
    std::u16string name = step.has("name") ? sim::toUtf16(step.options.at("name")) : kDeviceName;
    HANDLE h = CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    o.lastError = GetLastError();
    o.result = h != INVALID_HANDLE_VALUE;
    if (o.result) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        handle_ = h;
    }
    return o;
}

Outcome Runner::close(const Step& step) {
    Outcome o;
    HANDLE h;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
    }
    if (h == INVALID_HANDLE_VALUE) {
        o.error = "no handle is open";
        return o;
    }
    o.result = CloseHandle(h) != FALSE;
    o.lastError = GetLastError();
    return o;
}

static void fillHeader(BYTE* header, uint64_t request, uint64_t value, uint64_t index) {
    header[0] = static_cast<BYTE>(request);
    header[1] = static_cast<BYTE>(value);
    header[2] = static_cast<BYTE>(value >> 8);
    header[3] = static_cast<BYTE>(index);
    header[4] = static_cast<BYTE>(index >> 8);
}

Outcome Runner::vendorIn(const Step& step) {
    Outcome o;
    BYTE header[VENDOR_REQUEST_HEADER_SIZE];
    fillHeader(header, number(step, "request", 0), number(step, "value", 0),
               number(step, "index", 0));
    std::vector<uint8_t> buffer(number(step, "length", 0));
    DWORD returned = 0;
    HANDLE h = currentHandle();
    o.result = DeviceIoControl(h, IOCTL_VENDOR_REQUEST_IN, header, sizeof header,
                               buffer.empty() ? nullptr : buffer.data(),
                               static_cast<DWORD>(buffer.size()), &returned, nullptr) != FALSE;
    o.lastError = GetLastError();
    o.hasCount = true;
    o.count = returned;
    o.hasData = true;
    o.data.assign(buffer.begin(), buffer.begin() + std::min<size_t>(returned, buffer.size()));
    return o;
}

Outcome Runner::vendorOut(const Step& step) {
    Outcome o;
    std::vector<uint8_t> input(VENDOR_REQUEST_HEADER_SIZE);
    fillHeader(input.data(), number(step, "request", 0), number(step, "value", 0),
               number(step, "index", 0));
    if (step.hasData) {
        input.insert(input.end(), step.data.begin(), step.data.end());
    } else {
        input.resize(input.size() + number(step, "length", 0));
    }
    BYTE countByte = 0xFF;
    DWORD returned = 0;
    HANDLE h = currentHandle();
    o.result =
        DeviceIoControl(h, IOCTL_VENDOR_REQUEST_OUT, input.data(), static_cast<DWORD>(input.size()),
                        &countByte, 1, &returned, nullptr) != FALSE;
    o.lastError = GetLastError();
    // the count byte: the data bytes the request sent
    o.hasCount = returned == 1;
    o.count = countByte;
    return o;
}

Outcome Runner::ioctl(const Step& step) {
    Outcome o;
    std::vector<uint8_t> input;
    if (step.has("in")) {
        input = *parseHexBytes(step.options.at("in"));
    } else {
        input.resize(number(step, "inlen", 0));
    }
    std::vector<uint8_t> output(number(step, "outlen", 0));
    DWORD returned = 0;
    HANDLE h = currentHandle();
    o.result =
        DeviceIoControl(h, static_cast<DWORD>(number(step, "code", 0)),
                        input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                        output.empty() ? nullptr : output.data(), static_cast<DWORD>(output.size()),
                        &returned, nullptr) != FALSE;
    o.lastError = GetLastError();
    o.hasCount = true;
    o.count = returned;
    o.hasData = true;
    o.data.assign(output.begin(), output.begin() + std::min<size_t>(returned, output.size()));
    return o;
}

Outcome Runner::write(const Step& step) {
    Outcome o;
    std::vector<uint8_t> bytes = step.data;
    if (step.has("generate")) {
        std::mt19937 random(static_cast<uint32_t>(number(step, "seed", 1)));
        bytes.resize(number(step, "generate", 0));
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
    }
    HANDLE h = currentHandle();
    DWORD written = 0;
    o.result = WriteFile(h, bytes.empty() ? nullptr : bytes.data(),
                         static_cast<DWORD>(bytes.size()), &written, nullptr) != FALSE;
    o.lastError = GetLastError();
    o.hasCount = true;
    o.count = written;
    std::lock_guard<std::mutex> lock(stateMutex_);
    expectedIn_.insert(expectedIn_.end(), bytes.begin(),
                       bytes.begin() + std::min<size_t>(written, bytes.size()));
    return o;
}

Outcome Runner::read(const Step& step) {
    Outcome o;
    std::vector<uint8_t> buffer(number(step, "length", 0));
    HANDLE h = currentHandle();
    DWORD got = 0;
    o.result = ReadFile(h, buffer.empty() ? nullptr : buffer.data(),
                        static_cast<DWORD>(buffer.size()), &got, nullptr) != FALSE;
    o.lastError = GetLastError();
    o.hasCount = true;
    o.count = got;
    o.hasData = true;
    o.data.assign(buffer.begin(), buffer.begin() + std::min<size_t>(got, buffer.size()));
    if (step.has("compare")) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        size_t n = std::min(o.data.size(), expectedIn_.size());
        std::vector<uint8_t> expected(expectedIn_.begin(), expectedIn_.begin() + n);
        expectedIn_.erase(expectedIn_.begin(), expectedIn_.begin() + n);
        if (n < o.data.size()) {
            o.mismatch = "read " + std::to_string(o.data.size()) + " bytes but only " +
                         std::to_string(n) + " were written";
        } else if (expected != o.data) {
            size_t at = 0;
            while (expected[at] == o.data[at]) {
                ++at;
            }
            o.mismatch = "byte " + std::to_string(at) + " differs from what was written";
        } else {
            o.note = std::to_string(n) + " bytes equal to what was written";
        }
        o.hasData = false; // the comparison says it; no need to print them
    }
    return o;
}

Outcome Runner::fault(const Step& step) {
    Outcome o;
    auto device = currentDevice(o);
    if (!device) {
        return o;
    }
    int endpoint = sim::FaultPlan::kWholeDevice;
    if (step.has("endpoint")) {
        const std::string& ep = step.options.at("endpoint");
        endpoint = ep == "device"    ? sim::FaultPlan::kWholeDevice
                   : ep == "default" ? 0
                                     : static_cast<int>(*parseNumber(ep));
    }
    sim::FaultPlan plan;
    if (step.hasWord("stall")) {
        plan = sim::FaultPlan::stall(endpoint);
    } else if (step.hasWord("not-responding")) {
        plan = sim::FaultPlan::notResponding(endpoint);
    } else if (step.hasWord("never")) {
        plan = sim::FaultPlan::neverAnswer(endpoint);
    } else if (step.has("short")) {
        plan =
            sim::FaultPlan::shortAnswer(static_cast<uint32_t>(number(step, "short", 0)), endpoint);
    } else if (step.has("late")) {
        plan = sim::FaultPlan::lateAnswer(static_cast<double>(number(step, "late", 0)), endpoint);
    } else {
        plan = sim::FaultPlan::completeWithError(static_cast<uint32_t>(number(step, "error", 0)),
                                                 endpoint);
    }
    if (step.hasWord("always")) {
        plan.forever();
    } else {
        plan.times(static_cast<unsigned>(number(step, "count", 1)));
    }
    plan.after(static_cast<unsigned>(number(step, "after", 0)));
    device->addFault(plan);
    o.result = true;
    return o;
}

void Runner::writeCapture() {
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

} // namespace

RunSummary runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& out) {
    Runner runner(options, out);
    return runner.run(scenario);
}

} // namespace zmxsim
