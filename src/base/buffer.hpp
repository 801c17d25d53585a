// Index-sized buffers and the row store every index keeps its vectors in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "base/limits.hpp"

namespace tarnel {

// ---------------------------------------------------------------------------
// Big buffers.

// Allocates `bytes` for a large buffer; from 4 MiB on the block is aligned to
// 2 MiB and the kernel is asked to back it with transparent huge pages, which
// turns the first touch of an index-sized buffer from hundreds of thousands
// of page faults into a few hundred.
void* big_alloc(std::size_t bytes);
void big_free(void* p, std::size_t bytes) noexcept;

// Allocator of index storage and call-owned copies: huge pages for big blocks,
// and elements left uninitialised by resize() (every user overwrites them).
template <class T>
struct BigAllocator {
    using value_type = T;
    BigAllocator() = default;
    template <class U>
    BigAllocator(const BigAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(big_alloc(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { big_free(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const BigAllocator<U>&) const noexcept { return true; }
};

template <class T>
using BigBuffer = std::vector<T, BigAllocator<T>>;

// Removes row idx (< n) of a row-major buffer of n rows by moving the last
// row into it; returns the moved row's old index, n - 1.
template <class Buffer>
std::uint64_t swap_remove_row(Buffer& rows, std::uint64_t n, std::uint64_t row_len, std::uint64_t idx) {
    TARNEL_ASSERT(idx < n, cat("swap_remove index ", idx, " out of range (index holds ", n, " vectors)"));
    const std::uint64_t last = n - 1;
    if (idx != last)
        std::memcpy(rows.data() + idx * row_len, rows.data() + last * row_len, row_len * sizeof(rows[0]));
    rows.resize(last * row_len);
    return last;
}

}  // namespace tarnel
