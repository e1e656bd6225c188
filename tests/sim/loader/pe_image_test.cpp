// The PE parser and layout: what a good image yields, every hostile image
// refused with its cause, relocations applied to the bytes, imports resolved
// against the platform by module and name, and the shipped ZELMORIX.DLL.
#include "sim/loader/pe_image.h"
#include "sim/loader/pe_module.h"
#include "tests/sim/loader/pe_test_images.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace pe_test {
namespace {

using sim::pe::Image;

bool Parse(const std::vector<uint8_t>& bytes, Image& image, std::string& error) {
    return sim::pe::parse(bytes.data(), bytes.size(), image, error);
}

TEST(PeImageTest, AGoodImageYieldsItsHeadersImportsExportsAndRelocations) {
    PeBuilder b = RunnableImage();
    std::vector<uint8_t> bytes = b.build();
    Image image;
    std::string error;
    ASSERT_TRUE(Parse(bytes, image, error)) << error;
    EXPECT_EQ(image.machine, sim::pe::kMachineThumb);
    EXPECT_EQ(image.imageBase, b.imageBase);
    EXPECT_EQ(image.sizeOfImage, kImageSize);
    EXPECT_EQ(image.entryRva, kTextRva + 1);
    ASSERT_EQ(image.sections.size(), 4u);
    EXPECT_EQ(image.sections[kData].name, ".data");
    EXPECT_EQ(image.sections[kData].virtualSize, 8u);

    ASSERT_EQ(image.imports.size(), 2u);
    EXPECT_EQ(image.imports[0].module, "COREDLL.DLL");
    EXPECT_EQ(image.imports[0].name, "SetLastError");
    EXPECT_EQ(image.imports[0].slotRva, b.slotRva("COREDLL.DLL", "SetLastError"));
    EXPECT_EQ(image.imports[1].name, "GetLastError");

    ASSERT_EQ(image.exports.size(), 2u);
    EXPECT_EQ(image.exports[0].name, "Answer");
    EXPECT_EQ(image.exports[0].ordinal, 1u);
    EXPECT_EQ(image.exports[1].name, "DataAddress");
    EXPECT_EQ(image.exports[1].ordinal, 2u);
    ASSERT_NE(sim::pe::findExport(image, "DataAddress"), nullptr);
    EXPECT_EQ(sim::pe::findExport(image, "DataAddress")->rva, kTextRva + kDataAddressOffset + 1);
    EXPECT_EQ(sim::pe::findExport(image, "Missing"), nullptr);

    ASSERT_EQ(image.relocations.size(), 3u); // the padding entry is dropped
}

// One hostile image per row: a change to the description or to the built
// bytes, and the words the refusal must contain.
struct HostileCase {
    const char* name;
    std::function<void(PeBuilder&)> describe;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* cause;
};

void Keep(PeBuilder&) {}
void Intact(std::vector<uint8_t>&) {}

// File offset of an RVA in the built image's .rdata.
uint32_t RdataOffset(const std::vector<uint8_t>& f, uint32_t rva) {
    return get32(f, sectionField(kRdata, kSecRawOffset)) + (rva - kRdataRva);
}

uint32_t DescriptorOffset(const std::vector<uint8_t>& f, uint32_t index) {
    return RdataOffset(f, get32(f, directoryField(sim::pe::kDirImport))) + 20 * index;
}

uint32_t ExportField(const std::vector<uint8_t>& f, uint32_t field) {
    return RdataOffset(f, get32(f, directoryField(sim::pe::kDirExport))) + field;
}

void SetDirectory(std::vector<uint8_t>& f, uint32_t directory, uint32_t rva, uint32_t size) {
    put32(f, directoryField(directory), rva);
    put32(f, directoryField(directory) + 4, size);
}

void TwoModules(PeBuilder& b) {
    b.imports.push_back({"USBD.DLL", {"RegisterClientDriverID"}, {}});
}

const HostileCase kHostileCases[] = {
    {"empty file", Keep, [](auto& f) { f.clear(); }, "no MZ header"},
    {"ELF object", Keep,
     [](auto& f) {
         f[0] = 0x7F;
         f[1] = 'E';
     },
     "no MZ header"},
    {"new header offset past the end", Keep, [](auto& f) { put32(f, 0x3C, 0x7FFFFFF0); },
     "no PE signature"},
    {"no PE signature", Keep, [](auto& f) { f[kPeOffset] = 'N'; }, "no PE signature"},
    {"x86-64 machine", [](auto& b) { b.machine = 0x8664; }, Intact,
     "machine 0x8664 (x86-64) is not 32-bit ARM"},
    {"ARM64 machine", [](auto& b) { b.machine = 0xAA64; }, Intact, "is not 32-bit ARM"},
    {"not a DLL", [](auto& b) { b.characteristics &= ~sim::pe::kFileDll; }, Intact, "not a DLL"},
    {"not executable", [](auto& b) { b.characteristics &= ~sim::pe::kFileExecutableImage; }, Intact,
     "not an executable image"},
    {"relocations stripped", [](auto& b) { b.characteristics |= sim::pe::kFileRelocsStripped; },
     Intact, "relocations are stripped"},
    {"PE32+ header", Keep, [](auto& f) { put16(f, kOptionalOffset + kOptMagic, 0x20B); },
     "is not PE32"},
    {"section alignment below a page", Keep,
     [](auto& f) { put32(f, kOptionalOffset + kOptSectionAlignment, 0x200); },
     "not a multiple of the page size"},
    {"image larger than the loader maps", Keep,
     [](auto& f) { put32(f, kOptionalOffset + kOptSizeOfImage, 0x80000000u); }, "larger than"},
    {"more than 16 directories", Keep,
     [](auto& f) { put32(f, kOptionalOffset + kOptDirectoryCount, 17); }, "at most 16"},
    {"headers size beyond the file", Keep,
     [](auto& f) { put32(f, kOptionalOffset + kOptSizeOfHeaders, 0x00100000); }, "SizeOfHeaders"},
    {"no sections", Keep, [](auto& f) { put16(f, kCoffOffset + 2, 0); }, "0 sections"},
    {"section data outside the file", Keep,
     [](auto& f) { put32(f, sectionField(kData, kSecRawOffset), 0x00F00000); },
     "section 3 '.data' (file data 0xF00000+0x200) lies outside the file"},
    {"section data size overflowing", Keep,
     [](auto& f) { put32(f, sectionField(kData, kSecRawSize), 0xFFFFFE00u); },
     "lies outside the file"},
    {"section past the end of the image", Keep,
     [](auto& f) { put32(f, sectionField(kReloc, kSecVirtualSize), 0x2000); },
     "section 4 '.reloc' (0x4000+0x2000) runs past the end of the image"},
    {"oversized section overflowing the address", Keep,
     [](auto& f) { put32(f, sectionField(kData, kSecVirtualSize), 0xFFFFF000u); },
     "runs past the end of the image"},
    {"overlapping sections", Keep,
     [](auto& f) { put32(f, sectionField(kData, kSecVirtualAddress), kRdataRva); },
     "section 3 '.data' at 0x2000 overlaps the headers or the section before it"},
    {"section over the headers", Keep,
     [](auto& f) { put32(f, sectionField(kText, kSecVirtualAddress), 0); }, "overlaps the headers"},
    {"misaligned section", Keep,
     [](auto& f) { put32(f, sectionField(kData, kSecVirtualAddress), kDataRva + 0x10); },
     "not aligned"},
    {"thread-local storage", Keep,
     [](auto& f) {
         put32(f, directoryField(sim::pe::kDirTls), kDataRva);
         put32(f, directoryField(sim::pe::kDirTls) + 4, 4);
     },
     "thread-local storage"},
    {"delay-load imports", Keep,
     [](auto& f) {
         put32(f, directoryField(sim::pe::kDirDelayImport), kRdataRva);
         put32(f, directoryField(sim::pe::kDirDelayImport) + 4, 32);
     },
     "delay-load imports"},
    {"managed image", Keep,
     [](auto& f) {
         put32(f, directoryField(sim::pe::kDirClr), kRdataRva);
         put32(f, directoryField(sim::pe::kDirClr) + 4, 72);
     },
     "managed (CLR)"},
    {"directory outside the image", Keep,
     [](auto& f) { put32(f, directoryField(sim::pe::kDirImport), 0x00F00000); },
     "the import directory (0xF00000+0x28) lies outside the image"},
    {"directory outside every section", Keep,
     [](auto& f) {
         put32(f, directoryField(sim::pe::kDirDebug), kImageSize - 0x20);
         put32(f, directoryField(sim::pe::kDirDebug) + 4, 0x40);
     },
     "outside"},
    {"certificate table outside the file", Keep,
     [](auto& f) {
         put32(f, directoryField(sim::pe::kDirSecurity), 0x00F00000);
         put32(f, directoryField(sim::pe::kDirSecurity) + 4, 8);
     },
     "the certificate directory (0xF00000+0x8) lies outside the file"},
    {"import by ordinal", [](auto& b) { b.imports[0].ordinals = {17}; }, Intact,
     "it imports ordinal 17 from COREDLL.DLL: imports by ordinal are not supported"},
    {"import descriptors without an end", Keep,
     [](auto& f) { put32(f, directoryField(sim::pe::kDirImport), kRdataRva + 0x20); }, "import"},
    {"forwarded export", [](auto& b) { b.forwardFirstExport = true; }, Intact, "is forwarded"},
    {"export address outside the image", [](auto& b) { b.exports[0].rva = 0x00F00001; }, Intact,
     "export Answer at 0xF00001 lies outside every section"},
    {"export named twice",
     [](auto& b) {
         b.exports.push_back({"Answer", kTextRva + 1});
     },
     Intact, "named twice"},
    {"entry point in data", [](auto& b) { b.entryRva = kDataRva; }, Intact,
     "entry point 0x3000 lies outside every executable section"},
    {"unsupported relocation type",
     [](auto& b) {
         b.relocations.push_back({kDataRva + 4, 10});
     },
     Intact, "base relocation type 10 at 0x3004 is not supported"},
    {"relocation outside the image",
     [](auto& b) {
         b.relocations.push_back({0x00F00000, sim::pe::kRelHighLow});
     },
     Intact, "lies outside the image"},
    {"relocation block of size zero", Keep,
     [](auto& f) { put32(f, get32(f, sectionField(kReloc, kSecRawOffset)) + 4, 0); },
     "base relocation block at 0x4000 has size 0x0"},
    // The headers as the format documents them for this platform.
    {"file alignment of one byte", Keep,
     [](auto& f) { put32(f, kOptionalOffset + kOptFileAlignment, 1); },
     "file alignment 0x1 is not a power of two from 512 to 64K"},
    {"file alignment above 64K", Keep,
     [](auto& f) { put32(f, kOptionalOffset + kOptFileAlignment, 0x20000); },
     "file alignment 0x20000 is not a power of two from 512 to 64K"},
    {"headers size off the file alignment", Keep,
     [](auto& f) { put32(f, kOptionalOffset + kOptSizeOfHeaders, 0x300); },
     "SizeOfHeaders 0x300 is not a multiple of the file alignment 0x200"},
    {"another subsystem", Keep, [](auto& f) { put16(f, kOptionalOffset + kOptSubsystem, 2); },
     "subsystem 2 is not Windows CE (9)"},
    {"newer operating system", Keep, [](auto& f) { put16(f, kOptionalOffset + kOptOsVersion, 10); },
     "it requires operating system version 10.0, outside 6.0 to 7.0"},
    {"newer minor subsystem version", Keep,
     [](auto& f) { put16(f, kOptionalOffset + kOptSubsystemVersion + 2, 1); },
     "it requires subsystem version 7.1, outside 6.0 to 7.0"},
    {"older subsystem version", Keep,
     [](auto& f) { put16(f, kOptionalOffset + kOptSubsystemVersion, 5); },
     "it requires subsystem version 5.0"},
    {"wrong checksum", Keep,
     [](auto& f) {
         put32(f, kOptionalOffset + kOptCheckSum, get32(f, kOptionalOffset + kOptCheckSum) + 1);
     },
     "does not match the file's"},
    {"no checksum", Keep, [](auto& f) { put32(f, kOptionalOffset + kOptCheckSum, 0); },
     "its checksum 0x0 does not match"},
    // What used to crash the process instead.
    {"import directory cleared, its slots left", Keep,
     [](auto& f) { SetDirectory(f, sim::pe::kDirImport, 0, 0); },
     "an import address table but no import directory"},
    {"import directory with an address and size zero", Keep,
     [](auto& f) { put32(f, directoryField(sim::pe::kDirImport) + 4, 0); },
     "the import directory is malformed: address 0x2000 with size 0x0"},
    {"import directory with a size and address zero", Keep,
     [](auto& f) { put32(f, directoryField(sim::pe::kDirImport), 0); },
     "the import directory is malformed: address 0x0 with size 0x28"},
    {"import directory in the code", Keep,
     [](auto& f) { SetDirectory(f, sim::pe::kDirImport, kTextRva, 20); },
     "the import directory at 0x1000 lies in the executable section '.text'"},
    {"import directory on the export directory", Keep,
     [](auto& f) {
         put32(f, directoryField(sim::pe::kDirImport),
               get32(f, directoryField(sim::pe::kDirExport)));
     },
     "overlaps the export directory"},
    {"import address table in the code", Keep,
     [](auto& f) { put32(f, DescriptorOffset(f, 0) + 16, kTextRva); },
     "the import address table of COREDLL.DLL at 0x1000 lies in an executable section"},
    {"two modules' import address tables laid over each other", TwoModules,
     [](auto& f) { put32(f, DescriptorOffset(f, 1) + 16, get32(f, DescriptorOffset(f, 0) + 16)); },
     "the import address table of USBD.DLL (0x2050+0x8) overlaps the import address table of "
     "COREDLL.DLL"},
    {"import lookup table in the headers", Keep,
     [](auto& f) { put32(f, DescriptorOffset(f, 0), kHeadersSize - 0x10); },
     "the import lookup table of COREDLL.DLL (0x3F0+0x4) overlaps the headers (0x0+0x400)"},
    {"import address table outside the IAT directory", Keep,
     [](auto& f) { put32(f, directoryField(sim::pe::kDirIat) + 4, 4); },
     "lies outside the IAT directory"},
    {"export address table on the import address table", Keep,
     [](auto& f) { put32(f, ExportField(f, 28), get32(f, directoryField(sim::pe::kDirIat))); },
     "overlaps the import address table of COREDLL.DLL"},
    {"relocation table on the export directory", Keep,
     [](auto& f) {
         put32(f, directoryField(sim::pe::kDirBaseReloc),
               get32(f, directoryField(sim::pe::kDirExport)));
     },
     "the base relocation directory (0x206C+0x18) overlaps the export directory"},
    {"export names out of order in the file", Keep,
     [](auto& f) {
         uint32_t names = RdataOffset(f, get32(f, ExportField(f, 32)));
         uint32_t ordinals = RdataOffset(f, get32(f, ExportField(f, 36)));
         uint32_t first = get32(f, names);
         put32(f, names, get32(f, names + 4));
         put32(f, names + 4, first);
         uint8_t ordinal = f[ordinals];
         f[ordinals] = f[ordinals + 2];
         f[ordinals + 2] = ordinal;
     },
     "the export name pointer table is not in ascending order: Answer follows DataAddress"},
    {"unreadable read-only data", Keep,
     [](auto& f) {
         put32(f, sectionField(kRdata, kSecCharacteristics), sim::pe::kScnInitializedData);
     },
     "section 2 '.rdata' is not readable"},
    {"entry point without the Thumb bit", [](auto& b) { b.entryRva = kTextRva; }, Intact,
     "its entry point 0x1000 lacks the Thumb bit"},
    {"export of code without the Thumb bit",
     [](auto& b) { b.exports[0].rva = kTextRva + kAnswerOffset; }, Intact,
     "export Answer at 0x1018 lacks the Thumb bit"},
    {"relocation block off a 4-byte boundary", Keep,
     [](auto& f) { put32(f, get32(f, sectionField(kReloc, kSecRawOffset)) + 4, 10); },
     "base relocation block at 0x400A does not start on a 4-byte boundary"},
    {"relocation block for a page off 4K", Keep,
     [](auto& f) { put32(f, get32(f, sectionField(kReloc, kSecRawOffset)), kTextRva + 0x10); },
     "is for page 0x1010, which is not on a 4K boundary"},
    {"Thumb relocations in an ARM image", [](auto& b) { b.machine = sim::pe::kMachineArm; }, Intact,
     "base relocation THUMB_MOV32 (7) at 0x1006 does not belong in an image for machine 0x01C0 "
     "(ARM)"},
    {"ARM relocations in a Thumb-2-only image",
     [](auto& b) {
         b.machine = sim::pe::kMachineArmNt;
         b.relocations.push_back({kTextRva + 0x10, sim::pe::kRelArmMov32});
     },
     Intact,
     "base relocation ARM_MOV32 (5) at 0x1010 does not belong in an image for machine 0x01C4"},
    {"relocation in the gap after a section",
     [](auto& b) {
         b.relocations.push_back({kDataRva + 0x800, sim::pe::kRelHighLow});
     },
     Intact, "base relocation at 0x3800 lies outside every section"},
};

TEST(PeImageTest, HostileImagesAreRefusedWithTheirCause) {
    for (const HostileCase& c : kHostileCases) {
        SCOPED_TRACE(c.name);
        PeBuilder b = RunnableImage();
        c.describe(b);
        std::vector<uint8_t> bytes = b.build();
        uint32_t checksum = get32(bytes, kOptionalOffset + kOptCheckSum);
        c.damage(bytes);
        // The checksum follows the damage, so that each row shows its own
        // cause, unless the damage is to the checksum itself.
        if (bytes.size() > kHeadersSize &&
            get32(bytes, kOptionalOffset + kOptCheckSum) == checksum) {
            setChecksum(bytes);
        }
        Image image;
        std::string error;
        EXPECT_FALSE(Parse(bytes, image, error));
        EXPECT_NE(error.find(c.cause), std::string::npos) << "the cause given: " << error;
    }
}

TEST(PeImageTest, EveryTruncationOfAGoodImageIsRefusedOrParsesWithinItsBytes) {
    std::vector<uint8_t> whole = RunnableImage().build();
    for (size_t size = 0; size < whole.size(); size += 7) {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(size));
        cut.shrink_to_fit(); // so that a read past the end is a heap overflow
        Image image;
        std::string error;
        EXPECT_FALSE(Parse(cut, image, error)) << size << " bytes";
    }
}

