/*
 * Builds the name-to-address table from one export list, expanded so that each name becomes both
 * the key string and the function whose address is stored.
 */
#include "bench/driver_exports.h"

#include "platform/platform.h"
#include "binding/device_arrival.h"
#include "install/installation.h"
#include "stream/bulk_io.h"
#include "stream/stream_entry.h"
#include "stream/vendor_request.h"

extern "C" BOOL DllMain(HANDLE hinstDLL, DWORD dwReason, LPVOID lpvReserved);

namespace zmxbench {

std::map<std::string, void*> DriverExports() {
    std::map<std::string, void*> exports = {
#define ZMX_DEF_EXPORT(name) {#name, reinterpret_cast<void*>(&name)},
#include "zelmorix_exports.inc"
#undef ZMX_DEF_EXPORT
    };
    // DllMain is added separately, through the declaration above.
    exports["DllMain"] = reinterpret_cast<void*>(&DllMain);
    return exports;
}

} // namespace zmxbench
