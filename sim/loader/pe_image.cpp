#include "sim/loader/pe_image.h"

#include "sim/loader/pe_checks.h"
#include "sim/observe/log_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace sim::pe {

namespace {

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// [offset, offset + size) lies within [0, limit), without overflow.
bool within(uint64_t offset, uint64_t size, uint64_t limit) {
    return offset <= limit && size <= limit - offset;
}

uint32_t alignUp(uint32_t value, uint32_t alignment) {
    return static_cast<uint32_t>((static_cast<uint64_t>(value) + alignment - 1) / alignment *
                                 alignment);
}

bool isPowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

const char* directoryName(uint32_t index) {
    static const char* const names[kDirCount] = {"export",
                                                 "import",
                                                 "resource",
                                                 "exception",
                                                 "certificate",
                                                 "base relocation",
                                                 "debug",
                                                 "architecture",
                                                 "global pointer",
                                                 "TLS",
                                                 "load configuration",
                                                 "bound import",
                                                 "import address",
                                                 "delay-load import",
                                                 "CLR runtime",
                                                 "reserved"};
    return index < kDirCount ? names[index] : "unknown";
}

// Reads of the image as it will be laid out in memory, answered from the
// file: the headers, each section's file data, and zeros for the rest of a
// section. Every read is checked against the image and the file.
class ImageView {
  public:
    ImageView(const uint8_t* file, size_t fileSize, const Image& image)
        : file_(file), fileSize_(fileSize), image_(image) {}

    // Copies `size` bytes at `rva`; false when any of them lies outside the
    // headers and every section.
    bool read(uint32_t rva, uint32_t size, uint8_t* out) const {
        while (size > 0) {
            uint32_t chunk = 0;
            if (!readPart(rva, size, out, chunk)) {
                return false;
            }
            rva += chunk;
            out += chunk;
            size -= chunk;
        }
        return true;
    }

    bool read32(uint32_t rva, uint32_t& value) const {
        uint8_t bytes[4];
        if (!read(rva, 4, bytes)) {
            return false;
        }
        value = le32(bytes);
        return true;
    }

    bool read16(uint32_t rva, uint16_t& value) const {
        uint8_t bytes[2];
        if (!read(rva, 2, bytes)) {
            return false;
        }
        value = le16(bytes);
        return true;
    }

    // A NUL-terminated name of at most kMaxNameLength characters.
    bool readName(uint32_t rva, std::string& name) const {
        name.clear();
        for (size_t i = 0; i <= kMaxNameLength; ++i) {
            uint8_t c = 0;
            if (rva + i < rva || !read(static_cast<uint32_t>(rva + i), 1, &c)) {
                return false;
            }
            if (c == 0) {
                return !name.empty();
            }
            name.push_back(static_cast<char>(c));
        }
        return false;
    }

  private:
    bool readPart(uint32_t rva, uint32_t size, uint8_t* out, uint32_t& chunk) const {
        if (rva < image_.sizeOfHeaders) {
            chunk = std::min(size, image_.sizeOfHeaders - rva);
            if (!within(rva, chunk, fileSize_)) {
                return false;
            }
            std::memcpy(out, file_ + rva, chunk);
            return true;
        }
        for (const Section& s : image_.sections) {
            if (rva < s.virtualAddress || rva - s.virtualAddress >= s.virtualSize) {
                continue;
            }
            uint32_t offset = rva - s.virtualAddress;
            chunk = std::min(size, s.virtualSize - offset);
            if (offset < s.rawSize) {
                chunk = std::min(chunk, s.rawSize - offset);
                std::memcpy(out, file_ + s.rawOffset + offset, chunk);
            } else {
                std::memset(out, 0, chunk);
            }
            return true;
        }
        return false;
    }

    const uint8_t* file_;
    size_t fileSize_;
    const Image& image_;
};

class Parser {
  public:
    Parser(const uint8_t* data, size_t size, Image& image, std::string& error)
        : data_(data), size_(size), image_(image), error_(error), view_(data, size, image) {}

