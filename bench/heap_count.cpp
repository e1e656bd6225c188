/*
 * Replaces the C allocation entry points with versions that bump one shared atomic counter and
 * forward to glibc's internal functions. Blocks still come from glibc's heap, so free needs no
 * replacement. Under a sanitizer the replacements are compiled out and the counter stays at zero,
 * which is why callers ask HeapCountWorks() before using a figure.
 */
#include "bench/heap_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define ZMX_HEAP_COUNT_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZMX_HEAP_COUNT_OFF 1
#endif

namespace {

// Constant-initialized, so allocations made before main, by other static constructors, are counted
// too. Relaxed order is enough because no other data is published through it.
std::atomic<uint64_t> g_allocations{0};

} // namespace

namespace zmxbench {

uint64_t HeapAllocations() {
    return g_allocations.load(std::memory_order_relaxed);
}

bool HeapCountWorks() {
#ifdef ZMX_HEAP_COUNT_OFF
    return false;
#else
    return true;
#endif
}

} // namespace zmxbench

#ifndef ZMX_HEAP_COUNT_OFF

// glibc's allocator under its exported internal names
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    // Counts one per call, even when the block is resized in place.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    // Rejected requests are not counted. A power of two shares no bit with its predecessor: 64 &
    // 63 is 0, while 24 & 23 is 16 and gives EINVAL.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *out = pointer;
    return 0;
}
}

#endif
