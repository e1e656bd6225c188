// The verbs of a scenario: one table that the parser checks each line
// against and that the runner dispatches each step through. Adding a verb is
// one entry here and its handler.
#pragma once

#include "tools/zmxsim/scenario.h"

#include <set>
#include <string>
#include <vector>

namespace zmxsim {

class Session;
struct Outcome;

// Carries one step out on the session's machine.
using StepHandler = Outcome (*)(Session& session, const Step& step);

struct Verb {
    const char* name;
    std::set<std::string> words;    // allowed positional words; "*" allows any one word
    std::set<std::string> options;  // allowed option keys
    std::set<std::string> required; // options that must be given
    const char* usage;
    // Null for the two verbs the session and the parser handle themselves:
    // "join" (waits for a thread) and "expect" (belongs to the step before).
    StepHandler run;
};

const std::vector<Verb>& verbs();
// The verb of that name, or null.
const Verb* findVerb(const std::string& name);

} // namespace zmxsim
