// A PE image mapped into this process and ready to run: read from its file,
// checked (pe_image.h), laid out at the address the mapping got, its imports
// resolved against the emulated platform, each section given its own
// protection. Only a 32-bit ARM process can run one; elsewhere loading stops
// after the checks with a clear error. The entry point is the caller's to
// run; the destructor unmaps the image.
#pragma once

#include "platform/win_types.h"
#include "sim/loader/pe_image.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::pe {

// True in a process that can run the code of a 32-bit ARM PE image.
#if defined(__arm__) && UINTPTR_MAX == 0xFFFFFFFFu
constexpr bool kCanRunImages = true;
#else
constexpr bool kCanRunImages = false;
#endif

// Why an image could not be loaded: the cause as text, and the Win32 error
// that LoadLibrary reports for it.
struct LoadError {
    std::string cause;
    DWORD code = ERROR_SUCCESS;
};

// The emulated platform's function for each import of the image, in the
// image's order. False with the first module the image names that the
// platform does not have, even one it takes no function from
// (ERROR_MOD_NOT_FOUND), else the first import that the platform does not
// provide (an unknown name in a known module: ERROR_PROC_NOT_FOUND).
bool resolveImports(const Image& image, std::vector<void*>& addresses, LoadError& error);

class MappedImage {
  public:
    // Loads the image at `path`. Null with `error` set when it cannot.
    static std::unique_ptr<MappedImage> load(const std::string& path, LoadError& error);
    ~MappedImage();
    MappedImage(const MappedImage&) = delete;
    MappedImage& operator=(const MappedImage&) = delete;

    const Image& image() const { return image_; }
    uintptr_t base() const { return reinterpret_cast<uintptr_t>(memory_); }
    size_t size() const { return image_.sizeOfImage; }
    // The entry point (with the Thumb bit the image gives it), or null.
    void* entryPoint() const;
    // The address of an export by name, or null.
    void* exportAddress(const std::string& name) const;

  private:
    MappedImage() = default;
    Image image_;
    uint8_t* memory_ = nullptr;
    bool exceptionsRegistered_ = false;
};

} // namespace sim::pe