TEST(PeImageTest, LayoutAppliesEachRelocationTypeForTheDistanceMoved) {
    PeBuilder b;
    b.code = thumbMov32(0, b.imageBase + 0x1234);
    std::vector<uint8_t> arm = armMov32(1, b.imageBase + 0xABCD0);
    b.code.insert(b.code.end(), arm.begin(), arm.end());
    b.data.assign(8, 0);
    put32(b.data, 0, b.imageBase + kDataRva + 4);
    put32(b.data, 4, 0xDEADBEEF); // not relocated
    b.relocations = {{kTextRva, sim::pe::kRelThumbMov32},
                     {kTextRva + 8, sim::pe::kRelArmMov32},
                     {kDataRva, sim::pe::kRelHighLow}};
    std::vector<uint8_t> bytes = b.build();
    Image image;
    std::string error;
    ASSERT_TRUE(Parse(bytes, image, error)) << error;

    for (uint32_t loadAddress : {b.imageBase, 0x40010000u, 0x00020000u, 0xFFFF0000u}) {
        SCOPED_TRACE(loadAddress);
        std::vector<uint8_t> memory(image.sizeOfImage, 0xCC);
        ASSERT_TRUE(
            sim::pe::layout(image, bytes.data(), bytes.size(), memory.data(), loadAddress, error))
            << error;
        EXPECT_EQ(thumbMov32Value(&memory[kTextRva]), loadAddress + 0x1234);
        EXPECT_EQ(armMov32Value(&memory[kTextRva + 8]), loadAddress + 0xABCD0);
        EXPECT_EQ(get32(memory, kDataRva), loadAddress + kDataRva + 4);
        EXPECT_EQ(get32(memory, kDataRva + 4), 0xDEADBEEFu);
        // The registers the instructions name are untouched.
        EXPECT_EQ(memory[kTextRva + 3] & 0x0F, 0);
        EXPECT_EQ((memory[kTextRva + 8 + 1] >> 4) & 0x0F, 1);
        // Past a section's file data the image is zero, not the file's padding.
        EXPECT_EQ(memory[kDataRva + 8], 0);
    }
}