    bool run() {
        return headers() && sections() && directories() && entryPoint() && imports() && exports() &&
               relocations() && tablesKeptApart() && checksumMatches();
    }

  private:
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }

    bool headers() {
        if (size_ < 64 || data_[0] != 'M' || data_[1] != 'Z') {
            return fail("not a PE image: no MZ header");
        }
        uint32_t pe = le32(data_ + 0x3C);
        if (!within(pe, 4 + 20, size_) || std::memcmp(data_ + pe, "PE\0\0", 4) != 0) {
            return fail("not a PE image: no PE signature at offset " + hexText(pe));
        }
        const uint8_t* coff = data_ + pe + 4;
        image_.machine = le16(coff);
        sectionCount_ = le16(coff + 2);
        uint16_t optionalSize = le16(coff + 16);
        image_.characteristics = le16(coff + 18);
        if (image_.machine != kMachineThumb && image_.machine != kMachineArmNt &&
            image_.machine != kMachineArm) {
            return fail("machine " + machineName(image_.machine) + " is not 32-bit ARM");
        }
        if ((image_.characteristics & kFileExecutableImage) == 0) {
            return fail("not an executable image (characteristics " +
                        hexText(image_.characteristics) + ")");
        }
        if ((image_.characteristics & kFileDll) == 0) {
            return fail("not a DLL (characteristics " + hexText(image_.characteristics) + ")");
        }
        if ((image_.characteristics & kFileRelocsStripped) != 0) {
            return fail("its relocations are stripped, so it cannot be moved from its base");
        }
        optionalOffset_ = pe + 4 + 20;
        if (optionalSize < 96 || !within(optionalOffset_, optionalSize, size_)) {
            return fail("optional header of " + std::to_string(optionalSize) +
                        " bytes lies outside the file or is too short");
        }
        const uint8_t* opt = data_ + optionalOffset_;
        if (le16(opt) != kPe32Magic) {
            return fail("optional header magic " + hexText(le16(opt)) + " is not PE32 (0x10B)");
        }
        image_.entryRva = le32(opt + 16);
        image_.imageBase = le32(opt + 28);
        image_.sectionAlignment = le32(opt + 32);
        image_.fileAlignment = le32(opt + 36);
        image_.osVersion[0] = le16(opt + 40);
        image_.osVersion[1] = le16(opt + 42);
        image_.subsystemVersion[0] = le16(opt + 48);
        image_.subsystemVersion[1] = le16(opt + 50);
        image_.sizeOfImage = le32(opt + 56);
        image_.sizeOfHeaders = le32(opt + 60);
        image_.checkSum = le32(opt + 64);
        image_.subsystem = le16(opt + 68);
        image_.dllCharacteristics = le16(opt + 70);
        uint32_t directoryCount = le32(opt + 92);
        if (directoryCount > kDirCount) {
            return fail(std::to_string(directoryCount) + " data directories (at most 16)");
        }
        if (96 + 8 * directoryCount > optionalSize) {
            return fail("the data directories run past the optional header");
        }
        for (uint32_t i = 0; i < directoryCount; ++i) {
            image_.directories[i].rva = le32(opt + 96 + 8 * i);
            image_.directories[i].size = le32(opt + 96 + 8 * i + 4);
        }
        if (image_.sectionAlignment < kPageSize || image_.sectionAlignment % kPageSize != 0) {
            return fail("section alignment " + hexText(image_.sectionAlignment) +
                        " is not a multiple of the page size (" + hexText(kPageSize) + ")");
        }
        if (!isPowerOfTwo(image_.fileAlignment) || image_.fileAlignment < kMinFileAlignment ||
            image_.fileAlignment > kMaxFileAlignment) {
            return fail("file alignment " + hexText(image_.fileAlignment) +
                        " is not a power of two from 512 to 64K");
        }
        if (image_.fileAlignment > image_.sectionAlignment) {
            return fail("file alignment " + hexText(image_.fileAlignment) +
                        " is larger than the section alignment " +
                        hexText(image_.sectionAlignment));
        }
        if (image_.subsystem != kSubsystemWindowsCeGui) {
            return fail("subsystem " + std::to_string(image_.subsystem) + " is not Windows CE (9)");
        }
        if (!versionSupported(image_.osVersion[0], image_.osVersion[1])) {
            return fail("it requires operating system version " + version(image_.osVersion) +
                        ", outside " + version(kOldestVersion) + " to " +
                        version(kPlatformVersion));
        }
        if (!versionSupported(image_.subsystemVersion[0], image_.subsystemVersion[1])) {
            return fail("it requires subsystem version " + version(image_.subsystemVersion) +
                        ", outside " + version(kOldestVersion) + " to " +
                        version(kPlatformVersion));
        }
        if (image_.sizeOfImage == 0 || image_.sizeOfImage > kMaxImageSize) {
            return fail("SizeOfImage " + hexText(image_.sizeOfImage) + " is empty or larger than " +
                        hexText(kMaxImageSize));
        }
        if (image_.sizeOfImage % image_.sectionAlignment != 0) {
            return fail("SizeOfImage " + hexText(image_.sizeOfImage) +
                        " is not a multiple of the section alignment");
        }
        sectionTable_ = optionalOffset_ + optionalSize;
        if (image_.sizeOfHeaders > size_ || image_.sizeOfHeaders > image_.sizeOfImage ||
            image_.sizeOfHeaders < sectionTable_ + 40u * sectionCount_) {
            return fail("SizeOfHeaders " + hexText(image_.sizeOfHeaders) +
                        " does not cover the headers or lies outside the file");
        }
        if (image_.sizeOfHeaders % image_.fileAlignment != 0) {
            return fail("SizeOfHeaders " + hexText(image_.sizeOfHeaders) +
                        " is not a multiple of the file alignment " +
                        hexText(image_.fileAlignment));
        }
        return true;
    }

