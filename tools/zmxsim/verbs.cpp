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

// The "fault" verb: its flags and options are those of the fault kinds.
Verb faultVerb(const std::string& usage) {
    Verb verb{"fault",
              {"always"},
              {},
              false,
              {{"endpoint", ValueKind::Endpoint, 0, 0, "device"},
               {"count", ValueKind::Number, k32, 1},
               {"after", ValueKind::Number, k32},
               {"device", ValueKind::Device}},
              {},
              {},
              usage.c_str(),
              kResult | kError,
              fault};
    for (const FaultKind& kind : faultKinds()) {
        if (kind.valueText == nullptr) {
            verb.flags.insert(kind.name);
        } else {
            verb.options.push_back({kind.name, kind.kind, k32});
        }
    }
    return verb;
}

} // namespace

const std::vector<FaultKind>& faultKinds() {
    using sim::FaultPlan;
    static const std::vector<FaultKind> kinds = {
        {"stall", nullptr, ValueKind::Keyword,
         [](uint64_t, int endpoint) { return FaultPlan::stall(endpoint); }},
        {"not-responding", nullptr, ValueKind::Keyword,
         [](uint64_t, int endpoint) { return FaultPlan::notResponding(endpoint); }},
        {"never", nullptr, ValueKind::Keyword,
         [](uint64_t, int endpoint) { return FaultPlan::neverAnswer(endpoint); }},
        {"short", "N", ValueKind::Number,
         [](uint64_t bytes, int endpoint) {
             return FaultPlan::shortAnswer(static_cast<uint32_t>(bytes), endpoint);
         }},
        {"late", "MS", ValueKind::Number,
         [](uint64_t ms, int endpoint) {
             return FaultPlan::lateAnswer(static_cast<double>(ms), endpoint);
         }},
        {"error", "USB_..._ERROR", ValueKind::UsbError,
         [](uint64_t code, int endpoint) {
             return FaultPlan::completeWithError(static_cast<uint32_t>(code), endpoint);
         }},
    };
    return kinds;
}

std::string faultKindsText(const char* separator, const char* lastSeparator) {
    std::string text;
    const std::vector<FaultKind>& kinds = faultKinds();
    for (size_t i = 0; i < kinds.size(); ++i) {
        text += i == 0 ? "" : i + 1 == kinds.size() ? lastSeparator : separator;
        text += kinds[i].name;
        if (kinds[i].valueText != nullptr) {
            text += std::string("=") + kinds[i].valueText;
        }
    }
    return text;
}

