// A buffer of exactly the size a caller claims, on the heap, so that the
// address sanitizer reports any access beyond it. Unlike an empty vector's,
// the address of a block of 0 bytes is never null: a caller's empty buffer
// is still a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace zmxfuzz {

class HeapBlock {
  public:
    HeapBlock() : HeapBlock(0) {}
    explicit HeapBlock(size_t size, uint8_t fill = 0) : bytes_(new uint8_t[size]), size_(size) {
        std::memset(bytes_.get(), fill, size);
    }
    HeapBlock(const std::vector<uint8_t>& contents, size_t size, uint8_t fill)
        : HeapBlock(size, fill) {
        if (!contents.empty()) {
            std::memcpy(bytes_.get(), contents.data(), std::min(size, contents.size()));
        }
    }

    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    uint8_t& operator[](size_t i) { return bytes_[i]; }
    std::vector<uint8_t> contents() const {
        return std::vector<uint8_t>(bytes_.get(), bytes_.get() + size_);
    }

  private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_;
};

} // namespace zmxfuzz
