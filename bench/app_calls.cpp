#include "bench/app_calls.h"

#include "stream/vendor_ioctl.h"

#include <algorithm>

namespace zmxbench {

namespace {

constexpr BYTE kRegisterRequest = 0x01;

void PutHeader(BYTE* header, WORD address) {
    header[0] = kRegisterRequest;
    header[1] = static_cast<BYTE>(address & 0xFF);
    header[2] = static_cast<BYTE>(address >> 8);
    header[3] = 0; // wIndex
    header[4] = 0;
}

} // namespace

bool AppVendorIn(HANDLE file, WORD address, void* buffer, DWORD length) {
    BYTE header[VENDOR_REQUEST_HEADER_SIZE];
    PutHeader(header, address);
    DWORD actual = 0;
    return DeviceIoControl(file, IOCTL_VENDOR_REQUEST_IN, header, sizeof header, buffer, length,
                           &actual, nullptr) &&
           actual == length;
}

std::vector<BYTE> VendorOutInput(WORD address, const std::vector<BYTE>& data) {
    std::vector<BYTE> input(VENDOR_REQUEST_HEADER_SIZE + data.size());
    PutHeader(input.data(), address);
    std::copy(data.begin(), data.end(), input.begin() + VENDOR_REQUEST_HEADER_SIZE);
    return input;
}

bool AppVendorOut(HANDLE file, std::vector<BYTE>& input) {
    BYTE count = 0;
    DWORD actual = 0;
    DWORD length = static_cast<DWORD>(input.size());
    return DeviceIoControl(file, IOCTL_VENDOR_REQUEST_OUT, input.data(), length, &count,
                           sizeof count, &actual, nullptr) &&
           actual == 1 && count == length - VENDOR_REQUEST_HEADER_SIZE;
}

bool AppWrite(HANDLE file, const void* data, DWORD size) {
    DWORD written = 0;
    return WriteFile(file, data, size, &written, nullptr) && written == size;
}

bool AppRead(HANDLE file, void* buffer, DWORD size) {
    DWORD read = 0;
    return ReadFile(file, buffer, size, &read, nullptr) && read == size;
}

} // namespace zmxbench