    static std::string version(const uint16_t (&v)[2]) {
        return std::to_string(v[0]) + "." + std::to_string(v[1]);
    }

    bool sections() {
        if (sectionCount_ == 0 || sectionCount_ > kMaxSections) {
            return fail(std::to_string(sectionCount_) + " sections (1 to " +
                        std::to_string(kMaxSections) + ")");
        }
        uint32_t nextFree = alignUp(image_.sizeOfHeaders, image_.sectionAlignment);
        for (uint32_t i = 0; i < sectionCount_; ++i) {
            const uint8_t* entry = data_ + sectionTable_ + 40 * i;
            Section s;
            s.name.assign(reinterpret_cast<const char*>(entry),
                          strnlen(reinterpret_cast<const char*>(entry), 8));
            uint32_t virtualSize = le32(entry + 8);
            s.virtualAddress = le32(entry + 12);
            uint32_t rawSize = le32(entry + 16);
            s.rawOffset = le32(entry + 20);
            s.characteristics = le32(entry + 36);
            s.virtualSize = virtualSize != 0 ? virtualSize : rawSize;
            std::string what = "section " + std::to_string(i + 1) + " '" + s.name + "'";
            if (s.virtualSize == 0) {
                return fail(what + " is empty");
            }
            // The image's own code reads every section it has (code included:
            // literal pools), so a section it cannot read faults at its first use.
            if ((s.characteristics & kScnRead) == 0) {
                return fail(what + " is not readable (characteristics " +
                            hexText(s.characteristics) + ")");
            }
            if (rawSize != 0 && !within(s.rawOffset, rawSize, size_)) {
                return fail(what + " (file data " + hexText(s.rawOffset) + "+" + hexText(rawSize) +
                            ") lies outside the file of " + hexText(static_cast<uint32_t>(size_)) +
                            " bytes");
            }
            if (s.virtualAddress % image_.sectionAlignment != 0) {
                return fail(what + " at " + hexText(s.virtualAddress) +
                            " is not aligned to the section alignment");
            }
            if (s.virtualAddress < nextFree) {
                return fail(what + " at " + hexText(s.virtualAddress) +
                            " overlaps the headers or the section before it");
            }
            if (!within(s.virtualAddress, s.virtualSize, image_.sizeOfImage)) {
                return fail(what + " (" + hexText(s.virtualAddress) + "+" + hexText(s.virtualSize) +
                            ") runs past the end of the image (SizeOfImage " +
                            hexText(image_.sizeOfImage) + ")");
            }
            s.rawSize = std::min(rawSize, s.virtualSize);
            nextFree = alignUp(s.virtualAddress + s.virtualSize, image_.sectionAlignment);
            image_.sections.push_back(std::move(s));
        }
        return true;
    }

