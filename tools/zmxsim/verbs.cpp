#include "tools/zmxsim/verbs.h"

#include "sim/devices/profiles.h"
#include "tools/zmxsim/steps.h"

namespace zmxsim {

namespace {

constexpr uint64_t k8 = 0xFF;
constexpr uint64_t k16 = 0xFFFF;
constexpr uint64_t k32 = 0xFFFFFFFFu;

// The device profiles' names, as usage texts list them.
std::string profileList() {
    std::string names;
    for (const sim::DeviceProfile& p : sim::deviceProfiles()) {
        names += (names.empty() ? "" : "|") + std::string(p.name);
    }
    return names;
}

} // namespace

const std::vector<Verb>& verbs() {
    static const std::string kPlugUsage =
        "plug [" + profileList() + "|DEVICE] [vid=N] [pid=N] [as=NAME]";
    static const std::string kDeviceUsage = "device NAME: [" + profileList() +
                                            "] [vid=N] [pid=N] [speed=full|high] [packet=N] "
                                            "[bulk=yes|no]";
    constexpr unsigned kAll = kResult | kError | kCount | kData;
    using K = ValueKind;
    static const std::vector<Verb> table = {
        {"install",
         {},
         {{"dll", K::Text}},
         {},
         "install [dll=NAME.DLL]",
         kResult | kError,
         install},
        {"uninstall",
         {},
         {{"dll", K::Text}},
         {},
         "uninstall [dll=NAME.DLL]",
         kResult | kError,
         uninstall},
        {"plug",
         {"*"},
         {{"vid", K::Number, k16}, {"pid", K::Number, k16}, {"as", K::Name}},
         {},
         kPlugUsage.c_str(),
         kResult | kError,
         plug},
        {"unplug",
         {"async"},
         {{"device", K::Name}},
         {},
         "unplug [async] [device=NAME]",
         kResult | kError,
         unplug},
        {"await-removal",
         {},
         {{"device", K::Name}},
         {},
         "await-removal [device=NAME]",
         kResult | kError,
         awaitRemoval},
        {"open",
         {"read", "write", "readwrite", "none"},
         {{"name", K::Text}, {"as", K::Name}},
         {},
         "open [read|write|readwrite|none] [name=ZMX1:] [as=HANDLE]",
         kResult | kError,
         open},
        {"close", {}, {{"handle", K::Name}}, {}, "close [handle=HANDLE]", kResult | kError, close},
        {"vendor-in",
         {},
         {{"request", K::Number, k8},
          {"value", K::Number, k16},
          {"index", K::Number, k16},
          {"length", K::Number, k16},
          {"handle", K::Name}},
         {"request", "length"},
         "vendor-in request=N [value=N] [index=N] length=N [handle=HANDLE]",
         kAll,
         vendorIn},
        {"vendor-out",
         {},
         {{"request", K::Number, k8},
          {"value", K::Number, k16},
          {"index", K::Number, k16},
          {"data", K::Hex},
          {"length", K::Number, k16},
          {"handle", K::Name}},
         {"request"},
         "vendor-out request=N [value=N] [index=N] [data=HEX | length=N] [handle=HANDLE]",
         kResult | kError | kCount,
         vendorOut},
        {"ioctl",
         {},
         {{"code", K::Number, k32},
          {"in", K::Hex},
          {"inlen", K::Number, kMaxBuffer},
          {"outlen", K::Number, kMaxBuffer},
          {"handle", K::Name}},
         {"code"},
         "ioctl code=N [in=HEX | inlen=N] [outlen=N] [handle=HANDLE]",
         kAll,
         ioctl},
        {"write",
         {},
         {{"data", K::Hex},
          {"generate", K::Number, kMaxBuffer},
          {"seed", K::Number, k32},
          {"handle", K::Name}},
         {},
         "write data=HEX | generate=N [seed=N] [handle=HANDLE]",
         kResult | kError | kCount,
         write},
        {"read",
         {},
         {{"length", K::Number, kMaxBuffer}, {"compare", K::Text}, {"handle", K::Name}},
         {"length"},
         "read length=N [compare=written] [handle=HANDLE]",
         kAll,
         read},
        {"fault",
         {"stall", "not-responding", "never", "always"},
         {{"endpoint", K::Endpoint},
          {"count", K::Number, k32},
          {"after", K::Number, k32},
          {"short", K::Number, k32},
          {"late", K::Number, k32},
          {"error", K::UsbError},
          {"device", K::Name}},
         {},
         "fault [endpoint=0x81|default|device] stall|not-responding|never|short=N|late=MS|"
         "error=USB_..._ERROR [count=N|always] [after=N] [device=NAME]",
         kResult | kError,
         fault},
        {"clear-faults",
         {},
         {{"device", K::Name}},
         {},
         "clear-faults [device=NAME]",
         kResult | kError,
         clearFaults},
        {"fail-call",
         {"*"},
         {{"nth", K::Number, k32}},
         {},
         "fail-call OPERATION [nth=N]",
         kResult | kError,
         failCall},
        {"wait", {"*"}, {}, {}, "wait MILLISECONDS", kResult | kError, wait},
        {"registry",
         {"show", "set"},
         {{"key", K::Text}, {"name", K::Text}, {"dword", K::Number, k32}, {"sz", K::Text}},
         {"key"},
         "registry show key=PATH | registry set key=PATH name=NAME dword=N|sz=TEXT",
         kResult | kError,
         registry},
        {"join", {"*"}, {}, {}, "join THREAD", kNothing, nullptr},
        {"expect",
         {},
         {},
         {},
         "expect ok|fail [result=..] [error=..] [count=..] [data=..]",
         kNothing,
         nullptr},
        {"repeat",
         {},
         {},
         {},
         "repeat VAR in A..B|X,Y,..: STEP  (or a block of steps up to 'end')",
         kNothing,
         nullptr},
        {"end", {}, {}, {}, "end  (closes a repeat block)", kNothing, nullptr},
        {"device", {}, {}, {}, kDeviceUsage.c_str(), kNothing, nullptr},
        {"include", {}, {}, {}, "include FILE  (its devices and steps, here)", kNothing, nullptr},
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

const OptionRule* findOption(const Verb& verb, const std::string& key) {
    for (const OptionRule& o : verb.options) {
        if (key == o.key) {
            return &o;
        }
    }
    return nullptr;
}

} // namespace zmxsim