const std::vector<Verb>& verbs() {
    static const std::string kPlugUsage =
        "plug [" + profileList() + "|DEVICE] [vid=N] [pid=N] [as=NAME]";
    static const std::string kDeviceUsage = "device NAME: [" + profileList() +
                                            "] [vid=N] [pid=N] [speed=full|high] [packet=N] "
                                            "[bulk=yes|no]";
    static const std::string kFaultUsage = "fault [endpoint=0x81|default|device] " +
                                           faultKindsText("|", "|") +
                                           " [count=N|always] [after=N] [device=NAME]";
    constexpr unsigned kAll = kResult | kError | kCount | kData;
    using K = ValueKind;
    const OptionRule none{nullptr, K::Text};
    const OptionRule handle{"handle", K::Handle};
    const OptionRule device{"device", K::Device};
    static const std::vector<Verb> table = {
        {"install",
         {},
         none,
         false,
         {{"dll", K::Text}},
         {},
         {},
         "install [dll=NAME.DLL]",
         kResult | kError,
         install},
        {"uninstall",
         {},
         none,
         false,
         {{"dll", K::Text}},
         {},
         {},
         "uninstall [dll=NAME.DLL]",
         kResult | kError,
         uninstall},
        {"plug",
         {},
         {"profile", K::Profile},
         true,
         {{"vid", K::Number, k16}, {"pid", K::Number, k16}, {"as", K::Name, 0, 0, kDefaultDevice}},
         {},
         {},
         kPlugUsage.c_str(),
         kResult | kError,
         plug},
        {"unplug",
         {"async"},
         none,
         false,
         {device},
         {},
         {},
         "unplug [async] [device=NAME]",
         kResult | kError,
         unplug},
        {"await-removal",
         {},
         none,
         false,
         {device},
         {},
         {},
         "await-removal [device=NAME]",
         kResult | kError,
         awaitRemoval},
        {"open",
         {"read", "write", "readwrite", "none"},
         none,
         false,
         {{"name", K::Text}, {"as", K::Name, 0, 0, kDefaultHandle}},
         {},
         {},
         "open [read|write|readwrite|none] [name=ZMX1:] [as=HANDLE]",
         kResult | kError,
         open},
        {"close",
         {},
         none,
         false,
         {handle},
         {},
         {},
         "close [handle=HANDLE]",
         kResult | kError,
         close},
        {"vendor-in",
         {},
         none,
         false,
         {{"request", K::Number, k8},
          {"value", K::Number, k16},
          {"index", K::Number, k16},
          {"length", K::Number, k16},
          handle},
         {"request", "length"},
         {},
         "vendor-in request=N [value=N] [index=N] length=N [handle=HANDLE]",
         kAll,
         vendorIn},
        {"vendor-out",
         {},
         none,
         false,
         {{"request", K::Number, k8},
          {"value", K::Number, k16},
          {"index", K::Number, k16},
          {"data", K::Hex, k16, 0, nullptr, nullptr,
           "of a vendor request is at most 65535 bytes (wLength)"},
          {"length", K::Number, k16},
          handle},
         {"request"},
         {{"data", "length", false}},
         "vendor-out request=N [value=N] [index=N] [data=HEX | length=N] [handle=HANDLE]",
         kResult | kError | kCount,
         vendorOut},
        {"ioctl",
         {},
         none,
         false,
         {{"code", K::Number, k32},
          {"in", K::Hex},
          {"inlen", K::Number, kMaxBuffer},
          {"outlen", K::Number, kMaxBuffer},
          handle},
         {"code"},
         {{"in", "inlen", false}},
         "ioctl code=N [in=HEX | inlen=N] [outlen=N] [handle=HANDLE]",
         kAll,
         ioctl},
        {"write",
         {},
         none,
         false,
         {{"data", K::Hex},
          {"generate", K::Number, kMaxBuffer},
          {"seed", K::Number, k32, 1},
          handle},
         {},
         {{"data", "generate", true}},
         "write data=HEX | generate=N [seed=N] [handle=HANDLE]",
         kResult | kError | kCount,
         write},
        {"read",
         {},
         none,
         false,
         {{"length", K::Number, kMaxBuffer},
          {"compare", K::Keyword, 0, 0, nullptr, "written"},
          handle},
         {"length"},
         {},
         "read length=N [compare=written] [handle=HANDLE]",
         kAll,
         read},
        faultVerb(kFaultUsage),
        {"clear-faults",
         {},
         none,
         false,
         {device},
         {},
         {},
         "clear-faults [device=NAME]",
         kResult | kError,
         clearFaults},
        {"fail-call",
         {},
         {"operation", K::Operation},
         false,
         {{"nth", K::Number, k32, 1}},
         {},
         {},
         "fail-call OPERATION [nth=N]",
         kResult | kError,
         failCall},
        {"wait",
         {},
         {"ms", K::Milliseconds},
         false,
         {},
         {},
         {},
         "wait MILLISECONDS",
         kResult | kError,
         wait},
        {"registry",
         {"show", "set"},
         none,
         false,
         {{"key", K::Text}, {"name", K::Text}, {"dword", K::Number, k32}, {"sz", K::Text}},
         {"key"},
         {},
         "registry show key=PATH | registry set key=PATH name=NAME dword=N|sz=TEXT",
         kResult | kError,
         registry},
        {"join", {}, {"thread", K::Thread}, false, {}, {}, {}, "join THREAD", kNothing, nullptr},
        {"expect",
         {},
         none,
         false,
         {},
         {},
         {},
         "expect ok|fail [result=..] [error=..] [count=..] [data=..]",
         kNothing,
         nullptr},
        {"repeat",
         {},
         none,
         false,
         {},
         {},
         {},
         "repeat VAR in A..B|X,Y,..: STEP  (or a block of steps up to 'end')",
         kNothing,
         nullptr},
        {"end", {}, none, false, {}, {}, {}, "end  (closes a repeat block)", kNothing, nullptr},
        {"device", {}, none, false, {}, {}, {}, kDeviceUsage.c_str(), kNothing, nullptr},
        {"include",
         {},
         none,
         false,
         {},
         {},
         {},
         "include FILE  (its devices and steps, here)",
         kNothing,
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

const OptionRule* findOption(const Verb& verb, const std::string& key) {
    for (const OptionRule& o : verb.options) {
        if (key == o.key) {
            return &o;
        }
    }
    return nullptr;
}

} // namespace zmxsim
