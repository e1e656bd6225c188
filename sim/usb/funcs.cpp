#include "sim/usb/funcs.h"

#include "platform/kernel.h"
#include "sim/machine.h"
#include "sim/usb/bus.h"
#include "sim/usb/host.h"
#include "sim/observe/log_format.h"
#include "sim/observe/wire_log.h"

namespace sim {

namespace {

// The bus of the host controller that made the handle.
UsbBackend& bus(const void* handle) {
    return Machine::current().usb().backendOf(handle);
}

// The texts of a record are made only while the call log keeps records:
// `args` and `result` are callables returning them.
template <class Args, class Result>
void record(const char* op, const Args& args, const Result& result) {
    CallLog& calls = Machine::current().calls();
    if (calls.enabled()) {
        calls.add(op, args(), result());
    }
}

// Counts the call; when it must fail, sets the last error and logs the
// failure (`failure`, the value it returns) as any other.
template <class Args>
bool injected(const char* op, const char* failure, const Args& args, DWORD lastError) {
    if (!Machine::current().faults().shouldFail(op)) {
        return false;
    }
    SetLastError(lastError);
    record(op, args, [&] { return injectedFailure(failure, lastError); });
    return true;
}

std::string handleResult(const void* handle) {
    return handle != nullptr ? pointerText(handle) : failedWith("NULL", threadLastError());
}

std::string notifyArgs(LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID parameter, DWORD flags) {
    return " notify=" + pointerText(reinterpret_cast<const void*>(notify)) +
           " param=" + pointerText(parameter) + " flags=" + hexText(flags);
}

LPCUSB_DEVICE GetDeviceInfoOp(USB_HANDLE hDevice) {
    auto args = [&] { return std::string("hDevice=" + pointerText(hDevice)); };
    if (injected("GetDeviceInfo", "NULL", args, ERROR_GEN_FAILURE)) {
        return nullptr;
    }
    LPCUSB_DEVICE info = bus(hDevice).devices().getDeviceInfo(hDevice);
    record("GetDeviceInfo", args, [&] { return handleResult(info); });
    return info;
}

BOOL RegisterNotificationRoutineOp(USB_HANDLE hDevice, LPDEVICE_NOTIFY_ROUTINE routine,
                                   LPVOID parameter) {
    auto args = [&] {
        return std::string("hDevice=" + pointerText(hDevice) +
                           " routine=" + pointerText(reinterpret_cast<const void*>(routine)) +
                           " param=" + pointerText(parameter));
    };
    if (injected("RegisterNotificationRoutine", "FALSE", args, ERROR_GEN_FAILURE)) {
        return FALSE;
    }
    BOOL result = bus(hDevice).devices().registerNotificationRoutine(hDevice, routine, parameter);
    record("RegisterNotificationRoutine", args, [&] { return boolResult(result); });
    return result;
}

USB_PIPE OpenPipeOp(USB_HANDLE hDevice, LPCUSB_ENDPOINT_DESCRIPTOR endpoint) {
    auto args = [&] {
        return std::string("hDevice=" + pointerText(hDevice) + " endpoint=" +
                           (endpoint ? hexText(endpoint->bEndpointAddress) : std::string("NULL")));
    };
    if (injected("OpenPipe", "NULL", args, ERROR_GEN_FAILURE)) {
        return nullptr;
    }
    USB_PIPE pipe = bus(hDevice).devices().openPipe(hDevice, endpoint);
    record("OpenPipe", args, [&] { return handleResult(pipe); });
    return pipe;
}

BOOL ClosePipeOp(USB_PIPE hPipe) {
    auto args = [&] { return std::string("hPipe=" + pointerText(hPipe)); };
    if (injected("ClosePipe", "FALSE", args, ERROR_GEN_FAILURE)) {
        return FALSE;
    }
    BOOL result = bus(hPipe).devices().closePipe(hPipe);
    record("ClosePipe", args, [&] { return boolResult(result); });
    return result;
}

BOOL ResetPipeOp(USB_PIPE hPipe) {
    auto args = [&] { return std::string("hPipe=" + pointerText(hPipe)); };
    if (injected("ResetPipe", "FALSE", args, ERROR_GEN_FAILURE)) {
        return FALSE;
    }
    BOOL result = bus(hPipe).devices().resetPipe(hPipe);
    record("ResetPipe", args, [&] { return boolResult(result); });
    return result;
}

BOOL IsPipeHaltedOp(USB_PIPE hPipe, LPBOOL halted) {
    auto args = [&] { return std::string("hPipe=" + pointerText(hPipe)); };
    if (injected("IsPipeHalted", "FALSE", args, ERROR_GEN_FAILURE)) {
        return FALSE;
    }
    BOOL result = bus(hPipe).devices().isPipeHalted(hPipe, halted);
    record("IsPipeHalted", args, [&] {
        return result ? std::string(*halted ? "TRUE, halted" : "TRUE, not halted")
                      : boolResult(result);
    });
    return result;
}

BOOL ResetDefaultPipeOp(USB_HANDLE hDevice) {
    auto args = [&] { return std::string("hDevice=" + pointerText(hDevice)); };
    if (injected("ResetDefaultPipe", "FALSE", args, ERROR_GEN_FAILURE)) {
        return FALSE;
    }
    BOOL result = bus(hDevice).devices().resetDefaultPipe(hDevice);
    record("ResetDefaultPipe", args, [&] { return boolResult(result); });
    return result;
}

BOOL IsDefaultPipeHaltedOp(USB_HANDLE hDevice, LPBOOL halted) {
    auto args = [&] { return std::string("hDevice=" + pointerText(hDevice)); };
    if (injected("IsDefaultPipeHalted", "FALSE", args, ERROR_GEN_FAILURE)) {
        return FALSE;
    }
    BOOL result = bus(hDevice).devices().isDefaultPipeHalted(hDevice, halted);
    record("IsDefaultPipeHalted", args, [&] {
        return result ? std::string(*halted ? "TRUE, halted" : "TRUE, not halted")
                      : boolResult(result);
    });
    return result;
}

USB_TRANSFER IssueVendorTransferOp(USB_HANDLE hDevice, LPTRANSFER_NOTIFY_ROUTINE notify,
                                   LPVOID parameter, DWORD flags, LPCUSB_DEVICE_REQUEST setup,
                                   LPVOID buffer, ULONG physical) {
    auto args = [&] {
        std::string text = "hDevice=" + pointerText(hDevice) + notifyArgs(notify, parameter, flags);
        if (setup != nullptr) {
            auto bytes = setupBytes(*setup);
            text += " setup=[" + hexBytes(bytes.data(), bytes.size()) + "]";
        } else {
            text += " setup=NULL";
        }
        return text + " buffer=" + pointerText(buffer) + " phys=" + hexText(physical);
    };
    if (injected("IssueVendorTransfer", "NULL", args, ERROR_NOT_ENOUGH_MEMORY)) {
        return nullptr;
    }
    USB_TRANSFER t =
        bus(hDevice).issueVendorTransfer(hDevice, notify, parameter, flags, setup, buffer);
    record("IssueVendorTransfer", args, [&] { return handleResult(t); });
    return t;
}

USB_TRANSFER IssueBulkTransferOp(USB_PIPE hPipe, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID parameter,
                                 DWORD flags, DWORD size, LPVOID buffer, ULONG physical) {
    auto args = [&] {
        return std::string("hPipe=" + pointerText(hPipe) + notifyArgs(notify, parameter, flags) +
                           " size=" + std::to_string(size) + " buffer=" + pointerText(buffer) +
                           " phys=" + hexText(physical));
    };
    if (injected("IssueBulkTransfer", "NULL", args, ERROR_NOT_ENOUGH_MEMORY)) {
        return nullptr;
    }
    USB_TRANSFER t = bus(hPipe).issueBulkTransfer(hPipe, notify, parameter, flags, size, buffer);
    record("IssueBulkTransfer", args, [&] { return handleResult(t); });
    return t;
}

USB_TRANSFER featureOp(const char* op, bool set, USB_HANDLE hDevice,
                       LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID parameter, DWORD flags,
                       WORD feature, UCHAR index) {
    auto args = [&] {
        return std::string("hDevice=" + pointerText(hDevice) +
                           notifyArgs(notify, parameter, flags) +
                           " feature=" + std::to_string(feature) + " index=" + hexText(index));
    };
    if (injected(op, "NULL", args, ERROR_NOT_ENOUGH_MEMORY)) {
        return nullptr;
    }
    USB_TRANSFER t =
        bus(hDevice).featureRequest(hDevice, notify, parameter, flags, feature, index, set);
    record(op, args, [&] { return handleResult(t); });
    return t;
}

USB_TRANSFER SetFeatureOp(USB_HANDLE hDevice, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID parameter,
                          DWORD flags, WORD feature, UCHAR index) {
    return featureOp("SetFeature", true, hDevice, notify, parameter, flags, feature, index);
}

USB_TRANSFER ClearFeatureOp(USB_HANDLE hDevice, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID parameter,
                            DWORD flags, WORD feature, UCHAR index) {
    return featureOp("ClearFeature", false, hDevice, notify, parameter, flags, feature, index);
}

BOOL GetTransferStatusOp(USB_TRANSFER hTransfer, LPDWORD bytes, LPDWORD usbError) {
    auto args = [&] { return std::string("hTransfer=" + pointerText(hTransfer)); };
    if (injected("GetTransferStatus", "FALSE", args, ERROR_GEN_FAILURE)) {
        return FALSE;
    }
    DWORD count = 0;
    DWORD error = 0;
    BOOL result = bus(hTransfer).getTransferStatus(hTransfer, &count, &error);
    if (result) {
        if (bytes != nullptr) {
            *bytes = count;
        }
        if (usbError != nullptr) {
            *usbError = error;
        }
        record("GetTransferStatus", args, [&] {
            return "TRUE, bytes " + std::to_string(count) + ", USB error " + hexText(error);
        });
    } else {
        record("GetTransferStatus", args, [&] { return boolResult(result); });
    }
    return result;
}

BOOL CloseTransferOp(USB_TRANSFER hTransfer) {
    auto args = [&] { return std::string("hTransfer=" + pointerText(hTransfer)); };
    if (injected("CloseTransfer", "FALSE", args, ERROR_GEN_FAILURE)) {
        return FALSE;
    }
    BOOL result = bus(hTransfer).closeTransfer(hTransfer);
    record("CloseTransfer", args, [&] { return boolResult(result); });
    return result;
}

const USB_FUNCS kUsbFuncs = {
    sizeof(USB_FUNCS),
    &GetDeviceInfoOp,
    &RegisterNotificationRoutineOp,
    &OpenPipeOp,
    &ClosePipeOp,
    &ResetPipeOp,
    &IsPipeHaltedOp,
    &ResetDefaultPipeOp,
    &IsDefaultPipeHaltedOp,
    &IssueVendorTransferOp,
    &IssueBulkTransferOp,
    &SetFeatureOp,
    &ClearFeatureOp,
    &GetTransferStatusOp,
    &CloseTransferOp,
};

} // namespace

LPCUSB_FUNCS usbFuncs() {
    return &kUsbFuncs;
}

} // namespace sim
