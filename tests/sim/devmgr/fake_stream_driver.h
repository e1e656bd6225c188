// A small stream driver for Device Manager's tests, registered in-process
// under a name ("FAKE.DLL") with a prefix ("FAK"). Its entry points record
// every call, in order, with the values they were given; knobs make them
// fail or block. Only one exists at a time.
#pragma once

#include "platform/platform.h"
#include "sim/loader/loader.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace devmgr_test {

// One call into an entry point of the fake driver.
struct FakeCall {
    std::string entry;     // "Init", "Open", "Read", ...
    DWORD_PTR context = 0; // device context or open context it was given
};

// What Init found in the registry while it ran.
struct InitObservation {
    std::u16string activeKeyPath;
    LPCVOID busContext = nullptr;
    DWORD clientInfoType = REG_NONE;
    DWORD clientInfoSize = 0;
    DWORD_PTR clientInfo = 0;
    std::u16string name; // the active key's "Name"
    std::u16string key;  // the active key's "Key"
};

// One IOControl call as the driver saw it.
struct IoControlObservation {
    DWORD_PTR openContext = 0;
    DWORD code = 0;
    PBYTE in = nullptr;
    DWORD inSize = 0;
    PBYTE out = nullptr;
    DWORD outSize = 0;
    PDWORD actualOut = nullptr;
};

class FakeStreamDriver {
  public:
    // Device contexts Init returns: kDeviceContextBase, + kContextStride, ...
    static constexpr DWORD_PTR kDeviceContextBase = 0x51000;
    static constexpr DWORD_PTR kContextStride = 0x1000;

    FakeStreamDriver();
    ~FakeStreamDriver();
    FakeStreamDriver(const FakeStreamDriver&) = delete;
    FakeStreamDriver& operator=(const FakeStreamDriver&) = delete;

    // Registers the module under `name` with every entry point named
    // PREFIX_Xxx; `full` false leaves out Read, Write, Seek, IOControl and
    // the power entry points.
    void registerWith(sim::Loader& loader, const std::u16string& name = u"FAKE.DLL",
                      const std::string& prefix = "FAK", bool full = true);

    // Knobs, set before the calls they affect.
    void setInitSucceeds(bool succeeds);
    void setOpenFailure(DWORD error); // 0: Open succeeds
    void setReadReply(std::vector<uint8_t> bytes);
    void setReadFailure(DWORD error);  // 0: Read succeeds
    void setWriteFailure(DWORD error); // 0: Write succeeds
    void setIoControlReply(BOOL result, DWORD error, DWORD actualOut);
    void setCloseResult(BOOL result);
    // The next Read blocks until releaseRead().
    void blockNextRead();
    // False when no Read blocked within a generous real-time bound.
    bool waitUntilReadBlocked();
    void releaseRead();

    // What happened.
    std::vector<FakeCall> calls() const;
    std::vector<std::string> entries() const; // the entry names of calls()
    size_t count(const std::string& entry) const;
    std::vector<InitObservation> inits() const;
    std::vector<uint8_t> written() const;
    std::vector<IoControlObservation> ioControls() const;
    // The last Open's arguments.
    DWORD lastOpenAccess() const;
    DWORD lastOpenShare() const;
    int attaches() const;
    int detaches() const;
    // The most IOControl calls that were inside the driver while a Close
    // or Deinit ran.
    int ioControlsInsideAtTeardown() const;
    // Adds a marker among the calls (what the test itself did, in order).
    void mark(const std::string& what);

    // Entry points, called through the module's exports.
    DWORD_PTR init(LPCWSTR activePath, LPCVOID busContext);
    BOOL deinit(DWORD_PTR deviceContext);
    DWORD_PTR open(DWORD_PTR deviceContext, DWORD access, DWORD share);
    BOOL close(DWORD_PTR openContext);
    DWORD read(DWORD_PTR openContext, LPVOID buffer, DWORD count);
    DWORD write(DWORD_PTR openContext, LPCVOID buffer, DWORD count);
    DWORD seek(DWORD_PTR openContext, LONG amount, DWORD type);
    BOOL ioControl(DWORD_PTR openContext, DWORD code, PBYTE in, DWORD inSize, PBYTE out,
                   DWORD outSize, PDWORD actualOut);
    DWORD powerUp(DWORD_PTR deviceContext);
    DWORD powerDown(DWORD_PTR deviceContext);
    BOOL dllMain(HANDLE module, DWORD reason);

  private:
    void record(const char* entry, DWORD_PTR context);

    mutable std::mutex mutex_;
    std::vector<FakeCall> calls_;
    std::vector<InitObservation> inits_;
    std::vector<IoControlObservation> ioControls_;
    std::vector<uint8_t> written_;
    bool initSucceeds_ = true;
    unsigned initCount_ = 0;
    unsigned openCount_ = 0;
    DWORD openFailure_ = 0;
    DWORD lastAccess_ = 0;
    DWORD lastShare_ = 0;
    std::vector<uint8_t> readReply_{'d', 'a', 't', 'a'};
    DWORD readFailure_ = 0;
    DWORD writeFailure_ = 0;
    BOOL ioControlResult_ = TRUE;
    DWORD ioControlError_ = 0;
    DWORD ioControlActual_ = 0;
    BOOL closeResult_ = TRUE;
    bool blockNextRead_ = false;
    bool readBlocked_ = false;
    bool readReleased_ = false;
    int attaches_ = 0;
    int detaches_ = 0;
    std::atomic<int> ioControlsInside_{0};
    int ioControlsInsideAtTeardown_ = 0;
};

} // namespace devmgr_test
