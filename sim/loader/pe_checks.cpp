#include "sim/loader/pe_checks.h"

#include "sim/loader/pe_image.h"
#include "sim/observe/log_format.h"

#include <algorithm>

namespace sim::pe {

bool versionSupported(uint16_t major, uint16_t minor) {
    auto atMost = [](uint16_t aMajor, uint16_t aMinor, const uint16_t(&b)[2]) {
        return aMajor < b[0] || (aMajor == b[0] && aMinor <= b[1]);
    };
    auto atLeast = [](uint16_t aMajor, uint16_t aMinor, const uint16_t(&b)[2]) {
        return aMajor > b[0] || (aMajor == b[0] && aMinor >= b[1]);
    };
    return atMost(major, minor, kPlatformVersion) && atLeast(major, minor, kOldestVersion);
}

bool relocationAllowed(uint16_t machine, uint16_t type) {
    switch (type) {
        case kRelHighLow:
            return true;
        case kRelArmMov32:
            return machine == kMachineArm || machine == kMachineThumb;
        case kRelThumbMov32:
            return machine == kMachineThumb || machine == kMachineArmNt;
        default:
            return false;
    }
}

std::string relocationName(uint16_t type) {
    const char* name = type == kRelAbsolute     ? "ABSOLUTE"
                       : type == kRelHighLow    ? "HIGHLOW"
                       : type == kRelArmMov32   ? "ARM_MOV32"
                       : type == kRelThumbMov32 ? "THUMB_MOV32"
                                                : "type";
    return std::string(name) + " (" + std::to_string(type) + ")";
}

bool tablesApart(std::vector<TableRange> ranges, std::string& error) {
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                                [](const TableRange& r) { return r.size == 0; }),
                 ranges.end());
    std::sort(ranges.begin(), ranges.end(), [](const TableRange& a, const TableRange& b) {
        return a.rva != b.rva ? a.rva < b.rva : a.size > b.size;
    });
    // Sorted by start, a range overlaps an earlier one exactly when it
    // starts before the furthest end seen so far.
    size_t furthest = 0;
    for (size_t i = 1; i < ranges.size(); ++i) {
        const TableRange& before = ranges[furthest];
        uint64_t beforeEnd = static_cast<uint64_t>(before.rva) + before.size;
        const TableRange& r = ranges[i];
        if (r.rva < beforeEnd) {
            error = r.what + " (" + hexText(r.rva) + "+" + hexText(r.size) + ") overlaps " +
                    before.what + " (" + hexText(before.rva) + "+" + hexText(before.size) + ")";
            return false;
        }
        if (static_cast<uint64_t>(r.rva) + r.size > beforeEnd) {
            furthest = i;
        }
    }
    return true;
}

bool checksumOffset(const uint8_t* data, size_t size, uint32_t& offset) {
    if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') {
        return false;
    }
    uint32_t pe = static_cast<uint32_t>(data[0x3C]) | (static_cast<uint32_t>(data[0x3D]) << 8) |
                  (static_cast<uint32_t>(data[0x3E]) << 16) |
                  (static_cast<uint32_t>(data[0x3F]) << 24);
    uint64_t field = static_cast<uint64_t>(pe) + 4 + 20 + 64;
    if (field + 4 > size) {
        return false;
    }
    offset = static_cast<uint32_t>(field);
    return true;
}

uint32_t computeChecksum(const uint8_t* data, size_t size, uint32_t offset) {
    uint64_t sum = 0;
    for (size_t i = 0; i < size; i += 2) {
        if (i == offset || i == static_cast<size_t>(offset) + 2) {
            continue;
        }
        uint32_t word = data[i];
        if (i + 1 < size) {
            word |= static_cast<uint32_t>(data[i + 1]) << 8;
        }
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + size);
}

} // namespace sim::pe
