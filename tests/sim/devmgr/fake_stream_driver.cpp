#include "tests/sim/devmgr/fake_stream_driver.h"

#include "tests/support/test_machine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace devmgr_test {

namespace {

FakeStreamDriver* g_fake = nullptr;

FakeStreamDriver& fake() {
    if (g_fake == nullptr) {
        std::abort();
    }
    return *g_fake;
}

DWORD_PTR Fake_Init(LPCWSTR activePath, LPCVOID busContext) {
    return fake().init(activePath, busContext);
}
BOOL Fake_Deinit(DWORD_PTR deviceContext) {
    return fake().deinit(deviceContext);
}
DWORD_PTR Fake_Open(DWORD_PTR deviceContext, DWORD access, DWORD share) {
    return fake().open(deviceContext, access, share);
}
BOOL Fake_Close(DWORD_PTR openContext) {
    return fake().close(openContext);
}
DWORD Fake_Read(DWORD_PTR openContext, LPVOID buffer, DWORD count) {
    return fake().read(openContext, buffer, count);
}
DWORD Fake_Write(DWORD_PTR openContext, LPCVOID buffer, DWORD count) {
    return fake().write(openContext, buffer, count);
}
DWORD Fake_Seek(DWORD_PTR openContext, LONG amount, DWORD type) {
    return fake().seek(openContext, amount, type);
}
BOOL Fake_IOControl(DWORD_PTR openContext, DWORD code, PBYTE in, DWORD inSize, PBYTE out,
                    DWORD outSize, PDWORD actualOut) {
    return fake().ioControl(openContext, code, in, inSize, out, outSize, actualOut);
}
DWORD Fake_PowerUp(DWORD_PTR deviceContext) {
    return fake().powerUp(deviceContext);
}
DWORD Fake_PowerDown(DWORD_PTR deviceContext) {
    return fake().powerDown(deviceContext);
}
BOOL Fake_DllMain(HANDLE module, DWORD reason, LPVOID) {
    return fake().dllMain(module, reason);
}

template <class F> void* exported(F* function) {
    return reinterpret_cast<void*>(function);
}

std::u16string readString(HKEY key, LPCWSTR name) {
    WCHAR buffer[128] = {};
    DWORD size = sizeof buffer - sizeof(WCHAR);
    DWORD type = REG_NONE;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) !=
        ERROR_SUCCESS) {
        return u"(missing)";
    }
    return buffer;
}

} // namespace

FakeStreamDriver::FakeStreamDriver() {
    g_fake = this;
}

FakeStreamDriver::~FakeStreamDriver() {
    g_fake = nullptr;
}

void FakeStreamDriver::registerWith(sim::Loader& loader, const std::u16string& name,
                                    const std::string& prefix, bool full) {
    std::map<std::string, void*> exports = {
        {"DllMain", exported(&Fake_DllMain)},         {prefix + "_Init", exported(&Fake_Init)},
        {prefix + "_Deinit", exported(&Fake_Deinit)}, {prefix + "_Open", exported(&Fake_Open)},
        {prefix + "_Close", exported(&Fake_Close)},
    };
    if (full) {
        exports[prefix + "_Read"] = exported(&Fake_Read);
        exports[prefix + "_Write"] = exported(&Fake_Write);
        exports[prefix + "_Seek"] = exported(&Fake_Seek);
        exports[prefix + "_IOControl"] = exported(&Fake_IOControl);
        exports[prefix + "_PowerUp"] = exported(&Fake_PowerUp);
        exports[prefix + "_PowerDown"] = exported(&Fake_PowerDown);
    }
    loader.registerInProcess(name, std::move(exports));
}

void FakeStreamDriver::setInitSucceeds(bool succeeds) {
    std::lock_guard<std::mutex> lock(mutex_);
    initSucceeds_ = succeeds;
}

void FakeStreamDriver::setOpenFailure(DWORD error) {
    std::lock_guard<std::mutex> lock(mutex_);
    openFailure_ = error;
}

void FakeStreamDriver::setReadReply(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    readReply_ = std::move(bytes);
}

void FakeStreamDriver::setReadFailure(DWORD error) {
    std::lock_guard<std::mutex> lock(mutex_);
    readFailure_ = error;
}

void FakeStreamDriver::setWriteFailure(DWORD error) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeFailure_ = error;
}

void FakeStreamDriver::setIoControlReply(BOOL result, DWORD error, DWORD actualOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    ioControlResult_ = result;
    ioControlError_ = error;
    ioControlActual_ = actualOut;
}

void FakeStreamDriver::setCloseResult(BOOL result) {
    std::lock_guard<std::mutex> lock(mutex_);
    closeResult_ = result;
}

void FakeStreamDriver::blockNextRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    blockNextRead_ = true;
    readBlocked_ = false;
    readReleased_ = false;
}

bool FakeStreamDriver::waitUntilReadBlocked() {
    return zmxtest::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return readBlocked_;
    });
}

void FakeStreamDriver::releaseRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    readReleased_ = true;
}

std::vector<FakeCall> FakeStreamDriver::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeStreamDriver::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
        out.push_back(c.entry);
    }
    return out;
}

size_t FakeStreamDriver::count(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [&](const FakeCall& c) { return c.entry == entry; }));
}

std::vector<InitObservation> FakeStreamDriver::inits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inits_;
}

std::vector<uint8_t> FakeStreamDriver::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