    bool directories() {
        for (uint32_t i = 0; i < kDirCount; ++i) {
            const DataDirectory& d = image_.directories[i];
            if (d.rva == 0 && d.size == 0) {
                continue;
            }
            std::string what = std::string("the ") + directoryName(i) + " directory";
            if (d.rva == 0 || d.size == 0) {
                return fail(what + " is malformed: address " + hexText(d.rva) + " with size " +
                            hexText(d.size));
            }
            if (i == kDirTls) {
                return fail("it has thread-local storage (a TLS directory), which is not "
                            "supported");
            }
            if (i == kDirDelayImport) {
                return fail("it has delay-load imports, which are not supported");
            }
            if (i == kDirClr) {
                return fail("it is a managed (CLR) image, which is not supported");
            }
            if (i == kDirBoundImport) {
                return fail("it has bound imports, which are not supported");
            }
            if (i == kDirSecurity) {
                // The certificate table is the one directory given as a file offset.
                if (!within(d.rva, d.size, size_)) {
                    return fail(what + " (" + hexText(d.rva) + "+" + hexText(d.size) +
                                ") lies outside the file");
                }
                continue;
            }
            if (!within(d.rva, d.size, image_.sizeOfImage)) {
                return fail(what + " (" + hexText(d.rva) + "+" + hexText(d.size) +
                            ") lies outside the image");
            }
            if (!inSection(d.rva, d.size)) {
                return fail(what + " (" + hexText(d.rva) + "+" + hexText(d.size) +
                            ") lies outside every section");
            }
            // The loader writes the import address tables: never into code.
            if ((i == kDirImport || i == kDirIat) && isCode(d.rva)) {
                return fail(what + " at " + hexText(d.rva) + " lies in the executable section '" +
                            sectionAt(d.rva)->name + "'");
            }
        }
        // Import address slots that no import directory describes would stay
        // unresolved, and the code that calls through them would jump to
        // whatever the file holds there.
        if (image_.directories[kDirIat].size != 0 && image_.directories[kDirImport].size == 0) {
            return fail("it has an import address table but no import directory, so its import "
                        "slots would never be filled");
        }
        std::vector<TableRange> tables = {{"the headers", 0, image_.sizeOfHeaders}};
        for (uint32_t i : {kDirExport, kDirImport, kDirBaseReloc, kDirIat}) {
            const DataDirectory& d = image_.directories[i];
            tables.push_back(
                {std::string("the ") + directoryName(i) + " directory", d.rva, d.size});
        }
        return tablesApart(tables, error_);
    }

    bool isCode(uint32_t rva) const {
        const Section* s = sectionAt(rva);
        return s != nullptr && (s->characteristics & kScnExecute) != 0;
    }

    bool isThumb() const {
        return image_.machine == kMachineThumb || image_.machine == kMachineArmNt;
    }

    // The range lies entirely in one section.
    bool inSection(uint32_t rva, uint32_t size) const {
        for (const Section& s : image_.sections) {
            if (rva >= s.virtualAddress && within(rva - s.virtualAddress, size, s.virtualSize)) {
                return true;
            }
        }
        return false;
    }

    const Section* sectionAt(uint32_t rva) const {
        for (const Section& s : image_.sections) {
            if (rva >= s.virtualAddress && rva - s.virtualAddress < s.virtualSize) {
                return &s;
            }
        }
        return nullptr;
    }

