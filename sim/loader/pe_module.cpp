#include "sim/loader/pe_module.h"

#include "sim/kernel/exception_dispatch.h"
#include "sim/loader/platform_imports.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim::pe {

namespace {

bool readFile(const std::string& path, std::vector<uint8_t>& bytes, LoadError& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = {"cannot open " + path, ERROR_MOD_NOT_FOUND};
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0 || static_cast<uint64_t>(size) > kMaxImageSize) {
        error = {"the file is larger than any image the loader maps", ERROR_BAD_EXE_FORMAT};
        return false;
    }
    in.seekg(0, std::ios::beg);
    bytes.resize(static_cast<size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        error = {"cannot read " + path, ERROR_MOD_NOT_FOUND};
        return false;
    }
    return true;
}

int protectionOf(uint32_t characteristics) {
    int protection = PROT_NONE;
    if ((characteristics & kScnRead) != 0) {
        protection |= PROT_READ;
    }
    if ((characteristics & kScnWrite) != 0) {
        protection |= PROT_WRITE;
    }
    if ((characteristics & kScnExecute) != 0) {
        protection |= PROT_EXEC;
    }
    return protection;
}

uint32_t pageEnd(uint32_t offset) {
    return (offset + kPageSize - 1) / kPageSize * kPageSize;
}

} // namespace

// Makes the kernel's exception dispatcher know the image's code and its
// function table (the exception directory), so that a fault in the image
// is dispatched through the image's own handlers.
static bool registerExceptions(const MappedImage& mapped, const std::string& path,
                               LoadError& error) {
    const Image& image = mapped.image();
    const DataDirectory& dir = image.directories[kDirException];
    constexpr uint32_t kEntrySize = sizeof(IMAGE_CE_RUNTIME_FUNCTION_ENTRY);
    if (dir.size % kEntrySize != 0 || dir.rva > image.sizeOfImage ||
        dir.size > image.sizeOfImage - dir.rva) {
        error = {"its exception directory (" + std::to_string(dir.size) +
                     " bytes) is not a whole number of function table entries inside the image",
                 ERROR_BAD_EXE_FORMAT};
        return false;
    }
    ExceptionTable table;
    table.base = mapped.base();
    table.size = mapped.size();
    table.entries =
        reinterpret_cast<const IMAGE_CE_RUNTIME_FUNCTION_ENTRY*>(mapped.base() + dir.rva);
    table.count = dir.rva == 0 ? 0 : dir.size / kEntrySize;
    std::string name = path.substr(path.find_last_of('/') + 1);
    std::snprintf(table.name, sizeof table.name, "%s", name.c_str());
    if (!registerExceptionTable(table)) {
        error = {"too many images are mapped", ERROR_NOT_ENOUGH_MEMORY};
        return false;
    }
    return true;
}

bool resolveImports(const Image& image, std::vector<void*>& addresses, LoadError& error) {
    addresses.clear();
    // A module is loaded for its own sake, functions or not: one the
    // platform lacks fails the load even when nothing is taken from it.
    for (const std::string& module : image.importModules) {
        if (!isPlatformModule(module)) {
            error = {"it imports from " + module + ", a module the platform does not have",
                     ERROR_MOD_NOT_FOUND};
            return false;
        }
    }
    for (const Import& import : image.imports) {
        const PlatformImport* found = findPlatformImport(import.module, import.name);
        if (found == nullptr) {
            if (!isPlatformModule(import.module)) {
                error = {"it imports " + import.name + " from " + import.module +
                             ", a module the platform does not have",
                         ERROR_MOD_NOT_FOUND};
            } else {
                error = {"it imports " + import.name + " from " + import.module +
                             ", which that module does not export",
                         ERROR_PROC_NOT_FOUND};
            }
            return false;
        }
        addresses.push_back(found->address);
    }
    return true;
}

std::unique_ptr<MappedImage> MappedImage::load(const std::string& path, LoadError& error) {
    std::vector<uint8_t> file;
    if (!readFile(path, file, error)) {
        return nullptr;
    }
    std::unique_ptr<MappedImage> mapped(new MappedImage());
    std::string cause;
    if (!parse(file.data(), file.size(), mapped->image_, cause)) {
        error = {cause, ERROR_BAD_EXE_FORMAT};
        return nullptr;
    }
    const Image& image = mapped->image_;
    std::vector<void*> addresses;
    if (!resolveImports(image, addresses, error)) {
        return nullptr;
    }
    if (!kCanRunImages) {
        error = {"its code is for 32-bit ARM (machine " + machineName(image.machine) +
                     "), which this process cannot run",
                 ERROR_BAD_EXE_FORMAT};
        return nullptr;
    }

    void* memory = mmap(nullptr, image.sizeOfImage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        error = {"no room to map " + std::to_string(image.sizeOfImage) + " bytes",
                 ERROR_NOT_ENOUGH_MEMORY};
        return nullptr;
    }
    mapped->memory_ = static_cast<uint8_t*>(memory);
    uintptr_t base = mapped->base();
    if (!layout(image, file.data(), file.size(), mapped->memory_, static_cast<uint32_t>(base),
                cause)) {
        error = {cause, ERROR_BAD_EXE_FORMAT};
        return nullptr;
    }
    for (size_t i = 0; i < image.imports.size(); ++i) {
        uint32_t address =
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(importSlotValue(addresses[i])));
        std::memcpy(mapped->memory_ + image.imports[i].slotRva, &address, sizeof address);
    }
    // The relocations rewrote instructions: the instruction cache must not
    // keep what the data writes replaced.
    __builtin___clear_cache(reinterpret_cast<char*>(mapped->memory_),
                            reinterpret_cast<char*>(mapped->memory_ + image.sizeOfImage));

    // The headers read-only, each section as its characteristics say, and
    // whatever lies between them inaccessible.
    uint32_t headersEnd = pageEnd(image.sizeOfHeaders);
    int failed = mprotect(mapped->memory_, headersEnd, PROT_READ);
    uint32_t previousEnd = headersEnd;
    for (const Section& s : image.sections) {
        if (s.virtualAddress > previousEnd) {
            failed |=
                mprotect(mapped->memory_ + previousEnd, s.virtualAddress - previousEnd, PROT_NONE);
        }
        uint32_t end = pageEnd(s.virtualAddress + s.virtualSize);
        failed |= mprotect(mapped->memory_ + s.virtualAddress, end - s.virtualAddress,
                           protectionOf(s.characteristics));
        previousEnd = end;
    }
    if (image.sizeOfImage > previousEnd) {
        failed |=
            mprotect(mapped->memory_ + previousEnd, image.sizeOfImage - previousEnd, PROT_NONE);
    }
    if (failed != 0) {
        error = {"cannot set the protection of its sections", ERROR_GEN_FAILURE};
        return nullptr;
    }
    if (!registerExceptions(*mapped, path, error)) {
        return nullptr;
    }
    mapped->exceptionsRegistered_ = true;
    return mapped;
}

MappedImage::~MappedImage() {
    if (exceptionsRegistered_) {
        unregisterExceptionTable(base());
    }
    if (memory_ != nullptr) {
        munmap(memory_, image_.sizeOfImage);
    }
}

void* MappedImage::entryPoint() const {
    if (image_.entryRva == 0) {
        return nullptr;
    }
    return memory_ + image_.entryRva;
}

void* MappedImage::exportAddress(const std::string& name) const {
    const Export* e = findExport(image_, name);
    return e == nullptr ? nullptr : memory_ + e->rva;
}

} // namespace sim::pe
