#include "tests/support/application_thread.h"

#include "sim/base/thread_name.h"
#include "sim/machine.h"
#include "sim/observe/call_log.h"
#include "stream/vendor_ioctl.h"

namespace zmxtest {

const std::set<DWORD> kCleanRemovalFailures = {ERROR_INVALID_HANDLE, ERROR_DEVICE_NOT_CONNECTED,
                                               ERROR_GEN_FAILURE, ERROR_TIMEOUT};

ApplicationThread::ApplicationThread(HANDLE handle, DWORD closeOnError)
    : handle_(handle), closeOnError_(closeOnError), clock_(sim::Machine::current().clock()),
      thread_(clock_, [this] { run(); }) {}

ApplicationThread::~ApplicationThread() {
    stop();
}

void ApplicationThread::stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::vector<ApplicationCall> ApplicationThread::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void ApplicationThread::closeOnce() {
    if (!closed_) {
        closeResult_ = CloseHandle(handle_);
        closed_ = true;
    }
}

void ApplicationThread::record(const char* op, BOOL ok) {
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({op, ok, error, rounds_.load()});
    }
    if (!ok && closeOnError_ != ERROR_SUCCESS && error == closeOnError_) {
        closeOnce();
    }
}

void ApplicationThread::run() {
    sim::setThreadName("app");
    while (!stop_) {
        BYTE out[3] = {1, 2, 3};
        BYTE in[3] = {};
        DWORD count = 0;
        record("WriteFile", WriteFile(handle_, out, sizeof out, &count, nullptr));
        record("ReadFile", ReadFile(handle_, in, sizeof in, &count, nullptr));
        VENDOR_REQUEST_HEADER header = {1, 0x0010, 0};
        BYTE registers[4] = {};
        record("DeviceIoControl",
               DeviceIoControl(handle_, IOCTL_VENDOR_REQUEST_IN, &header, sizeof header, registers,
                               sizeof registers, &count, nullptr));
        rounds_++;
        // an application that polls pauses between rounds; on virtual time
        // the pause is what lets emulated time reach the removal's deadlines
        clock_.sleepMs(kRoundPauseMs);
    }
    closeOnce();
}

} // namespace zmxtest
