// Index-sized buffers and the row store every index keeps its vectors in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "base/limits.hpp"
#include "base/parallel.hpp"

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

// Grows the capacity of `v` (a std::vector or BigBuffer an add fills without
// the interpreter lock) to at least `cap`, the way a forked child can follow:
// the bigger buffer is filled first and switched to under ForkHold, and the
// old one freed after, so a child forked meanwhile by another thread finds
// the old buffer or the new one, never one already freed.
template <class V>
void grow_capacity(V& v, std::size_t cap) {
    if (cap <= v.capacity()) return;
    V bigger;
    bigger.reserve(cap);
    bigger.assign(v.begin(), v.end());
    ForkHold hold;
    v.swap(bigger);
}

// The vectors of an index: n rows of row_len elements, row-major, in one big
// buffer. Every store (ranks, packed codes, bitmap words) is one of these.
//
// A store may instead view rows it does not own (a memory-mapped file, kept
// alive by `keep`): it is then read-only, and every change is refused.
// What a change to a memory-mapped store raises.
inline constexpr char kReadOnlyMessage[] =
    "this index is memory-mapped and read-only; load it without mmap for a writable copy";

template <class T>
class RowStore {
public:
    explicit RowStore(std::uint64_t row_len) : row_len_(row_len) {}

    // Adopts n rows already laid out in `data` (the file loaders).
    static RowStore from_parts(std::uint64_t row_len, std::uint64_t n, BigBuffer<T>&& data) {
        std::uint64_t expected = 0;
        TARNEL_ASSERT(!__builtin_mul_overflow(n, row_len, &expected) && data.size() == expected,
                      cat("row buffer length (", data.size(), ") must be n * row_len (", n, " * ", row_len, ")"));
        RowStore store(row_len);
        store.data_ = std::move(data);
        store.n_ = n;
        return store;
    }

    // Views n rows at `data` (aligned for T), kept valid by `keep`.
    static RowStore view(std::uint64_t row_len, std::uint64_t n, const T* data, std::shared_ptr<const void> keep) {
        RowStore store(row_len);
        store.view_ = data;
        store.keep_ = std::move(keep);
        store.n_ = n;
        return store;
    }

    // Whether the rows are a view (read-only).
    bool mapped() const noexcept { return view_ != nullptr; }

    // A new owning store of rows[0 .. count) of this one, in that order.
    RowStore gather(const std::uint32_t* rows, std::size_t count) const {
        RowStore out(row_len_);
        out.data_.resize(static_cast<std::size_t>(count * row_len_));
        const std::size_t len = static_cast<std::size_t>(row_len_);
        parallel_for(0, count, 4096, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                std::memcpy(out.data_.data() + i * len, data() + std::size_t{rows[i]} * len, len * sizeof(T));
        });
        out.n_ = count;
        return out;
    }

    // Appends `rows` rows, encoded in parallel: encode(lo, hi, dst) writes
    // rows lo .. hi - 1 of the batch to dst (row lo's place), for disjoint
    // ranges of at least `grain` rows. `total_elems` is the checked element
    // count after the append. On an exception nothing is appended.
    template <class Encode>
    void append(std::uint64_t rows, std::uint64_t total_elems, std::size_t grain, Encode&& encode);

    // Makes room for `rows` rows in all (rows * row_len must not overflow; the
    // caller has checked the count), so appends up to that many rows do not
    // reallocate. Never shrinks.
    void reserve(std::uint64_t rows) {
        assert_owned();
        std::uint64_t elems = 0;
        TARNEL_ASSERT(!__builtin_mul_overflow(rows, row_len_, &elems), "reserve: row count overflows");
        if (elems > data_.capacity()) move_to(static_cast<std::size_t>(elems));
    }

    // Moves the last row into idx (< n); returns the moved row's old index, n - 1.
    std::uint64_t swap_remove(std::uint64_t idx) {
        assert_owned();
        TARNEL_ASSERT(idx < n_, cat("swap_remove index ", idx, " out of range (index holds ", n_, " vectors)"));
        const std::uint64_t last = n_ - 1;
        if (idx != last) std::memcpy(row(idx), row(last), row_len_ * sizeof(T));
        data_.resize(last * row_len_);
        n_ = last;
        return last;
    }

    // Truncates the buffer to the n rows the store holds: what is left of an
    // append that never finished (its thread vanished in a fork).
    void drop_unfinished() {
        if (!mapped()) data_.resize(static_cast<std::size_t>(n_ * row_len_));
    }

    // Drops the rows from `n` on (n <= n()): undoes appends made since the
    // store held n rows.
    void truncate(std::uint64_t n) {
        TARNEL_ASSERT(n <= n_, cat("truncate to ", n, " rows of a store holding ", n_));
        if (n == n_) return;
        assert_owned();
        n_ = n;
        drop_unfinished();
    }

    std::uint64_t n() const noexcept { return n_; }
    std::uint64_t row_len() const noexcept { return row_len_; }
    const T* data() const noexcept { return view_ != nullptr ? view_ : data_.data(); }
    // The owned buffer (empty for a view).
    const BigBuffer<T>& buffer() const noexcept { return data_; }
    std::uint64_t bytes() const noexcept {
        return (mapped() ? n_ * row_len_ : static_cast<std::uint64_t>(data_.size())) * sizeof(T);
    }

private:
    T* row(std::uint64_t r) noexcept { return data_.data() + r * row_len_; }
    // Moves the rows into a new buffer of `capacity` elements. The old one is
    // freed only after the store has switched to the new one, and the switch
    // is made under ForkHold: a child forked while another thread grows the
    // store (an add runs without the interpreter lock) finds the old buffer
    // or the new one, never a freed one.
    void move_to(std::size_t capacity) {
        BigBuffer<T> bigger;
        bigger.reserve(capacity);
        bigger.resize(data_.size());  // uninitialised (BigAllocator)
        if (!data_.empty()) std::memcpy(bigger.data(), data_.data(), data_.size() * sizeof(T));
        ForkHold hold;
        data_.swap(bigger);
    }
    void assert_owned() const {
        if (mapped()) throw InvalidArgument(kReadOnlyMessage);
    }

    BigBuffer<T> data_;
    const T* view_ = nullptr;
    std::shared_ptr<const void> keep_;
    std::uint64_t row_len_;
    std::uint64_t n_ = 0;
};

template <class T>
template <class Encode>
void RowStore<T>::append(std::uint64_t rows, std::uint64_t total_elems, std::size_t grain, Encode&& encode) {
    if (rows == 0) return;
    assert_owned();
    const std::size_t old = data_.size();
    if (total_elems > data_.capacity())  // geometric growth: amortised O(1) per element
        move_to(std::max(static_cast<std::size_t>(total_elems), 2 * data_.capacity()));
    data_.resize(total_elems);
    T* tail = data_.data() + old;
    const std::size_t len = static_cast<std::size_t>(row_len_);
    try {
        parallel_for(0, static_cast<std::size_t>(rows), grain,
                     [&](std::size_t lo, std::size_t hi) { encode(lo, hi, tail + lo * len); });
    } catch (...) {
        data_.resize(old);
        throw;
    }
    n_ += rows;
}

}  // namespace tarnel
