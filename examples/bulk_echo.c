/* Sends a file over bulk OUT and reads it back over bulk IN, as a loopback
 * device returns it, with the error handling the driver's results need.
 *
 *   bulk_echo FILE
 *
 * WriteFile and ReadFile on "ZMX1:" report a failed USB transfer in two
 * ways: WriteFile returns TRUE with fewer bytes written than asked (the
 * chunks of 4096 bytes before the failure went out, the rest did not), and
 * ReadFile returns TRUE with 0 bytes read. In both cases GetLastError says
 * why. The driver has already recovered the pipe (after a stall) or reset
 * the device (after it stopped answering), so the program tries again.
 * Exits 0 when every byte came back unchanged. */
#include "stream/vendor_ioctl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_FILE     (1024L * 1024L)
#define MAX_ATTEMPTS 3

/* Reads the whole file into a buffer the caller frees; null when it cannot. */
static BYTE* LoadFile(const char* path, DWORD* size) {
    FILE* file = fopen(path, "rb");
    BYTE* bytes = NULL;
    long length;
    if (file == NULL) {
        return NULL;
    }
    if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) > 0 && length <= MAX_FILE &&
        fseek(file, 0, SEEK_SET) == 0) {
        bytes = (BYTE*)malloc((size_t)length);
        if (bytes != NULL && fread(bytes, 1, (size_t)length, file) != (size_t)length) {
            free(bytes);
            bytes = NULL;
        }
        *size = (DWORD)length;
    }
    fclose(file);
    return bytes;
}

/* Writes all `size` bytes. A write that stops short is resumed from the
 * first byte not written, up to MAX_ATTEMPTS times. */
static BOOL SendAll(HANDLE device, const BYTE* bytes, DWORD size) {
    DWORD done = 0;
    int attempts = 0;
    while (done < size) {
        DWORD written = 0;
        if (!WriteFile(device, bytes + done, size - done, &written, NULL)) {
            /* the handle itself was refused: not open, no write access, removed */
            printf("write refused (error %lu)\n", (unsigned long)GetLastError());
            return FALSE;
        }
        done += written;
        if (done < size) {
            DWORD error = GetLastError();
            if (++attempts == MAX_ATTEMPTS || error == ERROR_TIMEOUT) {
                /* after a time-out the device may hold part of the failed
                 * chunk: sending it again could duplicate bytes */
                printf("write stopped after %lu bytes (error %lu); giving up\n",
                       (unsigned long)done, (unsigned long)error);
                return FALSE;
            }
            printf("write stopped after %lu bytes (error %lu); sending the rest again\n",
                   (unsigned long)done, (unsigned long)error);
        }
    }
    printf("sent %lu bytes\n", (unsigned long)done);
    return TRUE;
}

/* Reads until `size` bytes have come. A read gets what the device has
 * ready, so it may return fewer bytes than asked; 0 bytes is a failure. */
static BOOL ReceiveAll(HANDLE device, BYTE* bytes, DWORD size) {
    DWORD done = 0;
    int attempts = 0;
    while (done < size) {
        DWORD got = 0;
        /* a read that succeeds sets no last error: clear it first, so that
         * 0 bytes with ERROR_SUCCESS shows an empty packet from the device */
        SetLastError(ERROR_SUCCESS);
        if (!ReadFile(device, bytes + done, size - done, &got, NULL)) {
            printf("read refused (error %lu)\n", (unsigned long)GetLastError());
            return FALSE;
        }
        if (got == 0) {
            DWORD error = GetLastError();
            if (++attempts == MAX_ATTEMPTS || error == ERROR_TIMEOUT ||
                error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE) {
                printf("read failed after %lu bytes (error %lu); giving up\n", (unsigned long)done,
                       (unsigned long)error);
                return FALSE;
            }
            printf("read failed after %lu bytes (error %lu); trying again\n", (unsigned long)done,
                   (unsigned long)error);
            continue;
        }
        done += got;
    }
    return TRUE;
}

int main(int argc, char** argv) {
    HANDLE device;
    BYTE* sent;
    BYTE* received = NULL;
    DWORD size = 0;
    int exitCode = 1;

    if (argc != 2) {
        printf("usage: bulk_echo FILE\n");
        return 1;
    }
    sent = LoadFile(argv[1], &size);
    if (sent == NULL) {
        printf("cannot read %s\n", argv[1]);
        return 1;
    }
    device = CreateFileW(ZMX_FIRST_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                         OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) {
        printf("cannot open ZMX1: (error %lu)\n", (unsigned long)GetLastError());
        free(sent);
        return 1;
    }

    printf("sending %lu bytes\n", (unsigned long)size);
    received = (BYTE*)malloc(size);
    if (received != NULL && SendAll(device, sent, size) && ReceiveAll(device, received, size)) {
        if (memcmp(sent, received, size) == 0) {
            printf("read back %lu bytes, equal to the file\n", (unsigned long)size);
            exitCode = 0;
        } else {
            printf("read back %lu bytes, different from the file\n", (unsigned long)size);
        }
    }

    if (!CloseHandle(device)) {
        printf("closing ZMX1: failed (error %lu)\n", (unsigned long)GetLastError());
        exitCode = 1;
    }
    free(received);
    free(sent);
    return exitCode;
}