    bool entryPoint() {
        if (image_.entryRva == 0) {
            return true;
        }
        const Section* s = sectionAt(image_.entryRva & ~1u);
        if (s == nullptr || (s->characteristics & kScnExecute) == 0) {
            return fail("its entry point " + hexText(image_.entryRva) +
                        " lies outside every executable section");
        }
        // A Thumb image's code runs in Thumb state: a branch to an address
        // without bit 0 set would run it as ARM code.
        if (isThumb() && (image_.entryRva & 1u) == 0) {
            return fail("its entry point " + hexText(image_.entryRva) +
                        " lacks the Thumb bit of a Thumb image's code");
        }
        return true;
    }

    bool imports() {
        const DataDirectory& d = image_.directories[kDirImport];
        if (d.size == 0) {
            return true;
        }
        uint32_t total = 0;
        for (uint32_t n = 0;; ++n) {
            uint32_t at = d.rva + 20 * n;
            uint8_t descriptor[20];
            if (n >= kMaxTableEntries || !view_.read(at, 20, descriptor)) {
                return fail("the import descriptors run past the image or never end");
            }
            if (20 * (n + 1) > d.size) {
                return fail("the import descriptors run past the import directory (" +
                            hexText(d.rva) + "+" + hexText(d.size) + ") before their null entry");
            }
            uint32_t lookup = le32(descriptor);
            uint32_t nameRva = le32(descriptor + 12);
            uint32_t slots = le32(descriptor + 16);
            if (lookup == 0 && nameRva == 0 && slots == 0) {
                ranges_.push_back({"the import directory", d.rva, 20 * (n + 1)});
                return true;
            }
            std::string module;
            if (!view_.readName(nameRva, module)) {
                return fail("import descriptor " + std::to_string(n + 1) +
                            " has no readable module name");
            }
            image_.importModules.push_back(module);
            if (slots == 0 || isCode(slots)) {
                return fail("the import address table of " + module + " at " + hexText(slots) +
                            (slots == 0 ? " is missing" : " lies in an executable section"));
            }
            bool ownLookup = lookup != 0 && lookup != slots;
            if (lookup == 0) {
                lookup = slots;
            }
            uint32_t count = 0;
            if (!importsOf(module, lookup, slots, total, count)) {
                return false;
            }
            if (!inSection(slots, 4 * (count + 1))) {
                return fail("the import address table of " + module + " (" + hexText(slots) + "+" +
                            hexText(4 * (count + 1)) + ") does not lie in one section");
            }
            const DataDirectory& iat = image_.directories[kDirIat];
            if (iat.size != 0 &&
                (slots < iat.rva || !within(slots - iat.rva, 4 * (count + 1), iat.size))) {
                return fail("the import address table of " + module + " (" + hexText(slots) + "+" +
                            hexText(4 * (count + 1)) + ") lies outside the IAT directory (" +
                            hexText(iat.rva) + "+" + hexText(iat.size) + ")");
            }
            ranges_.push_back({"the import address table of " + module, slots, 4 * (count + 1)});
            if (ownLookup) {
                ranges_.push_back(
                    {"the import lookup table of " + module, lookup, 4 * (count + 1)});
            }
        }
    }

    // The imports of one module, from its lookup table; `count` of them.
    bool importsOf(const std::string& module, uint32_t lookup, uint32_t slots, uint32_t& total,
                   uint32_t& count) {
        for (uint32_t i = 0;; ++i) {
            uint32_t entry = 0;
            uint32_t slotRva = slots + 4 * i;
            if (++total > kMaxTableEntries || !view_.read32(lookup + 4 * i, entry) ||
                !inSection(slotRva, 4)) {
                return fail("the imports from " + module + " run past the image or never end");
            }
            if (entry == 0) {
                count = i;
                return true;
            }
            if ((entry & 0x80000000u) != 0) {
                return fail("it imports ordinal " + std::to_string(entry & 0xFFFFu) + " from " +
                            module + ": imports by ordinal are not supported");
            }
            Import import;
            import.module = module;
            import.slotRva = slotRva;
            if (!view_.readName(entry + 2, import.name)) {
                return fail("import " + std::to_string(i + 1) + " from " + module +
                            " has no readable name");
            }
            image_.imports.push_back(std::move(import));
        }
    }

