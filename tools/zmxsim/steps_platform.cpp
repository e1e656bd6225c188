// Steps on the platform: installing the driver, the registry, failing a
// platform call, letting emulated time pass.
#include "sim/base/text.h"
#include "sim/registry/registry.h"
#include "sim/usb/host.h"
#include "tools/zmxsim/steps.h"

#include <sstream>

namespace zmxsim {

namespace {

Outcome installOrUninstall(Stage& s, const Step& step, bool doInstall) {
    Outcome o;
    std::u16string dll = kDriverLibrary;
    if (step.has("dll")) {
        dll = sim::toUtf16(step.textOf("dll"));
    }
    o.result =
        doInstall ? s.machine().usb().installDriver(dll) : s.machine().usb().uninstallDriver(dll);
    o.lastError = GetLastError();
    std::ostringstream note;
    note << s.machine().usb().clientDriverIds().size() << " client id(s), "
         << s.machine().usb().clientSettings().size() << " settings registered";
    o.note = note.str();
    return o;
}

} // namespace

Outcome install(Stage& s, const Step& step) {
    return installOrUninstall(s, step, true);
}

Outcome uninstall(Stage& s, const Step& step) {
    return installOrUninstall(s, step, false);
}

Outcome registry(Stage& s, const Step& step) {
    Outcome o;
    std::u16string key = sim::toUtf16(step.textOf("key"));
    if (step.hasWord("set")) {
        if (!step.has("name") || (step.has("dword") == step.has("sz"))) {
            o.error = "registry set needs name= and one of dword= or sz=";
            return o;
        }
        std::u16string name = sim::toUtf16(step.textOf("name"));
        if (step.has("dword")) {
            s.machine().registry().setDword(key, name, static_cast<DWORD>(step.number("dword")));
        } else {
            s.machine().registry().setString(key, name, sim::toUtf16(step.textOf("sz")));
        }
        o.result = true;
        return o;
    }
    o.result = s.machine().registry().keyExists(key);
    std::string dump = s.machine().registry().dump(key);
    while (!dump.empty() && dump.back() == '\n') {
        dump.pop_back();
    }
    o.note = o.result ? "\n" + dump : "no such key";
    return o;
}

Outcome failCall(Stage& s, const Step& step) {
    Outcome o;
    unsigned nth = static_cast<unsigned>(step.number("nth"));
    std::string operation = step.textOf("operation");
    s.machine().faults().failNth(operation, nth);
    o.result = true;
    o.note = "call " + std::to_string(nth) + " from now of " + operation + " fails";
    return o;
}

Outcome wait(Stage& s, const Step& step) {
    Outcome o;
    s.waitMs(static_cast<double>(step.number("ms")));
    o.result = true;
    return o;
}

} // namespace zmxsim