TEST(PeImageTest, LayoutRefusesAMov32RelocationThatPointsAtOtherCode) {
    for (uint16_t type : {sim::pe::kRelThumbMov32, sim::pe::kRelArmMov32}) {
        SCOPED_TRACE(type);
        PeBuilder b;
        b.code.assign(16, 0x00); // no MOVW/MOVT pair here
        b.relocations = {{kTextRva, type}};
        std::vector<uint8_t> bytes = b.build();
        Image image;
        std::string error;
        ASSERT_TRUE(Parse(bytes, image, error)) << error;
        std::vector<uint8_t> memory(image.sizeOfImage);
        EXPECT_FALSE(
            sim::pe::layout(image, bytes.data(), bytes.size(), memory.data(), 0x40000000u, error));
        EXPECT_NE(error.find("does not point at a MOVW/MOVT pair"), std::string::npos) << error;
    }
}

TEST(PeImageTest, AnImageWithoutRelocationsLoadsOnlyAtItsBase) {
    PeBuilder b;
    std::vector<uint8_t> bytes = b.build();
    put32(bytes, directoryField(sim::pe::kDirBaseReloc), 0);
    put32(bytes, directoryField(sim::pe::kDirBaseReloc) + 4, 0);
    Image image;
    std::string error;
    ASSERT_TRUE(Parse(bytes, image, error)) << error;
    std::vector<uint8_t> memory(image.sizeOfImage);
    EXPECT_TRUE(
        sim::pe::layout(image, bytes.data(), bytes.size(), memory.data(), b.imageBase, error));
    EXPECT_FALSE(sim::pe::layout(image, bytes.data(), bytes.size(), memory.data(),
                                 b.imageBase + 0x10000, error));
    EXPECT_NE(error.find("has no base relocations"), std::string::npos) << error;
}