    bool exports() {
        const DataDirectory& d = image_.directories[kDirExport];
        if (d.size == 0) {
            return true;
        }
        uint8_t directory[40];
        if (d.size < 40 || !view_.read(d.rva, 40, directory)) {
            return fail("the export directory is too short");
        }
        image_.exportOrdinalBase = le32(directory + 16);
        uint32_t functions = le32(directory + 20);
        uint32_t names = le32(directory + 24);
        uint32_t functionsRva = le32(directory + 28);
        uint32_t namesRva = le32(directory + 32);
        uint32_t ordinalsRva = le32(directory + 36);
        if (functions > kMaxTableEntries || names > functions) {
            return fail("the export directory counts " + std::to_string(functions) +
                        " functions and " + std::to_string(names) + " names");
        }
        ranges_.push_back({"the export directory", d.rva, 40});
        ranges_.push_back({"the export address table", functionsRva, 4 * functions});
        ranges_.push_back({"the export name pointer table", namesRva, 4 * names});
        ranges_.push_back({"the export ordinal table", ordinalsRva, 2 * names});
        std::set<std::string> seen;
        std::string previous;
        for (uint32_t i = 0; i < names; ++i) {
            uint32_t nameRva = 0;
            uint16_t index = 0;
            Export e;
            if (!view_.read32(namesRva + 4 * i, nameRva) ||
                !view_.read16(ordinalsRva + 2 * i, index) || !view_.readName(nameRva, e.name)) {
                return fail("export name " + std::to_string(i + 1) + " lies outside the image");
            }
            if (index >= functions || !view_.read32(functionsRva + 4 * index, e.rva)) {
                return fail("export " + e.name + " has no address");
            }
            if (e.rva == 0 || sectionAt(e.rva & ~1u) == nullptr) {
                return fail("export " + e.name + " at " + hexText(e.rva) +
                            " lies outside every section");
            }
            if (e.rva >= d.rva && e.rva - d.rva < d.size) {
                return fail("export " + e.name + " is forwarded, which is not supported");
            }
            if (!seen.insert(e.name).second) {
                return fail("export " + e.name + " is named twice");
            }
            // Importers find a name by binary search of this table.
            if (i > 0 && !(previous < e.name)) {
                return fail("the export name pointer table is not in ascending order: " + e.name +
                            " follows " + previous);
            }
            previous = e.name;
            if (isThumb() && isCode(e.rva) && (e.rva & 1u) == 0) {
                return fail("export " + e.name + " at " + hexText(e.rva) +
                            " lacks the Thumb bit of a Thumb image's code");
            }
            e.ordinal = image_.exportOrdinalBase + index;
            image_.exports.push_back(std::move(e));
        }
        std::sort(image_.exports.begin(), image_.exports.end(),
                  [](const Export& a, const Export& b) { return a.name < b.name; });
        return true;
    }

