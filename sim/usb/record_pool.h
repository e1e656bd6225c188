// Blocks of memory kept for reuse, for records the host driver makes and
// drops once per transfer: std::allocate_shared with a RecordAllocator takes
// a block from the pool and gives it back when the last owner lets go, on
// whatever thread that is, so that a steady stream of transfers allocates
// nothing. Under a sanitizer every block comes from the heap, so that a use
// after free is still caught.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace sim {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRecordPooling = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kRecordPooling = false;
#else
constexpr bool kRecordPooling = true;
#endif
#else
constexpr bool kRecordPooling = true;
#endif

// Free blocks of one size; at most kKept of them are kept.
class RecordPool {
  public:
    static constexpr size_t kKept = 256;

    explicit RecordPool(size_t blockSize) : blockSize_(blockSize) { free_.reserve(kKept); }
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;

    void* take(size_t size) {
        if (kRecordPooling && size == blockSize_) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                void* block = free_.back();
                free_.pop_back();
                return block;
            }
        }
        return ::operator new(size);
    }

    void give(void* block, size_t size) {
        if (kRecordPooling && size == blockSize_) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (free_.size() < kKept) {
                free_.push_back(block);
                return;
            }
        }
        ::operator delete(block);
    }

  private:
    const size_t blockSize_;
    std::mutex mutex_;
    std::vector<void*> free_;
};

// Pools per program: one for each of kRecordPools owners (the host
// controllers), so that owners working side by side share no lock.
constexpr unsigned kRecordPools = 16;

// Pool `index` (below kRecordPools; others share the last) for blocks of
// Size bytes; it is never destroyed, so that a record let go of during exit
// still has its pool.
template <size_t Size> RecordPool& RecordPoolOf(unsigned index = 0) {
    static RecordPool* const* pools = [] {
        auto* made = new RecordPool*[kRecordPools];
        for (unsigned i = 0; i < kRecordPools; ++i) {
            made[i] = new RecordPool(Size);
        }
        return made;
    }();
    return *pools[index < kRecordPools ? index : kRecordPools - 1];
}

// An allocator for std::allocate_shared drawing on RecordPoolOf(pool); a
// block goes back to the pool it came from.
template <class T> struct RecordAllocator {
    using value_type = T;

    RecordAllocator() = default;
    explicit RecordAllocator(unsigned index) : pool(index) {}
    template <class U> RecordAllocator(const RecordAllocator<U>& other) : pool(other.pool) {}

    T* allocate(size_t n) {
        if (n != 1) {
            return static_cast<T*>(::operator new(n * sizeof(T)));
        }
        return static_cast<T*>(RecordPoolOf<sizeof(T)>(pool).take(sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
        if (n != 1) {
            ::operator delete(p);
            return;
        }
        RecordPoolOf<sizeof(T)>(pool).give(p, sizeof(T));
    }

    template <class U> bool operator==(const RecordAllocator<U>& o) const { return pool == o.pool; }
    template <class U> bool operator!=(const RecordAllocator<U>& o) const { return pool != o.pool; }

    unsigned pool = 0;
};

} // namespace sim
