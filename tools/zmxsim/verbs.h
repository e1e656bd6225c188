// The verbs of a scenario: one table that the parser checks each line
// against, that --help lists and that the runner dispatches each step
// through. Adding a verb is one entry here and its handler.
#pragma once

#include "tools/zmxsim/scenario.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace zmxsim {

class Session;
struct Outcome;

// Carries one step out on the session's machine.
using StepHandler = Outcome (*)(Session& session, const Step& step);

// What an option's value is.
enum class ValueKind {
    Number,   // decimal or 0x hex, at most `max`
    Text,     // any word
    Hex,      // hex bytes
    Endpoint, // default, device or an endpoint address of the device
    UsbError, // a USB error name or code of sim/observe/error_names.h
    Name,     // a name the scenario gives (a device, a handle): letters, digits, - _
};

struct OptionRule {
    const char* key;
    ValueKind kind;
    uint64_t max = 0; // for Number
};

// What a step's outcome carries, and so what an expectation can test.
enum Meets : unsigned {
    kNothing = 0,
    kResult = 1,
    kError = 2,
    kCount = 4,
    kData = 8,
};

struct Verb {
    const char* name;
    std::set<std::string> words; // allowed positional words; "*" allows any one word
    std::vector<OptionRule> options;
    std::set<std::string> required; // options that must be given
    const char* usage;
    unsigned meets; // the Meets an "expect" on this step may test
    // Null for the verbs the session and the parser handle themselves:
    // "join" (waits for a thread), "expect" (belongs to the step before),
    // "repeat", "end", "device" and "include" (read by the parser).
    StepHandler run;
};

const std::vector<Verb>& verbs();
// The verb of that name, or null.
const Verb* findVerb(const std::string& name);
// The rule of an option of a verb, or null.
const OptionRule* findOption(const Verb& verb, const std::string& key);

// The largest buffer a step may ask the runner to allocate.
inline constexpr uint64_t kMaxBuffer = 16u << 20;

} // namespace zmxsim