    bool relocations() {
        const DataDirectory& d = image_.directories[kDirBaseReloc];
        ranges_.push_back({"the base relocation table", d.rva, d.size});
        uint32_t offset = 0;
        while (offset < d.size) {
            if ((d.rva + offset) % 4 != 0) {
                return fail("base relocation block at " + hexText(d.rva + offset) +
                            " does not start on a 4-byte boundary");
            }
            uint32_t page = 0;
            uint32_t blockSize = 0;
            if (d.size - offset < 8 || !view_.read32(d.rva + offset, page) ||
                !view_.read32(d.rva + offset + 4, blockSize)) {
                return fail("a base relocation block is cut short");
            }
            if (blockSize < 8 || blockSize % 2 != 0 || blockSize > d.size - offset) {
                return fail("base relocation block at " + hexText(d.rva + offset) + " has size " +
                            hexText(blockSize));
            }
            if (page % kPageSize != 0) {
                return fail("base relocation block at " + hexText(d.rva + offset) +
                            " is for page " + hexText(page) + ", which is not on a 4K boundary");
            }
            for (uint32_t e = 8; e < blockSize; e += 2) {
                uint16_t entry = 0;
                if (!view_.read16(d.rva + offset + e, entry)) {
                    return fail("a base relocation lies outside the image");
                }
                Relocation r;
                r.type = static_cast<uint16_t>(entry >> 12);
                r.rva = page + (entry & 0x0FFFu);
                if (r.type == kRelAbsolute) {
                    continue;
                }
                uint32_t width = r.type == kRelHighLow ? 4 : 8;
                if (r.type != kRelHighLow && r.type != kRelArmMov32 && r.type != kRelThumbMov32) {
                    return fail("base relocation type " + std::to_string(r.type) + " at " +
                                hexText(r.rva) + " is not supported");
                }
                if (!relocationAllowed(image_.machine, r.type)) {
                    return fail("base relocation " + relocationName(r.type) + " at " +
                                hexText(r.rva) + " does not belong in an image for machine " +
                                machineName(image_.machine));
                }
                if (r.rva < page || !within(r.rva, width, image_.sizeOfImage)) {
                    return fail("base relocation at " + hexText(r.rva) + " lies outside the image");
                }
                if (!inSection(r.rva, width)) {
                    return fail("base relocation at " + hexText(r.rva) +
                                " lies outside every section");
                }
                image_.relocations.push_back(r);
            }
            offset += blockSize;
        }
        return true;
    }

    // The tables the loader reads and the slots it writes share no byte,
    // with each other or with the headers.
    bool tablesKeptApart() {
        ranges_.push_back({"the headers", 0, image_.sizeOfHeaders});
        return tablesApart(ranges_, error_);
    }

    // The platform checks the checksum of every driver it loads.
    bool checksumMatches() {
        uint32_t offset = 0;
        if (!checksumOffset(data_, size_, offset)) {
            return fail("it has no checksum field");
        }
        uint32_t computed = computeChecksum(data_, size_, offset);
        if (image_.checkSum != computed) {
            return fail("its checksum " + hexText(image_.checkSum) + " does not match the file's " +
                        hexText(computed));
        }
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    Image& image_;
    std::string& error_;
    ImageView view_;
    uint32_t sectionCount_ = 0;
    uint32_t optionalOffset_ = 0;
    uint32_t sectionTable_ = 0;
    std::vector<TableRange> ranges_;
};

// imm16 of a Thumb-2 MOVW/MOVT (encodings T3 and T1): imm4:i:imm3:imm8.
uint16_t thumbImmediate(uint16_t first, uint16_t second) {
    return static_cast<uint16_t>(((first & 0x000Fu) << 12) | ((first & 0x0400u) << 1) |
                                 ((second & 0x7000u) >> 4) | (second & 0x00FFu));
}

void setThumbImmediate(uint8_t* at, uint16_t value) {
    uint16_t first = le16(at);
    uint16_t second = le16(at + 2);
    first = static_cast<uint16_t>((first & 0xFBF0u) | ((value >> 12) & 0x000Fu) |
                                  ((value >> 1) & 0x0400u));
    second =
        static_cast<uint16_t>((second & 0x8F00u) | ((value << 4) & 0x7000u) | (value & 0x00FFu));
    put16(at, first);
    put16(at + 2, second);
}

// imm16 of an ARM MOVW/MOVT (encodings A2 and A1): imm4:imm12.
uint16_t armImmediate(uint32_t word) {
    return static_cast<uint16_t>(((word >> 4) & 0xF000u) | (word & 0x0FFFu));
}

uint32_t setArmImmediate(uint32_t word, uint16_t value) {
    return (word & 0xFFF0F000u) | ((static_cast<uint32_t>(value) & 0xF000u) << 4) |
           (value & 0x0FFFu);
}

} // namespace