std::vector<IoControlObservation> FakeStreamDriver::ioControls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ioControls_;
}

DWORD FakeStreamDriver::lastOpenAccess() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastAccess_;
}

DWORD FakeStreamDriver::lastOpenShare() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastShare_;
}

int FakeStreamDriver::attaches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attaches_;
}

int FakeStreamDriver::detaches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return detaches_;
}

int FakeStreamDriver::ioControlsInsideAtTeardown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ioControlsInsideAtTeardown_;
}

void FakeStreamDriver::mark(const std::string& what) {
    record(what.c_str(), 0);
}

void FakeStreamDriver::record(const char* entry, DWORD_PTR context) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({entry, context});
}

DWORD_PTR FakeStreamDriver::init(LPCWSTR activePath, LPCVOID busContext) {
    // what a driver does: find its client information in the active key
    InitObservation seen;
    seen.activeKeyPath = activePath != nullptr ? activePath : u"(null)";
    seen.busContext = busContext;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, activePath, 0, 0, &key) == ERROR_SUCCESS) {
        BYTE bytes[sizeof(DWORD_PTR)] = {};
        DWORD size = sizeof bytes;
        if (RegQueryValueExW(key, u"ClientInfo", nullptr, &seen.clientInfoType, bytes, &size) ==
            ERROR_SUCCESS) {
            seen.clientInfoSize = size;
            std::memcpy(&seen.clientInfo, bytes, sizeof seen.clientInfo);
        }
        seen.name = readString(key, u"Name");
        seen.key = readString(key, u"Key");
        RegCloseKey(key);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    inits_.push_back(seen);
    calls_.push_back({"Init", 0});
    if (!initSucceeds_) {
        return 0;
    }
    return kDeviceContextBase + kContextStride * initCount_++;
}

BOOL FakeStreamDriver::deinit(DWORD_PTR deviceContext) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({"Deinit", deviceContext});
    ioControlsInsideAtTeardown_ = std::max(ioControlsInsideAtTeardown_, ioControlsInside_.load());
    return TRUE;
}

DWORD_PTR FakeStreamDriver::open(DWORD_PTR deviceContext, DWORD access, DWORD share) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({"Open", deviceContext});
    lastAccess_ = access;
    lastShare_ = share;
    if (openFailure_ != 0) {
        SetLastError(openFailure_);
        return 0;
    }
    return deviceContext + 0x10 * ++openCount_;
}

BOOL FakeStreamDriver::close(DWORD_PTR openContext) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({"Close", openContext});
    ioControlsInsideAtTeardown_ = std::max(ioControlsInsideAtTeardown_, ioControlsInside_.load());
    return closeResult_;
}

DWORD FakeStreamDriver::read(DWORD_PTR openContext, LPVOID buffer, DWORD count) {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back({"Read", openContext});
    if (blockNextRead_) {
        blockNextRead_ = false;
        readBlocked_ = true;
        lock.unlock();
        zmxtest::WaitUntil([&] {
            std::lock_guard<std::mutex> held(mutex_);
            return readReleased_;
        });
        lock.lock();
        calls_.push_back({"Read returns", openContext});
    }
    if (readFailure_ != 0) {
        SetLastError(readFailure_);
        return 0xFFFFFFFFu;
    }
    DWORD n = std::min<DWORD>(count, static_cast<DWORD>(readReply_.size()));
    std::memcpy(buffer, readReply_.data(), n);
    return n;
}

DWORD FakeStreamDriver::write(DWORD_PTR openContext, LPCVOID buffer, DWORD count) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({"Write", openContext});
    if (writeFailure_ != 0) {
        SetLastError(writeFailure_);
        return 0xFFFFFFFFu;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    written_.insert(written_.end(), bytes, bytes + count);
    return count;
}

DWORD FakeStreamDriver::seek(DWORD_PTR openContext, LONG amount, DWORD type) {
    record("Seek", openContext);
    return static_cast<DWORD>(amount) + type;
}

BOOL FakeStreamDriver::ioControl(DWORD_PTR openContext, DWORD code, PBYTE in, DWORD inSize,
                                 PBYTE out, DWORD outSize, PDWORD actualOut) {
    // counted as inside from entry to return, and a moment spent there
    // outside the lock, so that a removal racing the call has a window to
    // get wrong
    ++ioControlsInside_;
    std::this_thread::yield();
    std::lock_guard<std::mutex> lock(mutex_);
    --ioControlsInside_;
    calls_.push_back({"IOControl", openContext});
    ioControls_.push_back({openContext, code, in, inSize, out, outSize, actualOut});
    if (actualOut != nullptr) {
        *actualOut = ioControlActual_;
    }
    if (out != nullptr && outSize > 0) {
        out[0] = 0xA5;
    }
    SetLastError(ioControlError_);
    return ioControlResult_;
}

DWORD FakeStreamDriver::powerUp(DWORD_PTR deviceContext) {
    record("PowerUp", deviceContext);
    return 1;
}

DWORD FakeStreamDriver::powerDown(DWORD_PTR deviceContext) {
    record("PowerDown", deviceContext);
    return 1;
}

BOOL FakeStreamDriver::dllMain(HANDLE, DWORD reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason == DLL_PROCESS_ATTACH) {
        ++attaches_;
    } else if (reason == DLL_PROCESS_DETACH) {
        ++detaches_;
    }
    return TRUE;
}

} // namespace devmgr_test
