// The SignBitmap index: one bit per coordinate, set where the coordinate is
// positive, in word bitmaps (word_bitmap.hpp). Queries are packed the same
// way and compared by Hamming distance, popcount(query XOR row), for
// shortlists (ascending distance, ties by lower id) and for dense agreement
// scores (dim - distance).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "base/select.hpp"
#include "bit_scan.hpp"
#include "kernels/bits.hpp"

namespace tarnel {

class SignBitmap {
public:
    // Throws InvalidArgument "dim must be a positive multiple of 64", then
    // "dim {dim} exceeds the maximum sign-bitmap dimension 16777216".
    explicit SignBitmap(std::uint64_t dim);

    // Rebuilds an index from validated parts (the file loader).
    static SignBitmap from_parts(std::uint64_t dim, std::uint64_t n, BigBuffer<std::uint64_t>&& words);

    // Appends len / dim vectors (row-major floats), packed in parallel.
    void add(const float* vectors, std::size_t len);

    // The sign bitmap of one query (dim floats): dim / 64 words.
    std::vector<std::uint64_t> build_query_bitmap(const float* query, std::size_t len) const;

    // The min(m, n) ids nearest in Hamming distance, ties by lower id.
    std::vector<std::uint32_t> top_m_candidates(const float* query, std::size_t len, std::uint64_t m,
                                                BitsTier tier = current_bits_tier()) const;
    // The same for len / dim queries, one row each, without a (queries x n)
    // distance matrix.
    Shortlists top_m_candidates_batched(const float* queries, std::size_t len, std::uint64_t m,
                                        BitsTier tier = current_bits_tier()) const;
    // The same shortlists with each entry's Hamming distance in `counts`.
    Shortlists shortlists_with_counts(const float* queries, std::size_t len, std::uint64_t m,
                                      BitsTier tier = current_bits_tier()) const;
    // The same among the rows `filter` allows only (filter.n() == len()):
    // min(m, filter.count()) per query.
    Shortlists shortlists_allowed(const float* queries, std::size_t len, std::uint64_t m, const RowFilter& filter,
                                  BitsTier tier = current_bits_tier()) const;
    // A new index of rows[0 .. count) (each below len()), in that order.
    SignBitmap take_rows(const std::uint32_t* rows, std::size_t count) const;
    // dim - distance for every stored vector.
    std::vector<std::uint32_t> score_all(const float* query, std::size_t len,
                                         BitsTier tier = current_bits_tier()) const;
    // Row-major (len / dim, n) agreement scores.
    BigBuffer<std::uint32_t> score_all_batched(const float* queries, std::size_t len,
                                               BitsTier tier = current_bits_tier()) const;

    // The .tnsb file (sign_bitmap_file.cpp).
    void write(const std::string& path) const;
    static SignBitmap load(const std::string& path);

    // Drops the rows of an add that was cut off (see RowStore::drop_unfinished).
    void drop_unfinished_add() { rows_.drop_unfinished(); }
    // Undoes the adds made since the index held n vectors.
    void undo_adds_after(std::uint64_t n) { rows_.truncate(n); }

    std::uint64_t len() const noexcept { return rows_.n(); }
    bool is_empty() const noexcept { return rows_.n() == 0; }
    std::uint64_t dim() const noexcept { return dim_; }
    std::uint64_t words_per_vec() const noexcept { return rows_.row_len(); }
    std::uint64_t bytes_per_vec() const noexcept { return 8 * words_per_vec(); }
    std::uint64_t byte_size() const noexcept { return rows_.bytes(); }
    const BigBuffer<std::uint64_t>& words() const noexcept { return rows_.buffer(); }
    std::string repr() const;

private:
    // The bitmaps of nq checked queries, back to back.
    std::vector<std::uint64_t> query_bitmaps(const float* queries, std::size_t nq) const;
    // Those query bitmaps against every stored row.
    BitScan scan(const std::vector<std::uint64_t>& q, BitsTier tier) const;
    // The batched shortlists, with their distances when `with_counts`.
    Shortlists batched_shortlists(const float* queries, std::size_t len, std::uint64_t m, BitsTier tier,
                                  bool with_counts, const RowFilter* filter = nullptr) const;

    RowStore<std::uint64_t> rows_;  // dim / 64 words per row
    std::uint64_t dim_;
};

}  // namespace tarnel
