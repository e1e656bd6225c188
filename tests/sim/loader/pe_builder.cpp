#include "tests/sim/loader/pe_builder.h"

#include "sim/loader/pe_checks.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace pe_test {

namespace {

uint32_t alignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

void append32(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The .rdata section: import descriptors, lookup tables, address tables,
// hint/name entries, module names, then the export directory and its
// tables. Offsets are from the section's start.
struct Rdata {
    std::vector<uint8_t> bytes;
    std::map<std::string, uint32_t> slots; // "MODULE!name" -> slot RVA
    uint32_t exportRva = 0;
    uint32_t exportSize = 0;
    uint32_t importRva = kRdataRva;
    uint32_t importSize = 0;
    uint32_t iatRva = 0; // every module's address table, one after another
    uint32_t iatSize = 0;
};

Rdata buildRdata(const PeBuilder& b) {
    Rdata r;
    size_t descriptors = b.imports.size() + 1;
    uint32_t cursor = static_cast<uint32_t>(20 * descriptors);
    std::vector<uint32_t> lookupAt;
    std::vector<uint32_t> slotsAt;
    for (const ImportModule& m : b.imports) {
        lookupAt.push_back(cursor);
        cursor += static_cast<uint32_t>(4 * (m.names.size() + m.ordinals.size() + 1));
    }
    r.iatRva = kRdataRva + cursor;
    for (const ImportModule& m : b.imports) {
        slotsAt.push_back(cursor);
        cursor += static_cast<uint32_t>(4 * (m.names.size() + m.ordinals.size() + 1));
    }
    r.iatSize = kRdataRva + cursor - r.iatRva;
    r.bytes.assign(cursor, 0);
    r.importSize = static_cast<uint32_t>(20 * descriptors);
    auto write32 = [&r](uint32_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            r.bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    auto appendName = [&r](const std::string& text, bool hint) {
        uint32_t at = static_cast<uint32_t>(r.bytes.size());
        if (hint) {
            r.bytes.push_back(0);
            r.bytes.push_back(0);
        }
        r.bytes.insert(r.bytes.end(), text.begin(), text.end());
        r.bytes.push_back(0);
        if (r.bytes.size() % 2 != 0) {
            r.bytes.push_back(0);
        }
        return kRdataRva + at;
    };
    for (size_t m = 0; m < b.imports.size(); ++m) {
        const ImportModule& module = b.imports[m];
        uint32_t nameRva = appendName(module.module, false);
        uint32_t descriptor = static_cast<uint32_t>(20 * m);
        write32(descriptor, kRdataRva + lookupAt[m]);
        write32(descriptor + 12, nameRva);
        write32(descriptor + 16, kRdataRva + slotsAt[m]);
        uint32_t i = 0;
        for (const std::string& name : module.names) {
            uint32_t hintName = appendName(name, true);
            write32(lookupAt[m] + 4 * i, hintName);
            write32(slotsAt[m] + 4 * i, hintName);
            r.slots[module.module + "!" + name] = kRdataRva + slotsAt[m] + 4 * i;
            ++i;
        }
        for (uint32_t ordinal : module.ordinals) {
            write32(lookupAt[m] + 4 * i, 0x80000000u | ordinal);
            write32(slotsAt[m] + 4 * i, 0x80000000u | ordinal);
            ++i;
        }
    }
    if (!b.exports.empty()) {
        while (r.bytes.size() % 4 != 0) {
            r.bytes.push_back(0);
        }
        uint32_t directory = static_cast<uint32_t>(r.bytes.size());
        uint32_t count = static_cast<uint32_t>(b.exports.size());
        r.bytes.resize(directory + 40 + 4 * count + 4 * count + 2 * count, 0);
        uint32_t functions = directory + 40;
        uint32_t names = functions + 4 * count;
        uint32_t ordinals = names + 4 * count;
        std::vector<size_t> order(count);
        for (size_t i = 0; i < count; ++i) {
            order[i] = i;
        }
        std::sort(order.begin(), order.end(),
                  [&b](size_t x, size_t y) { return b.exports[x].name < b.exports[y].name; });
        uint32_t dllName = appendName("TEST.DLL", false);
        write32(directory + 12, dllName);
        write32(directory + 16, 1); // ordinal base
        write32(directory + 20, count);
        write32(directory + 24, count);
        write32(directory + 28, kRdataRva + functions);
        write32(directory + 32, kRdataRva + names);
        write32(directory + 36, kRdataRva + ordinals);
        for (uint32_t i = 0; i < count; ++i) {
            write32(functions + 4 * i, b.exports[i].rva);
        }
        if (b.forwardFirstExport) {
            write32(functions, kRdataRva + directory + 8);
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t nameRva = appendName(b.exports[order[i]].name, false);
            write32(names + 4 * i, nameRva);
            r.bytes[ordinals + 2 * i] = static_cast<uint8_t>(order[i]);
            r.bytes[ordinals + 2 * i + 1] = static_cast<uint8_t>(order[i] >> 8);
        }
        r.exportRva = kRdataRva + directory;
        r.exportSize = static_cast<uint32_t>(r.bytes.size()) - directory;
    }
    return r;
}

std::vector<uint8_t> buildRelocations(const std::vector<sim::pe::Relocation>& relocations) {
    std::map<uint32_t, std::vector<uint16_t>> pages;
    for (const sim::pe::Relocation& r : relocations) {
        pages[r.rva & ~0xFFFu].push_back(static_cast<uint16_t>((r.type << 12) | (r.rva & 0xFFFu)));
    }
    std::vector<uint8_t> bytes;
    for (auto& [page, entries] : pages) {
        if (entries.size() % 2 != 0) {
            entries.push_back(0); // ABSOLUTE, padding to a 4-byte block
        }
        append32(bytes, page);
        append32(bytes, static_cast<uint32_t>(8 + 2 * entries.size()));
        for (uint16_t e : entries) {
            bytes.push_back(static_cast<uint8_t>(e));
            bytes.push_back(static_cast<uint8_t>(e >> 8));
        }
    }
    return bytes;
}

uint16_t thumbHalf1(uint16_t base, uint16_t imm) {
    return static_cast<uint16_t>(base | ((imm >> 12) & 0xF) | (((imm >> 11) & 1) << 10));
}

uint16_t thumbHalf2(unsigned reg, uint16_t imm) {
    return static_cast<uint16_t>((((imm >> 8) & 7) << 12) | (reg << 8) | (imm & 0xFF));
}

uint16_t thumbImm(uint16_t h1, uint16_t h2) {
    return static_cast<uint16_t>(((h1 & 0xF) << 12) | (((h1 >> 10) & 1) << 11) |
                                 (((h2 >> 12) & 7) << 8) | (h2 & 0xFF));
}

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

uint32_t PeBuilder::slotRva(const std::string& module, const std::string& name) const {
    Rdata r = buildRdata(*this);
    auto it = r.slots.find(module + "!" + name);
    return it == r.slots.end() ? 0 : it->second;
}

std::vector<uint8_t> PeBuilder::build() const {
    Rdata rdata = buildRdata(*this);
    std::vector<uint8_t> relocs = buildRelocations(relocations);
    struct Content {
        const char* name;
        uint32_t rva;
        std::vector<uint8_t> bytes;
        uint32_t characteristics;
    };
    using namespace sim::pe;
    std::vector<Content> sections = {
        {".text", kTextRva, code.empty() ? std::vector<uint8_t>{0x70, 0x47} : code,
         kScnCode | kScnExecute | kScnRead},
        {".rdata", kRdataRva, rdata.bytes, kScnInitializedData | kScnRead},
        {".data", kDataRva, data.empty() ? std::vector<uint8_t>(4, 0) : data,
         kScnInitializedData | kScnRead | kScnWrite},
        {".reloc", kRelocRva, relocs.empty() ? std::vector<uint8_t>(8, 0) : relocs,
         kScnInitializedData | kScnRead},
    };
    std::vector<uint8_t> file(kHeadersSize, 0);
    file[0] = 'M';
    file[1] = 'Z';
    put32(file, 0x3C, kPeOffset);
    std::memcpy(&file[kPeOffset], "PE\0\0", 4);
    put16(file, kCoffOffset, machine);
    put16(file, kCoffOffset + 2, static_cast<uint16_t>(sections.size()));
    put16(file, kCoffOffset + 16, kOptionalSize);
    put16(file, kCoffOffset + 18, characteristics);
    put16(file, kOptionalOffset + kOptMagic, kPe32Magic);
    put32(file, kOptionalOffset + kOptEntry, entryRva);
    put32(file, kOptionalOffset + kOptImageBase, imageBase);
    put32(file, kOptionalOffset + kOptSectionAlignment, kSectionAlignment);
    put32(file, kOptionalOffset + kOptFileAlignment, kFileAlignment);
    put16(file, kOptionalOffset + kOptOsVersion, 7);
    put16(file, kOptionalOffset + kOptSubsystemVersion, 7);
    put32(file, kOptionalOffset + kOptSizeOfImage, kImageSize);
    put32(file, kOptionalOffset + kOptSizeOfHeaders, kHeadersSize);
    put16(file, kOptionalOffset + kOptSubsystem, 9);
    put32(file, kOptionalOffset + kOptDirectoryCount, kDirCount);
    if (!imports.empty()) {
        put32(file, directoryField(kDirImport), rdata.importRva);
        put32(file, directoryField(kDirImport) + 4, rdata.importSize);
        put32(file, directoryField(kDirIat), rdata.iatRva);
        put32(file, directoryField(kDirIat) + 4, rdata.iatSize);
    }
    if (!exports.empty()) {
        put32(file, directoryField(kDirExport), rdata.exportRva);
        put32(file, directoryField(kDirExport) + 4, rdata.exportSize);
    }
    if (!relocs.empty()) {
        put32(file, directoryField(kDirBaseReloc), kRelocRva);
        put32(file, directoryField(kDirBaseReloc) + 4, static_cast<uint32_t>(relocs.size()));
    }
    for (size_t i = 0; i < sections.size(); ++i) {
        const Content& s = sections[i];
        uint32_t entry = kSectionTableOffset + kSectionEntrySize * static_cast<uint32_t>(i);
        std::memcpy(&file[entry], s.name, std::strlen(s.name));
        uint32_t raw = alignUp(static_cast<uint32_t>(s.bytes.size()), kFileAlignment);
        put32(file, entry + kSecVirtualSize, static_cast<uint32_t>(s.bytes.size()));
        put32(file, entry + kSecVirtualAddress, s.rva);
        put32(file, entry + kSecRawSize, raw);
        put32(file, entry + kSecRawOffset, static_cast<uint32_t>(file.size()));
        put32(file, entry + kSecCharacteristics, s.characteristics);
        std::vector<uint8_t> padded = s.bytes;
        padded.resize(raw, 0);
        file.insert(file.end(), padded.begin(), padded.end());
    }
    setChecksum(file);
    return file;
}

void setChecksum(std::vector<uint8_t>& bytes) {
    uint32_t offset = kOptionalOffset + kOptCheckSum;
    put32(bytes, offset, sim::pe::computeChecksum(bytes.data(), bytes.size(), offset));
}

void put16(std::vector<uint8_t>& bytes, uint32_t offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t get32(const std::vector<uint8_t>& bytes, uint32_t offset) {
    return le32(&bytes[offset]);
}

uint32_t sectionField(SectionIndex section, uint32_t field) {
    return kSectionTableOffset + kSectionEntrySize * section + field;
}

uint32_t directoryField(uint32_t directory) {
    return kOptionalOffset + kOptDirectories + 8 * directory;
}

std::vector<uint8_t> thumbMov32(unsigned reg, uint32_t value) {
    uint16_t low = static_cast<uint16_t>(value);
    uint16_t high = static_cast<uint16_t>(value >> 16);
    uint16_t halves[4] = {thumbHalf1(0xF240, low), thumbHalf2(reg, low), thumbHalf1(0xF2C0, high),
                          thumbHalf2(reg, high)};
    std::vector<uint8_t> bytes;
    for (uint16_t h : halves) {
        bytes.push_back(static_cast<uint8_t>(h));
        bytes.push_back(static_cast<uint8_t>(h >> 8));
    }
    return bytes;
}

std::vector<uint8_t> armMov32(unsigned reg, uint32_t value) {
    auto word = [reg](uint32_t opcode, uint16_t imm) {
        return 0xE0000000u | opcode | ((static_cast<uint32_t>(imm) & 0xF000u) << 4) | (reg << 12) |
               (imm & 0x0FFFu);
    };
    std::vector<uint8_t> bytes;
    append32(bytes, word(0x03000000u, static_cast<uint16_t>(value)));
    append32(bytes, word(0x03400000u, static_cast<uint16_t>(value >> 16)));
    return bytes;
}

uint32_t thumbMov32Value(const uint8_t* at) {
    return (static_cast<uint32_t>(thumbImm(le16(at + 4), le16(at + 6))) << 16) |
           thumbImm(le16(at), le16(at + 2));
}

uint32_t armMov32Value(const uint8_t* at) {
    auto imm = [](uint32_t w) { return ((w >> 4) & 0xF000u) | (w & 0x0FFFu); };
    return (imm(le32(at + 4)) << 16) | imm(le32(at));
}

} // namespace pe_test
