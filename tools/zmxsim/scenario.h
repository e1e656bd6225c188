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
//   repeat n in 0..256: vendor-in request=1 length=$n
//   device fast: loopback speed=high packet=512
//   plug fast as=d2
//   open name=ZMX2: as=h2
//
// A line is a verb, then words and key=value options. "expect" starts the
// step's expectations. "thread NAME:" runs the step on another application
// thread. "repeat" plays one step, or a block up to "end", once per value of
// its variable; "device" describes a device a later "plug" names; "include"
// reads another file in place. The parser checks every verb, option, number
// and name, so that a mistake is reported with its file and line before
// anything runs.
#pragma once

#include "sim/devices/fault_plan.h"
#include "sim/devices/profiles.h"
#include "sim/usb/bus_timing.h"

#include <cstdint>
#include <istream>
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

// A device a scenario plugs: a profile with the settings a "device" line
// or the plug step gave it.
struct DeviceSpec {
    std::string name;    // the description's or the profile's name
    std::string profile; // the profile it is built from
    sim::DeviceIds ids;
    std::optional<sim::BusSpeed> speed; // the bus runs at this speed from its plug on
};

struct Verb;

// A value of a step, of the kind its verb's rule gives it (verbs.h).
struct Value {
    uint64_t number = 0;        // a number, milliseconds, a USB error's code, an endpoint address
    std::string text;           // a text, a keyword, a name; "device" or "default" of an endpoint
    std::vector<uint8_t> bytes; // hex bytes
};

// One step as the parser checked it: its verb's rule, the flags it was
// given and each of its values typed, so that the runner reads numbers,
// names and bytes as they are.
struct Step {
    std::string file;
    int line = 0;
    std::string text;   // the line as written, without its comment
    std::string thread; // empty: the main application thread
    std::string verb;
    const Verb* rule = nullptr;
    std::vector<std::string> words;      // the flags given ("read", "async")
    std::map<std::string, Value> values; // the options given and the verb's word, by key
    Expectation expect;
    DeviceSpec device;                   // of a plug step
    std::optional<sim::FaultPlan> fault; // of a fault step

    std::string where() const { return file + ":" + std::to_string(line); }
    bool has(const std::string& key) const { return values.count(key) != 0; }
    bool hasWord(const std::string& word) const;
    // The value of `key`; when not given, the fallback of its rule (0, "").
    uint64_t number(const std::string& key) const;
    std::string textOf(const std::string& key) const;
    // The hex bytes of `key`; none when not given.
    const std::vector<uint8_t>& bytes(const std::string& key) const;
};

struct Scenario {
    std::string name;
    std::vector<Step> steps;
};

// Parses a scenario. On an error returns false and sets `error` to
// "FILE:LINE: what was wrong (what was expected)". Files it includes are
// looked up beside `fileName`.
bool parseScenario(const std::string& fileName, const std::string& text, Scenario& out,
                   std::string& error);

// Reads a scenario file; a directory or an unreadable file is an error
// "PATH: cannot open scenario: why".
bool readScenarioFile(const std::string& path, std::string& text, std::string& error);
// Reads a scenario from a stream (standard input) named `name` in errors;
// more than kMaxScenarioBytes is an error that names the limit.
bool readScenarioStream(std::istream& in, const std::string& name, std::string& text,
                        std::string& error);

// The handle an "open" without as= names, and that steps without handle=
// use until another open.
inline constexpr const char* kDefaultHandle = "main";
// The device a "plug" without as= names.
inline constexpr const char* kDefaultDevice = "dev1";
// The most steps a scenario may expand to.
inline constexpr size_t kMaxSteps = 200000;
// The most bytes of text a scenario is, the files it includes counted.
inline constexpr size_t kMaxScenarioBytes = size_t(64) << 20;

// Numbers: decimal without leading zeros, or 0x hex; at most 64 bits.
// Win32 error names such as ERROR_ACCESS_DENIED (sim/observe/error_names.h
// has them all).
std::optional<uint64_t> parseNumber(const std::string& text);
// Why `text` is not a number, or empty when it is one.
std::string numberProblem(const std::string& text);
// `text` as an error message shows it: non-printable bytes escaped as \xNN,
// cut after `limit` characters.
std::string shown(const std::string& text, size_t limit = 60);
std::optional<uint32_t> parseErrorCode(const std::string& text);
// Hex bytes: "de ad be ef", "deadbeef" or "de:ad".
std::optional<std::vector<uint8_t>> parseHexBytes(const std::string& text);

} // namespace zmxsim
