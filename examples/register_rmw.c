/* Read-modify-write of a device register over the vendor requests.
 *
 *   register_rmw
 *
 * Opens "ZMX1:", reads the 16-bit register at 0x0010 with a vendor IN
 * request, sets bit 7 in it with a vendor OUT request, and reads it back.
 * Exits 0 when the register reads back with the bit set, 1 otherwise. */
#include "stream/vendor_ioctl.h"

#include <stdio.h>

/* The device's register request: wValue is the register address, the data
 * stage its bytes, little-endian. */
#define REQUEST_REGISTERS 0x01
#define STATUS_REGISTER   0x0010
#define STATUS_ENABLE     0x0080

static void FillHeader(BYTE* header, BYTE bRequest, WORD wValue, WORD wIndex) {
    /* the 16-bit fields sit at odd offsets: fill them byte by byte */
    header[0] = bRequest;
    header[1] = (BYTE)(wValue & 0xFF);
    header[2] = (BYTE)(wValue >> 8);
    header[3] = (BYTE)(wIndex & 0xFF);
    header[4] = (BYTE)(wIndex >> 8);
}

/* Reads `length` bytes of registers at `address`. FALSE with the last
 * error when the request failed or the device answered short. */
static BOOL ReadRegisters(HANDLE device, WORD address, BYTE* bytes, DWORD length) {
    BYTE header[VENDOR_REQUEST_HEADER_SIZE];
    DWORD received = 0;
    FillHeader(header, REQUEST_REGISTERS, address, 0);
    if (!DeviceIoControl(device, IOCTL_VENDOR_REQUEST_IN, header, sizeof header, bytes, length,
                         &received, NULL)) {
        return FALSE;
    }
    if (received != length) {
        printf("short answer: %lu of %lu bytes\n", (unsigned long)received, (unsigned long)length);
        return FALSE;
    }
    return TRUE;
}

/* Writes `length` (at most 255) bytes of registers at `address`. */
static BOOL WriteRegisters(HANDLE device, WORD address, const BYTE* bytes, DWORD length) {
    BYTE request[VENDOR_REQUEST_HEADER_SIZE + VENDOR_REQUEST_MAX_DATA];
    BYTE sent = 0;
    DWORD returned = 0;
    DWORD i;
    FillHeader(request, REQUEST_REGISTERS, address, 0);
    for (i = 0; i < length; ++i) {
        request[VENDOR_REQUEST_HEADER_SIZE + i] = bytes[i];
    }
    /* the output buffer receives one count byte: the data bytes sent */
    if (!DeviceIoControl(device, IOCTL_VENDOR_REQUEST_OUT, request,
                         VENDOR_REQUEST_HEADER_SIZE + length, &sent, sizeof sent, &returned,
                         NULL)) {
        return FALSE;
    }
    return returned == 1 && sent == length;
}

int main(void) {
    HANDLE device;
    BYTE value[2];
    WORD status;
    int exitCode = 1;

    device = CreateFileW(ZMX_FIRST_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                         OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) {
        printf("cannot open ZMX1: (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }

    if (!ReadRegisters(device, STATUS_REGISTER, value, sizeof value)) {
        printf("reading the register failed (error %lu)\n", (unsigned long)GetLastError());
        goto done;
    }
    status = (WORD)(value[0] | (value[1] << 8));
    printf("register 0x%04X: 0x%04X\n", STATUS_REGISTER, status);

    status = (WORD)(status | STATUS_ENABLE);
    value[0] = (BYTE)(status & 0xFF);
    value[1] = (BYTE)(status >> 8);
    if (!WriteRegisters(device, STATUS_REGISTER, value, sizeof value)) {
        printf("writing the register failed (error %lu)\n", (unsigned long)GetLastError());
        goto done;
    }
    printf("register 0x%04X := 0x%04X\n", STATUS_REGISTER, status);

    if (!ReadRegisters(device, STATUS_REGISTER, value, sizeof value)) {
        printf("reading the register back failed (error %lu)\n", (unsigned long)GetLastError());
        goto done;
    }
    status = (WORD)(value[0] | (value[1] << 8));
    printf("register 0x%04X: 0x%04X\n", STATUS_REGISTER, status);
    exitCode = (status & STATUS_ENABLE) != 0 ? 0 : 1;

done:
    if (!CloseHandle(device)) {
        printf("closing ZMX1: failed (error %lu)\n", (unsigned long)GetLastError());
        exitCode = 1;
    }
    return exitCode;
}
