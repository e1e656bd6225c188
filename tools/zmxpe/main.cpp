// zmxpe: what the emulated loader reads in a PE image, as JSON, for the
// image check and for people. It parses with the loader's own parser, so it
// refuses exactly what the loader refuses (exit status 1, with the cause).
//
//   zmxpe IMAGE
#include "sim/loader/pe_image.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void print(const sim::pe::Image& image, size_t fileSize) {
    std::printf("{\n");
    std::printf("  \"file_size\": %zu,\n", fileSize);
    std::printf("  \"machine\": %u,\n", image.machine);
    std::printf("  \"characteristics\": %u,\n", image.characteristics);
    std::printf("  \"subsystem\": %u,\n", image.subsystem);
    std::printf("  \"dll_characteristics\": %u,\n", image.dllCharacteristics);
    std::printf("  \"os_version\": [%u, %u],\n", image.osVersion[0], image.osVersion[1]);
    std::printf("  \"subsystem_version\": [%u, %u],\n", image.subsystemVersion[0],
                image.subsystemVersion[1]);
    std::printf("  \"image_base\": %u,\n", image.imageBase);
    std::printf("  \"size_of_image\": %u,\n", image.sizeOfImage);
    std::printf("  \"entry_rva\": %u,\n", image.entryRva);
    std::printf("  \"checksum\": %u,\n", image.checkSum);
    std::printf("  \"export_ordinal_base\": %u,\n", image.exportOrdinalBase);
    std::printf("  \"directories\": [");
    const char* separator = "";
    for (uint32_t i = 0; i < sim::pe::kDirCount; ++i) {
        const sim::pe::DataDirectory& d = image.directories[i];
        if (d.rva != 0 || d.size != 0) {
            std::printf("%s{\"index\": %u, \"rva\": %u, \"size\": %u}", separator, i, d.rva,
                        d.size);
            separator = ", ";
        }
    }
    std::printf("],\n  \"sections\": [\n");
    for (size_t i = 0; i < image.sections.size(); ++i) {
        const sim::pe::Section& s = image.sections[i];
        std::printf("    {\"name\": %s, \"rva\": %u, \"virtual_size\": %u, \"raw_size\": %u, "
                    "\"characteristics\": %u}%s\n",
                    quoted(s.name).c_str(), s.virtualAddress, s.virtualSize, s.rawSize,
                    s.characteristics, i + 1 < image.sections.size() ? "," : "");
    }
    std::printf("  ],\n  \"imports\": [\n");
    for (size_t i = 0; i < image.imports.size(); ++i) {
        const sim::pe::Import& imp = image.imports[i];
        std::printf("    {\"module\": %s, \"name\": %s, \"slot_rva\": %u}%s\n",
                    quoted(imp.module).c_str(), quoted(imp.name).c_str(), imp.slotRva,
                    i + 1 < image.imports.size() ? "," : "");
    }
    std::printf("  ],\n  \"exports\": [\n");
    for (size_t i = 0; i < image.exports.size(); ++i) {
        const sim::pe::Export& e = image.exports[i];
        std::printf("    {\"name\": %s, \"ordinal\": %u, \"rva\": %u}%s\n", quoted(e.name).c_str(),
                    e.ordinal, e.rva, i + 1 < image.exports.size() ? "," : "");
    }
    std::map<uint16_t, size_t> relocations;
    for (const sim::pe::Relocation& r : image.relocations) {
        ++relocations[r.type];
    }
    std::printf("  ],\n  \"relocations\": {");
    separator = "";
    for (const auto& [type, count] : relocations) {
        std::printf("%s\"%u\": %zu", separator, type, count);
        separator = ", ";
    }
    std::printf("}\n}\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) == "--help") {
        std::fprintf(stderr, "usage: zmxpe IMAGE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zmxpe: cannot open %s\n", argv[1]);
        return 2;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    sim::pe::Image image;
    std::string error;
    if (!sim::pe::parse(bytes.data(), bytes.size(), image, error)) {
        std::fprintf(stderr, "zmxpe: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    print(image, bytes.size());
    return 0;
}
