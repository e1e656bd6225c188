// Builds small PE32 DLL images for 32-bit ARM, for the loader's tests: a
// .text, .rdata (imports and exports), .data and .reloc section at fixed
// places, from a description a test can bend into any shape, and named
// offsets of the header fields a test may overwrite in the bytes.
#pragma once

#include "sim/loader/pe_image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pe_test {

// Where the fields lie in every image the builder makes.
constexpr uint32_t kPeOffset = 0x40;
constexpr uint32_t kCoffOffset = kPeOffset + 4;
constexpr uint32_t kOptionalOffset = kCoffOffset + 20;
constexpr uint32_t kOptionalSize = 224;
constexpr uint32_t kSectionTableOffset = kOptionalOffset + kOptionalSize;
constexpr uint32_t kSectionEntrySize = 40;
constexpr uint32_t kHeadersSize = 0x400;
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
// Section RVAs.
constexpr uint32_t kTextRva = 0x1000;
constexpr uint32_t kRdataRva = 0x2000;
constexpr uint32_t kDataRva = 0x3000;
constexpr uint32_t kRelocRva = 0x4000;
constexpr uint32_t kImageSize = 0x5000;
// Optional header fields, from the optional header's start.
constexpr uint32_t kOptMagic = 0;
constexpr uint32_t kOptEntry = 16;
constexpr uint32_t kOptImageBase = 28;
constexpr uint32_t kOptSectionAlignment = 32;
constexpr uint32_t kOptFileAlignment = 36;
constexpr uint32_t kOptOsVersion = 40;
constexpr uint32_t kOptSubsystemVersion = 48;
constexpr uint32_t kOptSizeOfImage = 56;
constexpr uint32_t kOptSizeOfHeaders = 60;
constexpr uint32_t kOptCheckSum = 64;
constexpr uint32_t kOptSubsystem = 68;
constexpr uint32_t kOptDirectoryCount = 92;
constexpr uint32_t kOptDirectories = 96;
// Section table entry fields.
constexpr uint32_t kSecVirtualSize = 8;
constexpr uint32_t kSecVirtualAddress = 12;
constexpr uint32_t kSecRawSize = 16;
constexpr uint32_t kSecRawOffset = 20;
constexpr uint32_t kSecCharacteristics = 36;
// Section indices in the table.
enum SectionIndex { kText = 0, kRdata = 1, kData = 2, kReloc = 3 };

struct ImportModule {
    std::string module;
    std::vector<std::string> names;
    std::vector<uint32_t> ordinals; // imported by ordinal, after the names
};

struct ExportEntry {
    std::string name;
    uint32_t rva; // with the Thumb bit for code
};

struct PeBuilder {
    uint16_t machine = sim::pe::kMachineThumb;
    uint16_t characteristics =
        sim::pe::kFileExecutableImage | sim::pe::kFile32BitMachine | sim::pe::kFileDll;
    uint32_t imageBase = 0x10000000;
    uint32_t entryRva = 0;
    std::vector<uint8_t> code;
    std::vector<uint8_t> data;
    std::vector<ImportModule> imports;
    std::vector<ExportEntry> exports;
    std::vector<sim::pe::Relocation> relocations;
    bool forwardFirstExport = false; // its address points into the export directory

    // The import address table slot of an import, as build() lays it out.
    uint32_t slotRva(const std::string& module, const std::string& name) const;
    std::vector<uint8_t> build() const;
};

// Little-endian field access in built bytes.
void put16(std::vector<uint8_t>& bytes, uint32_t offset, uint16_t value);
void put32(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t value);
uint32_t get32(const std::vector<uint8_t>& bytes, uint32_t offset);
// Sets CheckSum to the checksum of the bytes as they are (build() does).
void setChecksum(std::vector<uint8_t>& bytes);
uint32_t sectionField(SectionIndex section, uint32_t field);
uint32_t directoryField(uint32_t directory);

// Thumb-2 code: MOVW/MOVT of a 32-bit value into a register (8 bytes).
std::vector<uint8_t> thumbMov32(unsigned reg, uint32_t value);
// ARM code: MOVW/MOVT of a 32-bit value into a register (8 bytes).
std::vector<uint8_t> armMov32(unsigned reg, uint32_t value);
// The value a Thumb or ARM MOVW/MOVT pair at `at` loads.
uint32_t thumbMov32Value(const uint8_t* at);
uint32_t armMov32Value(const uint8_t* at);

} // namespace pe_test
