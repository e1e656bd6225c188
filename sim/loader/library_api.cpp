#include "sim/loader/library_api.h"

#include "sim/base/text.h"
#include "sim/loader/loader.h"
#include "sim/machine.h"
#include "sim/observe/log_format.h"

#include <string>

namespace sim {

HMODULE LoadDriverLibrary(Machine& machine, std::u16string_view name) {
    std::string args = "\"" + toUtf8(name) + "\"";
    if (machine.faults().shouldFail("LoadLibrary")) {
        setThreadLastError(ERROR_NOT_ENOUGH_MEMORY);
        machine.calls().add("LoadLibrary", args, failedWith("NULL", ERROR_NOT_ENOUGH_MEMORY));
        return nullptr;
    }
    Loader::Report report;
    HMODULE module = machine.loader().load(name, &report);
    if (module == nullptr) {
        std::string result = failedWith("NULL", threadLastError());
        if (!report.path.empty()) {
            args += " " + report.path;
            result += ": " + report.why;
        }
        machine.calls().add("LoadLibrary", args, result);
        return nullptr;
    }
    std::string result = hexValue(module) + report.note;
    if (report.references > 1) {
        result += " (references " + std::to_string(report.references) + ")";
    }
    machine.calls().add("LoadLibrary", args, result);
    return module;
}

BOOL FreeDriverLibrary(Machine& machine, HMODULE module) {
    Loader::Report report;
    if (!machine.loader().release(module, &report)) {
        machine.calls().add("FreeLibrary", hexValue(module),
                            failedWith("FALSE", threadLastError()));
        return FALSE;
    }
    std::string args = hexValue(module) + " \"" + toUtf8(report.name) + "\"";
    machine.calls().add("FreeLibrary", args,
                        report.references > 0
                            ? "TRUE (references " + std::to_string(report.references) + ")"
                            : std::string("TRUE (unloaded)"));
    return TRUE;
}

} // namespace sim
