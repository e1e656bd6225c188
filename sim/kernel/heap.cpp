// The local heap: LocalAlloc and LocalFree.
#include "sim/kernel/kernel_objects.h"
#include "sim/observe/log_format.h"
#include "sim/machine.h"

using sim::Machine;

extern "C" {

HLOCAL LocalAlloc(UINT uFlags, UINT uBytes) {
    Machine& machine = Machine::current();
    HLOCAL block = nullptr;
    if (machine.faults().shouldFail("LocalAlloc")) {
        sim::setThreadLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else if ((uFlags & ~(LMEM_FIXED | LMEM_ZEROINIT)) != 0) {
        // Only fixed blocks exist here; movable memory is not offered.
        sim::setThreadLastError(ERROR_INVALID_PARAMETER);
    } else {
        block = machine.kernel().allocate(uBytes, (uFlags & LMEM_ZEROINIT) != 0);
        if (block == nullptr) {
            sim::setThreadLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    if (machine.calls().enabled()) {
        machine.calls().add("LocalAlloc",
                            "flags=" + sim::hexText(uFlags) + " bytes=" + std::to_string(uBytes),
                            block != nullptr ? sim::pointerText(block)
                                             : "NULL, " + sim::errorName(sim::threadLastError()));
    }
    return block;
}

HLOCAL LocalFree(HLOCAL hMem) {
    Machine& machine = Machine::current();
    HLOCAL result = nullptr;
    if (hMem != nullptr && !machine.kernel().free(hMem)) {
        machine.kernel().reportViolation("LocalFree of " + sim::pointerText(hMem) +
                                         ", which is not a live block (double or foreign free)");
        sim::setThreadLastError(ERROR_INVALID_HANDLE);
        result = hMem;
    }
    if (machine.calls().enabled()) {
        machine.calls().add("LocalFree", sim::pointerText(hMem),
                            result == nullptr ? std::string("NULL")
                                              : sim::pointerText(result) + ", " +
                                                    sim::errorName(sim::threadLastError()));
    }
    return result;
}

} // extern "C"
