// The rows a search may return: a bitmap over the store's rows, built once
// per call from a sorted row list (a caller's allow-list, translated by the
// id map) or from a bitmap (the live rows of an index with removed rows).
//
// Searches skip the rows it leaves out inside the scan, so a search returns
// min(k, allowed) rows. Few allowed rows are cheaper to score side by side:
// `gather()` says when, and `rows` then lists them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnel {

class RowFilter {
public:
    // Rows `rows[0 .. count)` of n, strictly ascending, each below n (checked).
    static RowFilter from_rows(std::uint64_t n, const std::uint32_t* rows, std::size_t count);
    // Bit r of words[r / 64] set: row r allowed. ceil(n / 64) words; bits at
    // n and above are ignored.
    static RowFilter from_words(std::uint64_t n, const std::uint64_t* words, std::size_t n_words);

    std::uint64_t n() const noexcept { return n_; }
    std::uint64_t count() const noexcept { return count_; }
    bool all() const noexcept { return count_ == n_; }
    const std::uint64_t* words() const noexcept { return words_.data(); }
    bool allows(std::uint64_t r) const noexcept { return (words_[r >> 6] >> (r & 63)) & 1; }

    // Whether the allowed rows are few enough that copying them side by side
    // and scanning the copy beats scanning every row with the filter, for a
    // search of nq queries: the copy costs about what scoring its rows costs
    // one query, so many queries gather more.
    bool gather(std::size_t nq) const noexcept {
        return count_ * kGatherDen <= n_ * (nq >= kManyQueries ? kGatherManyNum : kGatherNum);
    }
    // The allowed rows, ascending (filled on first use).
    const std::vector<std::uint32_t>& rows() const;

    // At most this fraction of the rows are gathered (a larger one for many
    // queries); above it the whole store is scanned and the others skipped
    // (bench/bench_store.py).
    static constexpr std::uint64_t kGatherNum = 5, kGatherManyNum = 8, kGatherDen = 10;
    static constexpr std::size_t kManyQueries = 16;

private:
    std::uint64_t n_ = 0;
    std::uint64_t count_ = 0;
    std::vector<std::uint64_t> words_;
    mutable std::vector<std::uint32_t> rows_;
    mutable bool rows_ready_ = false;
};

// Calls fn(lo, hi) for the runs of [0, n) that hold an allowed row, in blocks
// of 4096 rows: blocks with none are skipped whole.
template <class Fn>
void for_allowed_blocks(const RowFilter& f, std::size_t lo, std::size_t hi, Fn&& fn) {
    constexpr std::size_t kBlock = 4096;
    std::size_t run = lo;
    bool open = false;
    for (std::size_t b = lo; b < hi;) {
        const std::size_t e = std::min(hi, (b / kBlock + 1) * kBlock);
        bool any = false;
        for (std::size_t w = b >> 6; w <= (e - 1) >> 6 && !any; ++w) any = f.words()[w] != 0;
        if (any && !open) run = b, open = true;
        if (!any && open) fn(run, b), open = false;
        b = e;
    }
    if (open) fn(run, hi);
}

}  // namespace tarnel
