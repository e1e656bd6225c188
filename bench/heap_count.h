// Every heap allocation of the benchmark program, from any thread and any
// library: malloc, calloc, realloc and the aligned forms are interposed here
// (operator new allocates through malloc), each counted before it goes on to
// the C library's own allocator. Builds under a sanitizer, which brings its
// own allocator, count nothing.
#pragma once

#include <cstdint>

namespace zmxbench {

// Allocations since the program started; false from HeapCountWorks() when
// this build cannot count them.
uint64_t HeapAllocations();
bool HeapCountWorks();

} // namespace zmxbench
