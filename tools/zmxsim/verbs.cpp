#include "tools/zmxsim/verbs.h"

#include "sim/devices/profiles.h"
#include "tools/zmxsim/steps.h"

namespace zmxsim {

namespace {

// "plug" takes the name of any device profile.
std::set<std::string> profileNames() {
    std::set<std::string> names;
    for (const sim::DeviceProfile& p : sim::deviceProfiles()) {
        names.insert(p.name);
    }
    return names;
}

std::string plugUsage() {
    std::string names;
    for (const sim::DeviceProfile& p : sim::deviceProfiles()) {
        names += (names.empty() ? "" : "|") + std::string(p.name);
    }
    return "plug [" + names + "] [vid=N] [pid=N] [as=NAME]";
}

} // namespace

const std::vector<Verb>& verbs() {
    static const std::string kPlugUsage = plugUsage();
    static const std::vector<Verb> table = {
        {"install", {}, {"dll"}, {}, "install [dll=NAME.DLL]", install},
        {"uninstall", {}, {"dll"}, {}, "uninstall [dll=NAME.DLL]", uninstall},
        {"plug", profileNames(), {"vid", "pid", "as"}, {}, kPlugUsage.c_str(), plug},
        {"unplug", {"async"}, {"device"}, {}, "unplug [async] [device=NAME]", unplug},
        {"await-removal", {}, {"device"}, {}, "await-removal [device=NAME]", awaitRemoval},
        {"open",
         {"read", "write", "readwrite", "none"},
         {"name"},
         {},
         "open [read|write|readwrite|none] [name=ZMX1:]",
         open},
        {"close", {}, {}, {}, "close", close},
        {"vendor-in",
         {},
         {"request", "value", "index", "length"},
         {"request", "length"},
         "vendor-in request=N [value=N] [index=N] length=N",
         vendorIn},
        {"vendor-out",
         {},
         {"request", "value", "index", "data", "length"},
         {"request"},
         "vendor-out request=N [value=N] [index=N] [data=HEX | length=N]",
         vendorOut},
        {"ioctl",
         {},
         {"code", "in", "inlen", "outlen"},
         {"code"},
         "ioctl code=N [in=HEX | inlen=N] [outlen=N]",
         ioctl},
        {"write",
         {},
         {"data", "generate", "seed"},
         {},
         "write data=HEX | generate=N [seed=N]",
         write},
        {"read", {}, {"length", "compare"}, {"length"}, "read length=N [compare=written]", read},
        {"fault",
         {"stall", "not-responding", "never", "always"},
         {"endpoint", "count", "after", "short", "late", "error"},
         {},
         "fault [endpoint=0x81|default|device] stall|not-responding|never|short=N|late=MS|"
         "error=CODE [count=N|always] [after=N]",
         fault},
        {"clear-faults", {}, {}, {}, "clear-faults", clearFaults},
        {"fail-call", {"*"}, {"nth"}, {}, "fail-call OPERATION [nth=N]", failCall},
        {"wait", {"*"}, {}, {}, "wait MILLISECONDS", wait},
        {"registry",
         {"show", "set"},
         {"key", "name", "dword", "sz"},
         {"key"},
         "registry show key=PATH | registry set key=PATH name=NAME dword=N|sz=TEXT",
         registry},
        {"join", {"*"}, {}, {}, "join THREAD", nullptr},
        {"expect",
         {},
         {},
         {},
         "expect ok|fail [result=..] [error=..] [count=..] [data=..]",
         nullptr},
    };
    return table;
}

const Verb* findVerb(const std::string& name) {
    for (const Verb& v : verbs()) {
        if (name == v.name) {
            return &v;
        }
    }
    return nullptr;
}

} // namespace zmxsim
