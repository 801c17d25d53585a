/*
 * Builds the allowed-row bitmap from a sorted list or from ready words, with a count that matches
 * its set bits, and expands it into a row list on demand.
 */
#include "row_filter.hpp"

#include <bit>

#include "base/checks.hpp"

namespace tarnel {

RowFilter RowFilter::from_rows(std::uint64_t n, const std::uint32_t* rows, std::size_t count) {
    RowFilter f;
    f.n_ = n;
    f.words_.assign(static_cast<std::size_t>((n + 63) / 64), 0);
    for (std::size_t i = 0; i < count; ++i) {
        TARNEL_ASSERT(rows[i] < n && (i == 0 || rows[i] > rows[i - 1]),
                      cat("allowed rows must be ascending and below ", n, ", got ", rows[i], " at ", i));
        // Row 70 sets bit 6 of word 1.
        f.words_[rows[i] >> 6] |= std::uint64_t{1} << (rows[i] & 63);
    }
    // Strict ascent rules out repeats, so count equals the set bits.
    f.count_ = count;
    f.rows_.assign(rows, rows + count);
    f.rows_ready_ = true;
    return f;
}

RowFilter RowFilter::from_words(std::uint64_t n, const std::uint64_t* words, std::size_t n_words) {
    TARNEL_ASSERT_EQ(n_words, (n + 63) / 64);
    RowFilter f;
    f.n_ = n;
    f.words_.assign(words, words + n_words);
    // Must precede the count. For n = 70 it keeps the low 6 bits of word 1; at a multiple of 64
    // the mask would be 0 and clear a full word.
    if (n % 64 != 0) f.words_.back() &= (std::uint64_t{1} << (n % 64)) - 1;
    for (std::uint64_t w : f.words_) f.count_ += static_cast<std::uint64_t>(std::popcount(w));
    return f;
}

const std::vector<std::uint32_t>& RowFilter::rows() const {
    if (!rows_ready_) {
        rows_.clear();
        rows_.reserve(static_cast<std::size_t>(count_));
        // Each step clears the lowest set bit, so rows come out ascending.
        for (std::size_t w = 0; w < words_.size(); ++w)
            for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
                rows_.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
        rows_ready_ = true;
    }
    return rows_;
}

}  // namespace tarnel
