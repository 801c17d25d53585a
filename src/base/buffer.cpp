/*
 * Serves small requests from malloc and big ones from 2 MiB-aligned blocks; both belong to the C
 * heap, so free releases either and the size goes unused.
 */
#include "base/buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace tarnel {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kBigBlock = std::size_t{4} << 20;
}  // namespace

void* big_alloc(std::size_t bytes) {
    if (bytes < kBigBlock) {
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    // aligned_alloc is given a multiple of the alignment: 5 MiB rounds up to 6 MiB.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
    return p;
}

void big_free(void* p, std::size_t) noexcept { std::free(p); }

}  // namespace tarnel
