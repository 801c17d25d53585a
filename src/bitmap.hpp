// The Bitmap index: per vector, the bits of its n_top largest coordinates in
// word bitmaps (word_bitmap.hpp). Queries are packed the same way and
// compared by overlap, popcount(query AND row): ranked searches (overlap as
// the score), shortlists (overlap descending, ties by lower id) and raw
// overlaps of id subsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "base/select.hpp"
#include "base/topk.hpp"
#include "kernels/bits.hpp"

namespace tarnel {

class Bitmap {
public:
    // Throws InvalidArgument: "dim must be a positive multiple of 64", then
    // "dim {d} exceeds the maximum bitmap dimension 65535 (u16 rank
    // invariant)", then "n_top must satisfy 0 < n_top < dim (got n_top = {t},
    // dim = {d})".
    Bitmap(std::uint64_t dim, std::uint64_t n_top);

    // Rebuilds an index from validated parts (the file loader).
    static Bitmap from_parts(std::uint64_t dim, std::uint64_t n_top, std::uint64_t n,
                             BigBuffer<std::uint64_t>&& words);

    // Appends len / dim vectors (row-major floats): per row the bits of its
    // n_top largest coordinates, equal values at the cut going to the higher
    // coordinate index (the rank transform's order).
    void add(const float* vectors, std::size_t len);

    // The query bitmap of dim floats: the n_top largest coordinates, equal
    // values at the cut going to the lower coordinate index.
    std::vector<std::uint64_t> build_query_bitmap_fp32(const float* query, std::size_t len) const;

    // Each query's best min(k, n) rows by overlap (as float scores), ties by
    // lower id.
    SearchResult search(const float* queries, std::size_t len, std::uint64_t k,
                        BitsTier tier = current_bits_tier()) const;
    // One query against ids (any order, repeats scored separately): the best
    // min(k, n_ids) entries. The result has nq = 1.
    SearchResult search_subset(const float* query, std::size_t len, const std::uint32_t* ids, std::size_t n_ids,
                               std::uint64_t k, BitsTier tier = current_bits_tier()) const;
    // The min(m, n) ids of largest overlap, ties by lower id.
    std::vector<std::uint32_t> top_m_candidates(const float* query, std::size_t len, std::uint64_t m,
                                                BitsTier tier = current_bits_tier()) const;
    // The same for len / dim queries, without a (queries x n) overlap matrix.
    Shortlists top_m_candidates_batched(const float* queries, std::size_t len, std::uint64_t m,
                                        BitsTier tier = current_bits_tier()) const;
    // The same shortlists with each entry's overlap in `counts`.
    Shortlists shortlists_with_counts(const float* queries, std::size_t len, std::uint64_t m,
                                      BitsTier tier = current_bits_tier()) const;
    // The same, queries taken batch_size (> 0) at a time.
    Shortlists top_m_candidates_batched_chunked(const float* queries, std::size_t len, std::uint64_t m,
                                                std::uint64_t batch_size, BitsTier tier = current_bits_tier()) const;
    // Overlaps of a query bitmap (words_per_vec words) with rows ids[i].
    std::vector<std::uint32_t> body_overlap_scores_subset(const std::uint64_t* q_bitmap, std::size_t q_words,
                                                          const std::uint32_t* ids, std::size_t n_ids,
                                                          BitsTier tier = current_bits_tier()) const;

    // The .tnbm file (bitmap_file.cpp).
    void write(const std::string& path) const;
    static Bitmap load(const std::string& path);

    // Drops the rows of an add that was cut off (see RowStore::drop_unfinished).
    void drop_unfinished_add() { rows_.drop_unfinished(); }
    // Undoes the adds made since the index held n vectors.
    void undo_adds_after(std::uint64_t n) { rows_.truncate(n); }

    std::uint64_t len() const noexcept { return rows_.n(); }
    bool is_empty() const noexcept { return rows_.n() == 0; }
    std::uint64_t dim() const noexcept { return dim_; }
    std::uint64_t n_top() const noexcept { return n_top_; }
    std::uint64_t words_per_vec() const noexcept { return rows_.row_len(); }
    std::uint64_t bytes_per_vec() const noexcept { return 8 * words_per_vec(); }
    std::uint64_t byte_size() const noexcept { return rows_.bytes(); }
    const BigBuffer<std::uint64_t>& words() const noexcept { return rows_.buffer(); }
    std::string repr() const;

private:
    // The bitmaps of nq queries (finiteness checked here), back to back.
    std::vector<std::uint64_t> query_bitmaps(const float* queries, std::size_t nq) const;
    // Each query bitmap's m_eff-entry shortlist into ids (and its overlaps
    // into counts, when given).
    void shortlists(const std::uint64_t* q, std::size_t nq, std::size_t m_eff, BitsTier tier, std::uint32_t* ids,
                    std::uint32_t* counts = nullptr) const;
    Shortlists batched_shortlists(const float* queries, std::size_t len, std::uint64_t m, BitsTier tier,
                                  bool with_counts) const;

    RowStore<std::uint64_t> rows_;  // dim / 64 words per row
    std::uint64_t dim_;
    std::uint64_t n_top_;
};

}  // namespace tarnel