TEST(PeImageTest, ImportsResolveByModuleAndNameToThePlatformsFunctions) {
    struct Case {
        const char* module;
        const char* name;
        DWORD code;
        const char* cause;
    };
    const Case cases[] = {
        {"COREDLL.DLL", "CreateEventW", ERROR_SUCCESS, ""},
        {"coredll.dll", "CreateEventW", ERROR_SUCCESS, ""}, // module names ignore case
        {"USBD.DLL", "RegisterClientDriverID", ERROR_SUCCESS, ""},
        {"COREDLL.DLL", "__C_specific_handler", ERROR_SUCCESS, ""},
        // the guard is the image's own code, not a module of the platform
        {"SEHGUARD.DLL", "CallGuarded", ERROR_MOD_NOT_FOUND, "a module the platform does not have"},
        {"COREDLL.DLL", "CreateProcessW", ERROR_PROC_NOT_FOUND,
         "it imports CreateProcessW from COREDLL.DLL, which that module does not export"},
        {"COREDLL.DLL", "createeventw", ERROR_PROC_NOT_FOUND, "which that module does not export"},
        {"USBD.DLL", "CreateEventW", ERROR_PROC_NOT_FOUND, "which that module does not export"},
        {"KERNEL32.DLL", "CreateEventW", ERROR_MOD_NOT_FOUND,
         "it imports from KERNEL32.DLL, a module the platform does not have"},
        // A module named for no function must exist all the same.
        {"NOSUCH.DLL", "", ERROR_MOD_NOT_FOUND,
         "it imports from NOSUCH.DLL, a module the platform does not have"},
        {"USBD.DLL", "", ERROR_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + "!" + c.name);
        PeBuilder b;
        b.imports = {{c.module, {}, {}}};
        if (*c.name != '\0') {
            b.imports[0].names.push_back(c.name);
        }
        std::vector<uint8_t> bytes = b.build();
        Image image;
        std::string error;
        ASSERT_TRUE(Parse(bytes, image, error)) << error;
        std::vector<void*> addresses;
        sim::pe::LoadError why;
        bool resolved = sim::pe::resolveImports(image, addresses, why);
        EXPECT_EQ(resolved, c.code == ERROR_SUCCESS);
        if (resolved) {
            ASSERT_EQ(addresses.size(), b.imports[0].names.size());
        } else {
            EXPECT_EQ(why.code, c.code);
            EXPECT_NE(why.cause.find(c.cause), std::string::npos) << why.cause;
        }
    }
    PeBuilder b;
    b.imports = {{"COREDLL.DLL", {"CreateEventW", "GetLastError"}, {}}};
    std::vector<uint8_t> bytes = b.build();
    Image image;
    std::string error;
    ASSERT_TRUE(Parse(bytes, image, error));
    std::vector<void*> addresses;
    sim::pe::LoadError why;
    ASSERT_TRUE(sim::pe::resolveImports(image, addresses, why));
    EXPECT_EQ(addresses[0], reinterpret_cast<void*>(&CreateEventW));
    EXPECT_EQ(addresses[1], reinterpret_cast<void*>(&GetLastError));
}

