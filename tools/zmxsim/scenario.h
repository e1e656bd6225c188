// Scenarios: plain text files a person writes by hand, one step per line.
//
//   # a comment; blank lines are ignored
//   install
//   plug loopback
//   open readwrite
//   vendor-out request=0x01 value=0x0010 index=0 data=de ad be ef  expect ok count=1
//   write generate=10000 seed=7                                     expect count=10000
//   read length=10000 compare=written
//   thread app2: close
//
// A line is a verb, then words and key=value options. "expect" starts the
// step's expectations. "thread NAME:" runs the step on another application
// thread. The parser checks every verb and option, so that a mistake is
// reported with its file and line before anything runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zmxsim {

struct Expectation {
    std::optional<bool> result;        // ok / fail / result=TRUE|FALSE
    std::optional<uint32_t> lastError; // error=NAME|number
    std::optional<uint64_t> count;     // count=N
    std::optional<std::vector<uint8_t>> data;
    bool any() const { return result || lastError || count || data; }
};

struct Step {
    std::string file;
    int line = 0;
    std::string text;   // the line as written, without its comment
    std::string thread; // empty: the main application thread
    std::string verb;
    std::vector<std::string> words;
    std::map<std::string, std::string> options;
    std::vector<uint8_t> data; // data=... bytes
    bool hasData = false;
    Expectation expect;

    std::string where() const { return file + ":" + std::to_string(line); }
    bool has(const std::string& key) const { return options.count(key) != 0; }
    bool hasWord(const std::string& word) const;
};

struct Scenario {
    std::string name;
    std::vector<Step> steps;
};

// Parses a scenario. On an error returns false and sets `error` to
// "FILE:LINE: what was wrong (what was expected)".
bool parseScenario(const std::string& fileName, const std::string& text, Scenario& out,
                   std::string& error);

// Numbers: decimal, 0x hex; Win32 error names such as ERROR_ACCESS_DENIED
// (sim/observe/error_names.h has them all).
std::optional<uint64_t> parseNumber(const std::string& text);
std::optional<uint32_t> parseErrorCode(const std::string& text);
// Hex bytes: "de ad be ef", "deadbeef" or "de:ad".
std::optional<std::vector<uint8_t>> parseHexBytes(const std::string& text);

} // namespace zmxsim
