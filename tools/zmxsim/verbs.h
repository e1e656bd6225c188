// The verbs of a scenario: one table that the parser checks each line
// against, that --help lists and that the runner dispatches each step
// through. Adding a verb is one entry here and its handler.
#pragma once

#include "tools/zmxsim/scenario.h"

#include "sim/devices/fault_plan.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace zmxsim {

class Stage;
struct Outcome;

// Carries one step out on the stage's machine.
using StepHandler = Outcome (*)(Stage& stage, const Step& step);

// What a value is: how the parser checks it and what it hands the runner.
enum class ValueKind {
    Number,       // decimal or 0x hex, at most `max`
    Milliseconds, // emulated milliseconds, a number of at most 32 bits
    Text,         // any word
    Keyword,      // the one word `keyword`
    Hex,          // hex bytes, at most `max` of them when `max` is not 0
    Endpoint,     // default, device or an endpoint address of the device
    UsbError,     // a USB error name or code of sim/observe/error_names.h
    Name,         // a name the step gives to what it makes: letters, digits, - _
    Handle,       // the name of a handle an earlier open named
    Device,       // the name of a device an earlier plug named
    Thread,       // the name of a thread an earlier step ran on
    Operation,    // a platform operation that can be made to fail
    Profile,      // a device profile or a device description
};

struct OptionRule {
    const char* key;
    ValueKind kind;
    uint64_t max = 0;                   // for Number and Hex
    uint64_t fallback = 0;              // a Number's value when not given
    const char* fallbackText = nullptr; // a name's or an endpoint's value when not given
    const char* keyword = nullptr;      // the one word a Keyword takes
    const char* bound = nullptr;        // for Hex: the limit as an error states it
};

// Two options a step takes one of, or (`needed`) exactly one of.
struct OneOf {
    const char* first;
    const char* second;
    bool needed;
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
    std::set<std::string> flags; // the words it may take: "open read", "unplug async"
    // The one word it takes ("wait 100", "join reader"), stored under this
    // rule's key; a null key: none. An optional word takes the rule's
    // fallback when not given.
    OptionRule word;
    bool wordOptional;
    std::vector<OptionRule> options;
    std::set<std::string> required; // options that must be given
    std::vector<OneOf> oneOf;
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

// The kinds of fault a "fault" step plans: a flag ("stall") or an option
// with its value ("short=N"). One kind per step.
struct FaultKind {
    const char* name;
    const char* valueText; // how usage texts show its value ("N"); null: a flag
    ValueKind kind;        // of its value: Number or UsbError; Keyword for a flag
    sim::FaultPlan (*plan)(uint64_t value, int endpoint);
};
const std::vector<FaultKind>& faultKinds();
// The fault kinds as a usage text lists them ("stall|...|error=USB_..._ERROR"),
// and as an error message does ("stall, ... or error=USB_..._ERROR").
std::string faultKindsText(const char* separator, const char* lastSeparator);

// The largest buffer a step may ask the runner to allocate.
inline constexpr uint64_t kMaxBuffer = 16u << 20;

} // namespace zmxsim