#ifdef ZMX_SHIPPED_DLL
TEST(PeImageTest, TheShippedDriverParsesWithTheDefsExportsAndResolvableImports) {
    std::ifstream in(ZMX_SHIPPED_DLL, std::ios::binary);
    ASSERT_TRUE(in) << ZMX_SHIPPED_DLL;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    Image image;
    std::string error;
    ASSERT_TRUE(Parse(bytes, image, error)) << error;
    EXPECT_EQ(image.machine, sim::pe::kMachineThumb);
    std::vector<std::string> names;
    for (const sim::pe::Export& e : image.exports) {
        names.push_back(e.name);
    }
    std::vector<std::string> wanted = {
#define ZMX_DEF_EXPORT(name) #name,
#include "zelmorix_exports.inc"
#undef ZMX_DEF_EXPORT
    };
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(names, wanted);
    std::vector<void*> addresses;
    sim::pe::LoadError why;
    EXPECT_TRUE(sim::pe::resolveImports(image, addresses, why)) << why.cause;
    std::vector<uint8_t> memory(image.sizeOfImage);
    EXPECT_TRUE(
        sim::pe::layout(image, bytes.data(), bytes.size(), memory.data(), 0x40000000u, error))
        << error;
}
#endif

} // namespace
} // namespace pe_test
