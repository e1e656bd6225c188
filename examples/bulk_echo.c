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
 * the device (after it stopped answering); the program reads back what the
 * device kept and sends the rest again, so that no byte is lost either way.
 * Exits 0 when every byte came back unchanged. */
#include "stream/vendor_ioctl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_FILE     (1024L * 1024L)
#define MAX_ATTEMPTS 4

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

/* Reads what the device gives back of the `expected` bytes just written,
 * into `bytes`. A loopback device returns what it holds at once; a read
 * that times out (ERROR_TIMEOUT) says it holds nothing more, as after a
 * reset, which empties its buffer. A read that failed otherwise (a stall:
 * the driver has cleared it) is tried again. Returns the bytes that came,
 * or -1 when reading failed for good. */
static long ReadBack(HANDLE device, BYTE* bytes, DWORD expected) {
    DWORD done = 0;
    int attempts = 0;
    while (done < expected) {
        DWORD got = 0;
        DWORD error;
        /* a read that succeeds sets no last error: clear it first, so that
         * 0 bytes with ERROR_SUCCESS shows an empty packet from the device */
        SetLastError(ERROR_SUCCESS);
        if (!ReadFile(device, bytes + done, expected - done, &got, NULL)) {
            printf("read refused (error %lu)\n", (unsigned long)GetLastError());
            return -1;
        }
        if (got > 0) {
            done += got;
            continue;
        }
        error = GetLastError();
        if (error == ERROR_TIMEOUT) {
            break; /* the device holds nothing more */
        }
        if (++attempts == MAX_ATTEMPTS || error == ERROR_ACCESS_DENIED ||
            error == ERROR_INVALID_HANDLE) {
            printf("read failed after %lu bytes (error %lu); giving up\n", (unsigned long)done,
                   (unsigned long)error);
            return -1;
        }
        printf("read failed after %lu bytes (error %lu); trying again\n", (unsigned long)done,
               (unsigned long)error);
    }
    return (long)done;
}

/* Sends `size` bytes and reads them back into `received`. Only what came
 * back counts as delivered: after a write that stopped short with
 * ERROR_GEN_FAILURE the program cannot tell a stall (the device kept the
 * chunks before the failed one) from a device that stopped responding (the
 * driver reset it, and a reset may empty its buffer). So it reads back what
 * the device holds and sends again from the first byte that did not come
 * back, up to MAX_ATTEMPTS times. */
static BOOL Echo(HANDLE device, const BYTE* sent, BYTE* received, DWORD size) {
    DWORD back = 0; /* bytes that came back unchanged */
    int attempts = 0;
    while (back < size) {
        DWORD written = 0;
        DWORD error;
        long got;
        if (!WriteFile(device, sent + back, size - back, &written, NULL)) {
            /* the handle itself was refused: not open, no write access, removed */
            printf("write refused (error %lu)\n", (unsigned long)GetLastError());
            return FALSE;
        }
        error = written < size - back ? GetLastError() : ERROR_SUCCESS;
        if (error != ERROR_SUCCESS) {
            printf("write stopped after %lu bytes (error %lu)\n", (unsigned long)(back + written),
                   (unsigned long)error);
        }
        got = ReadBack(device, received + back, written);
        if (got < 0) {
            return FALSE;
        }
        if (memcmp(sent + back, received + back, (size_t)got) != 0) {
            printf("the device gave back other bytes\n");
            return FALSE;
        }
        back += (DWORD)got;
        if (back < size) {
            if (++attempts == MAX_ATTEMPTS) {
                printf("%lu bytes came back; giving up\n", (unsigned long)back);
                return FALSE;
            }
            printf("%lu bytes came back; sending again from there\n", (unsigned long)back);
        }
    }
    printf("sent %lu bytes\n", (unsigned long)size);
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
    if (received != NULL && Echo(device, sent, received, size)) {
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
