// The rules of the PE format that the loader's parser (pe_image.h) holds an
// image to beyond its bounds: what the headers may say for this platform,
// which base relocations a machine may carry, that no two of the tables the
// loader reads or writes share a byte, and the image checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::pe {

constexpr uint16_t kSubsystemWindowsCeGui = 9;
// FileAlignment: a power of two from 512 to 64K.
constexpr uint32_t kMinFileAlignment = 512;
constexpr uint32_t kMaxFileAlignment = 65536;
// The operating system and subsystem versions an image may require: at most
// the platform's own (7.0); at least 6.0, the first version with the kernel
// and driver model that 7.0 keeps.
constexpr uint16_t kPlatformVersion[2] = {7, 0};
constexpr uint16_t kOldestVersion[2] = {6, 0};

// True when a version (major, minor) lies in [kOldestVersion, kPlatformVersion].
bool versionSupported(uint16_t major, uint16_t minor);

// True when a base relocation of `type` (not ABSOLUTE) belongs in an image
// for `machine`: HIGHLOW everywhere; ARM_MOV32 in ARM and Thumb images;
// THUMB_MOV32 in Thumb images only; ARM_MOV32 not in a Thumb-2-only image.
bool relocationAllowed(uint16_t machine, uint16_t type);
// Text for a base relocation type ("THUMB_MOV32 (7)").
std::string relocationName(uint16_t type);

// A table of the image as the loader reads or writes it.
struct TableRange {
    std::string what; // "the import address table of COREDLL.DLL"
    uint32_t rva = 0;
    uint32_t size = 0;
};

// False with `error` naming two of the ranges that share a byte. Empty
// ranges take no room.
bool tablesApart(std::vector<TableRange> ranges, std::string& error);

// Where CheckSum lies in the file: false when the file has no PE32
// optional header to hold it.
bool checksumOffset(const uint8_t* data, size_t size, uint32_t& offset);
// The PE checksum of the file: the 16-bit one's-complement-style sum of its
// words with carries folded in, the CheckSum field itself left out, plus
// the file's length.
uint32_t computeChecksum(const uint8_t* data, size_t size, uint32_t offset);

} // namespace sim::pe
