#pragma once
// Whether the allocator in use is glibc's, which counts its blocks where mallinfo2 reads
// them. A test file built without the sanitizers may be linked with them all the same,
// and their allocators count nothing there; the tests that read glibc's counters ask first.
//
//   if (!dl::test::glibc_counts_allocations()) GTEST_SKIP() << "...";

#if defined(__GLIBC__)
#include <malloc.h>

#include <cstddef>
#include <cstdlib>

namespace dl::test {

inline bool glibc_counts_allocations() {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    // On the heap or straight from the system, whichever glibc chose for the block.
    const auto in_use = [] {
        const auto info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const std::size_t before = in_use();
    void* volatile block = std::malloc(kBlock);  // volatile: the allocation is not elided
    const bool counted = in_use() >= before + kBlock;
    std::free(block);
    return counted;
}

}  // namespace dl::test
#endif
