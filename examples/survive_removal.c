/* Keeps polling a device register across a removal of the device.
 *
 *   survive_removal
 *
 * Polls the 16-bit register at 0x0000 every 100 ms. When the device is
 * removed, the driver refuses the handle (ERROR_INVALID_HANDLE; once the
 * stream device is gone, ERROR_DEVICE_NOT_CONNECTED). The program then
 * closes the handle at once: the driver's removal waits up to 10 seconds
 * for that close before it lets the device go. It then opens "ZMX1:" again
 * every 200 ms until a device is back, reads the register once more and
 * exits 0. Other failures (ERROR_GEN_FAILURE, ERROR_TIMEOUT: the driver has
 * recovered the device meanwhile) are tried again. */
#include "stream/vendor_ioctl.h"

#include <stdio.h>

#define REQUEST_REGISTERS   0x01
#define STATUS_REGISTER     0x0000
#define POLL_MS             100
#define REOPEN_MS           200
#define MAX_POLLS           1000 /* the device should go away before these are done */
#define MAX_REOPENS         300
#define MAX_FAILURES_IN_ROW 20

static HANDLE OpenDevice(void) {
    return CreateFileW(ZMX_FIRST_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                       0, NULL);
}

/* One vendor IN request for the register; FALSE with the last error. */
static BOOL ReadStatus(HANDLE device, WORD* status) {
    BYTE header[VENDOR_REQUEST_HEADER_SIZE] = {REQUEST_REGISTERS, STATUS_REGISTER & 0xFF,
                                               STATUS_REGISTER >> 8, 0, 0};
    BYTE value[2] = {0, 0};
    DWORD received = 0;
    if (!DeviceIoControl(device, IOCTL_VENDOR_REQUEST_IN, header, sizeof header, value,
                         sizeof value, &received, NULL)) {
        return FALSE;
    }
    *status = (WORD)(value[0] | (value[1] << 8));
    return TRUE;
}

static BOOL IsRemoval(DWORD error) {
    return error == ERROR_INVALID_HANDLE || error == ERROR_DEVICE_NOT_CONNECTED;
}

int main(void) {
    HANDLE device = OpenDevice();
    WORD status = 0;
    DWORD error = ERROR_SUCCESS;
    int polls;
    int failures = 0;
    int reopens;

    if (device == INVALID_HANDLE_VALUE) {
        printf("cannot open ZMX1: (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    printf("ZMX1: open\n");
    if (ReadStatus(device, &status)) {
        printf("status register: 0x%04X\n", status);
    }

    /* poll until the device goes away */
    for (polls = 0; polls < MAX_POLLS; ++polls) {
        Sleep(POLL_MS);
        if (ReadStatus(device, &status)) {
            failures = 0;
            continue;
        }
        error = GetLastError();
        if (IsRemoval(error)) {
            break;
        }
        if (++failures == MAX_FAILURES_IN_ROW) {
            printf("the device keeps failing (error %lu)\n", (unsigned long)error);
            CloseHandle(device);
            return 1;
        }
    }
    if (polls == MAX_POLLS) {
        printf("the device was not removed\n");
        CloseHandle(device);
        return 1;
    }

    /* close at once, so that the removal need not wait for it */
    CloseHandle(device);
    printf("device removed (error %lu): handle closed\n", (unsigned long)error);

    /* open again until a device is back: until then the open fails with
     * ERROR_FILE_NOT_FOUND, or ERROR_ACCESS_DENIED while the removal ends */
    for (reopens = 0; reopens < MAX_REOPENS; ++reopens) {
        Sleep(REOPEN_MS);
        device = OpenDevice();
        if (device != INVALID_HANDLE_VALUE) {
            break;
        }
    }
    if (device == INVALID_HANDLE_VALUE) {
        printf("no device came back (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    printf("ZMX1: open again\n");
    if (!ReadStatus(device, &status)) {
        printf("reading the register failed (error %lu)\n", (unsigned long)GetLastError());
        CloseHandle(device);
        return 1;
    }
    printf("status register: 0x%04X\n", status);
    return CloseHandle(device) ? 0 : 1;
}
