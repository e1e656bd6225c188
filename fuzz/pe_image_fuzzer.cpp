// The emulated loader's PE parser on any bytes: it must refuse or accept
// without reading outside the input, and what it accepts must hold together
// (sections inside the image, in order, tables bounded, import slots out of
// the code), lay out at any load address and resolve against the platform or
// be refused with a cause. The input's checksum is set to match before it is
// parsed, so that a mutation reaches the checks behind the checksum's.
#include "sim/loader/pe_checks.h"
#include "sim/loader/pe_image.h"
#include "sim/loader/pe_module.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read one byte past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    bytes.shrink_to_fit();
    uint32_t checksumAt = 0;
    if (sim::pe::checksumOffset(bytes.data(), bytes.size(), checksumAt)) {
        uint32_t sum = sim::pe::computeChecksum(bytes.data(), bytes.size(), checksumAt);
        std::memcpy(bytes.data() + checksumAt, &sum, sizeof sum);
    }
    sim::pe::Image image;
    std::string error;
    if (!sim::pe::parse(bytes.data(), bytes.size(), image, error)) {
        check(!error.empty());
        return 0;
    }
    check(image.sizeOfImage > 0 && image.sizeOfImage <= sim::pe::kMaxImageSize);
    uint32_t previousEnd = 0;
    for (const sim::pe::Section& s : image.sections) {
        check(s.virtualAddress >= previousEnd);
        check(s.virtualSize <= image.sizeOfImage - s.virtualAddress);
        check(s.rawSize <= s.virtualSize);
        check(s.rawSize == 0 || s.rawOffset + static_cast<uint64_t>(s.rawSize) <= size);
        previousEnd = s.virtualAddress + s.virtualSize;
    }
    for (size_t i = 1; i < image.exports.size(); ++i) {
        check(image.exports[i - 1].name < image.exports[i].name);
    }
    for (const sim::pe::Import& import : image.imports) {
        check(import.slotRva <= image.sizeOfImage - 4);
        for (const sim::pe::Section& s : image.sections) {
            if (import.slotRva >= s.virtualAddress &&
                import.slotRva - s.virtualAddress < s.virtualSize) {
                check((s.characteristics & sim::pe::kScnExecute) == 0);
            }
        }
    }
    std::vector<void*> addresses;
    sim::pe::LoadError why;
    if (!sim::pe::resolveImports(image, addresses, why)) {
        check(!why.cause.empty() && why.code != 0);
    }
    // Lay it out at its base and somewhere else; small images only, so that
    // a run stays fast.
    if (image.sizeOfImage <= (1u << 20)) {
        std::vector<uint8_t> memory(image.sizeOfImage);
        uint32_t elsewhere = image.imageBase + 0x00120000u;
        for (uint32_t at : {image.imageBase, elsewhere}) {
            if (!sim::pe::layout(image, bytes.data(), bytes.size(), memory.data(), at, error)) {
                check(!error.empty());
            }
        }
    }
    return 0;
}