bool looksLikePe(const uint8_t* data, size_t size) {
    return size >= 2 && data[0] == 'M' && data[1] == 'Z';
}

bool parse(const uint8_t* data, size_t size, Image& image, std::string& error) {
    image = Image();
    return Parser(data, size, image, error).run();
}

bool layout(const Image& image, const uint8_t* file, size_t fileSize, uint8_t* memory,
            uint32_t loadAddress, std::string& error) {
    std::memset(memory, 0, image.sizeOfImage);
    std::memcpy(memory, file, std::min<size_t>(image.sizeOfHeaders, fileSize));
    for (const Section& s : image.sections) {
        if (s.rawSize != 0) {
            std::memcpy(memory + s.virtualAddress, file + s.rawOffset, s.rawSize);
        }
    }
    uint32_t delta = loadAddress - image.imageBase;
    if (delta != 0 && image.directories[kDirBaseReloc].size == 0) {
        error = "it has no base relocations and cannot be loaded at " + hexText(loadAddress) +
                " instead of its base " + hexText(image.imageBase);
        return false;
    }
    for (const Relocation& r : image.relocations) {
        uint8_t* at = memory + r.rva;
        switch (r.type) {
            case kRelHighLow:
                put32(at, le32(at) + delta);
                break;
            case kRelThumbMov32: {
                uint16_t movw = le16(at);
                uint16_t movt = le16(at + 4);
                if ((movw & 0xFBF0u) != 0xF240u || (le16(at + 2) & 0x8000u) != 0 ||
                    (movt & 0xFBF0u) != 0xF2C0u || (le16(at + 6) & 0x8000u) != 0) {
                    error = "the Thumb MOV32 relocation at " + hexText(r.rva) +
                            " does not point at a MOVW/MOVT pair";
                    return false;
                }
                uint32_t value = (static_cast<uint32_t>(thumbImmediate(movt, le16(at + 6))) << 16) |
                                 thumbImmediate(movw, le16(at + 2));
                value += delta;
                setThumbImmediate(at, static_cast<uint16_t>(value));
                setThumbImmediate(at + 4, static_cast<uint16_t>(value >> 16));
                break;
            }
            case kRelArmMov32: {
                uint32_t movw = le32(at);
                uint32_t movt = le32(at + 4);
                if ((movw & 0x0FF00000u) != 0x03000000u || (movt & 0x0FF00000u) != 0x03400000u) {
                    error = "the ARM MOV32 relocation at " + hexText(r.rva) +
                            " does not point at a MOVW/MOVT pair";
                    return false;
                }
                uint32_t value =
                    (static_cast<uint32_t>(armImmediate(movt)) << 16) | armImmediate(movw);
                value += delta;
                put32(at, setArmImmediate(movw, static_cast<uint16_t>(value)));
                put32(at + 4, setArmImmediate(movt, static_cast<uint16_t>(value >> 16)));
                break;
            }
            default:
                error = "base relocation type " + std::to_string(r.type) + " is not supported";
                return false;
        }
    }
    return true;
}

const Export* findExport(const Image& image, const std::string& name) {
    auto it = std::lower_bound(image.exports.begin(), image.exports.end(), name,
                               [](const Export& e, const std::string& n) { return e.name < n; });
    return it != image.exports.end() && it->name == name ? &*it : nullptr;
}

std::string machineName(uint16_t machine) {
    char text[48];
    const char* name = machine == kMachineThumb   ? " (ARM Thumb)"
                       : machine == kMachineArmNt ? " (ARM Thumb-2)"
                       : machine == kMachineArm   ? " (ARM)"
                       : machine == 0x8664        ? " (x86-64)"
                       : machine == 0x014C        ? " (x86)"
                       : machine == 0xAA64        ? " (ARM64)"
                                                  : "";
    std::snprintf(text, sizeof text, "0x%04X%s", machine, name);
    return text;
}

} // namespace sim::pe
