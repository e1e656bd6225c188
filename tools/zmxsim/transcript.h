// What a play of a scenario prints: the text transcript (or only its
// failures with --quiet), JSON records (--json), a JUnit XML report
// (--junit FILE), a progress line on a terminal, and hexdumps of data. Every
// line goes through one place, which also replaces the process's own
// addresses (a heap pointer the driver prints) by stable names, so that two
// plays of a scenario print the same text.
#pragma once

#include "tools/zmxsim/runner.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace zmxsim {

// One step as the transcript reports it.
struct StepRecord {
    std::string where; // FILE:LINE
    int line = 0;
    std::string thread;
    std::string text; // the step as written
    double startMs = 0;
    double endMs = 0;
    std::string outcome; // "TRUE count=4 ..., last error 0 (ERROR_SUCCESS)" or "ERROR ..."
    bool hasResult = false;
    bool result = false;
    bool hasCount = false;
    uint64_t count = 0;
    bool hasData = false;
    std::vector<uint8_t> data;
    bool dataCompared = false; // checked against what was written; dumped only on request
    uint32_t lastError = 0;
    std::string lastErrorName;
    std::string note;
    bool held = true;
    std::string why;        // when not held
    double realSeconds = 0; // real time since the record before (JUnit)
};

class Transcript {
  public:
    Transcript(const RunOptions& options, std::ostream& out, size_t steps);

    // timeScale 0: the run is on virtual time
    void header(const std::string& scenario, const std::string& driver, double timeScale);
    void step(const StepRecord& record);
    // A step of the scenario that has no outcome of its own (join).
    void mark(const StepRecord& record);
    // A line under the steps: a platform call or a USB transfer (verbose).
    void detail(double atMs, const std::string& text);
    // A fact of the run's end: the capture, the live objects, kernel misuse.
    void fact(const std::string& key, const std::string& text, bool failed);
    void summary(const RunSummary& summary, const std::string& scenario, double endMs);
    // Writes the JUnit report (--junit); "" when written, else why not.
    std::string writeJUnit(const std::string& scenario, double endMs);

  private:
    std::string stable(const std::string& text, bool detail);
    bool isAddress(uint64_t value);
    void jsonStep(const StepRecord& record);
    void progress(const StepRecord& record);

    const RunOptions& options_;
    std::ostream& out_;
    std::mutex mutex_;
    size_t total_;
    size_t done_ = 0;
    std::map<uint64_t, int> addresses_;     // named by debug lines
    std::map<uint64_t, int> stepAddresses_; // named under the step of stepLine_
    int stepLine_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> mapped_; // every range seen mapped in the run
    std::vector<StepRecord> records_;                   // for the JUnit report
    std::chrono::steady_clock::time_point started_;     // real time
    std::chrono::steady_clock::time_point lastStepEnd_; // of the step recorded last
    std::vector<std::string> facts_;
};

// The bytes as lines of 16: offset, hex, and the printable characters.
std::string hexdump(const std::vector<uint8_t>& bytes, const std::string& indent);
// `text` as a JSON string, quoted.
std::string jsonString(const std::string& text);

} // namespace zmxsim
