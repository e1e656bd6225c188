// PE32 images for 32-bit ARM: a bounds-checked parser of what the loader
// needs (headers, sections, imports, exports, base relocations) and the
// layout of an image at a load address. Both work on any host; only mapping
// and running an image needs a 32-bit ARM process (pe_module.h).
//
// The parser accepts the images the loader can load faithfully and refuses,
// with a message that names the cause, everything else: another machine or
// format, thread-local storage, delay-load or by-ordinal imports, forwarded
// exports, and any header, section, directory, table or string that lies
// outside the file or the image or overlaps another. It holds the headers to
// the format's rules for this platform (pe_checks.h): file alignment, the
// size of the headers, subsystem, versions and checksum; every section
// readable; a Thumb image's entry point and code exports with the Thumb bit;
// import slots out of the code and described by an import directory;
// export names in ascending order as stored; base relocation blocks on 4-byte
// boundaries with only the types the machine has; and the import, export and
// relocation tables apart from each other and from the headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::pe {

// Values of the PE format that the loader and its tests name.
constexpr uint16_t kMachineArm = 0x01C0;   // ARM little-endian
constexpr uint16_t kMachineThumb = 0x01C2; // ARM Thumb/Thumb-2 (Windows CE)
constexpr uint16_t kMachineArmNt = 0x01C4; // ARM Thumb-2 only
constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kFile32BitMachine = 0x0100;
constexpr uint16_t kFileDll = 0x2000;
constexpr uint16_t kPe32Magic = 0x010B;
constexpr uint32_t kScnCode = 0x00000020;
constexpr uint32_t kScnInitializedData = 0x00000040;
constexpr uint32_t kScnUninitializedData = 0x00000080;
constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnRead = 0x40000000;
constexpr uint32_t kScnWrite = 0x80000000;
constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelHighLow = 3;
constexpr uint16_t kRelArmMov32 = 5;
constexpr uint16_t kRelThumbMov32 = 7;

// Data directory indices.
enum Directory : uint32_t {
    kDirExport = 0,
    kDirImport = 1,
    kDirResource = 2,
    kDirException = 3,
    kDirSecurity = 4,
    kDirBaseReloc = 5,
    kDirDebug = 6,
    kDirArchitecture = 7,
    kDirGlobalPtr = 8,
    kDirTls = 9,
    kDirLoadConfig = 10,
    kDirBoundImport = 11,
    kDirIat = 12,
    kDirDelayImport = 13,
    kDirClr = 14,
    kDirReserved = 15,
    kDirCount = 16,
};

// The largest image the loader maps, and the most entries it reads from any
// one table, so that a hostile count cannot make it allocate or loop without
// end.
constexpr uint32_t kMaxImageSize = 64u << 20;
constexpr uint32_t kMaxSections = 96;
constexpr uint32_t kMaxTableEntries = 65536;
constexpr size_t kMaxNameLength = 256;
constexpr uint32_t kPageSize = 4096;

struct Section {
    std::string name;
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0; // the size in memory (SizeOfRawData when VirtualSize is 0)
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0; // the bytes copied from the file: never beyond virtualSize
    uint32_t characteristics = 0;
};

struct Import {
    std::string module; // as the image names it
    std::string name;
    uint32_t slotRva = 0; // its import address table slot
};

struct Export {
    std::string name;
    uint32_t ordinal = 0;
    uint32_t rva = 0; // with the Thumb bit, as the image records it
};

struct Relocation {
    uint32_t rva = 0;
    uint16_t type = 0;
};

struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

struct Image {
    uint16_t machine = 0;
    uint16_t characteristics = 0;
    uint16_t subsystem = 0;
    uint16_t dllCharacteristics = 0;
    uint16_t osVersion[2] = {0, 0};
    uint16_t subsystemVersion[2] = {0, 0};
    uint32_t imageBase = 0;
    uint32_t sizeOfImage = 0;
    uint32_t sizeOfHeaders = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint32_t entryRva = 0; // 0: no entry point
    uint32_t checkSum = 0;
    uint32_t exportOrdinalBase = 0;
    DataDirectory directories[kDirCount];
    std::vector<Section> sections;
    std::vector<std::string> importModules; // every module it names, in the image's order
    std::vector<Import> imports;            // in the image's order
    std::vector<Export> exports;            // by name
    std::vector<Relocation> relocations;
};

// True when `data` begins like a PE file ("MZ"), whatever else it holds.
bool looksLikePe(const uint8_t* data, size_t size);

// Parses and checks an image. False with `error` set to the cause when the
// image is malformed or uses what the loader does not support.
bool parse(const uint8_t* data, size_t size, Image& image, std::string& error);

// Lays a parsed image out in `memory` (image.sizeOfImage bytes) as it is
// loaded at `loadAddress`: the headers and each section's file data copied
// to their places, the rest zero, and every base relocation applied for the
// distance from the image's preferred base. Import slots are left as the
// file has them. False with `error` when a relocation does not fit the code
// it points at.
bool layout(const Image& image, const uint8_t* file, size_t fileSize, uint8_t* memory,
            uint32_t loadAddress, std::string& error);

// The export of that name, or null.
const Export* findExport(const Image& image, const std::string& name);

// Text for a machine value ("0x01C2 (ARM Thumb)").
std::string machineName(uint16_t machine);

} // namespace sim::pe
