/* Keeps polling a device register across a removal of the device.
 *
 *   survive_removal
 *
 * Polls the 16-bit register at 0x0000 every 100 ms. When the device is
 * removed, the driver refuses the handle (ERROR_INVALID_HANDLE; once the
 * stream device is gone, ERROR_DEVICE_NOT_CONNECTED). The program then
 * closes the handle at once: the driver's removal waits up to 10 seconds
 * for that close before it lets the device go. Every 200 ms it then tries
 * the names "ZMX1:" to "ZMX9:" until one opens: a device plugged again
 * while the old one's removal still runs is bound under the next free
 * number ("ZMX2:") and keeps it. It reads the register once more and exits
 * 0. Other failures (ERROR_GEN_FAILURE, ERROR_TIMEOUT: the driver has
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
#define HIGHEST_NUMBER      9

/* Opens the first of "ZMX1:" to "ZMX9:" that opens; `number` says which.
 * Until a device is there each fails with ERROR_FILE_NOT_FOUND, or with
 * ERROR_ACCESS_DENIED while a removal still runs. */
static HANDLE OpenDevice(int* number) {
    WCHAR name[] = ZMX_TEXT("ZMX1:");
    int n;
    for (n = 1; n <= HIGHEST_NUMBER; ++n) {
        HANDLE device;
        name[3] = (WCHAR)('0' + n);
        device = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (device != INVALID_HANDLE_VALUE) {
            *number = n;
            return device;
        }
    }
    return INVALID_HANDLE_VALUE;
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
    int number = 0;
    HANDLE device = OpenDevice(&number);
    WORD status = 0;
    DWORD error = ERROR_SUCCESS;
    int polls;
    int failures = 0;
    int reopens;

    if (device == INVALID_HANDLE_VALUE) {
        printf("cannot open ZMX1: to ZMX%d: (error %lu)\n", HIGHEST_NUMBER,
               (unsigned long)GetLastError());
        return 1;
    }
    printf("ZMX%d: open\n", number);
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
        printf("reading the register failed (error %lu); polling on\n", (unsigned long)error);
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

    /* open again until a device is back, under whichever name */
    for (reopens = 0; reopens < MAX_REOPENS; ++reopens) {
        Sleep(REOPEN_MS);
        device = OpenDevice(&number);
        if (device != INVALID_HANDLE_VALUE) {
            break;
        }
    }
    if (device == INVALID_HANDLE_VALUE) {
        printf("no device came back (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    printf("ZMX%d: open again\n", number);
    if (!ReadStatus(device, &status)) {
        printf("reading the register failed (error %lu)\n", (unsigned long)GetLastError());
        CloseHandle(device);
        return 1;
    }
    printf("status register: 0x%04X\n", status);
    return CloseHandle(device) ? 0 : 1;
}
