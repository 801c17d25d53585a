// The Rank index: one u16 rank permutation per stored vector, row-major,
// searched by Spearman correlation (symmetric) or by the cosine between a
// normalised float query and the centred ranks (asymmetric).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/buffer.hpp"
#include "base/topk.hpp"
#include "kernels/rank.hpp"

namespace tarnel {

// Queries one pass over the rows serves in a Rank search: a group of up to
// 256 queries stays hot in L2 while the rows stream past.
inline constexpr std::size_t kRankScanGroup = 256;

// The stored rows as the searches read them: n rows of dim u16 ranks, each a
// permutation of [0, dim).
struct RankRows {
    const std::uint16_t* ranks;
    std::uint64_t n;
    std::uint64_t dim;
};

// The searches with an explicit tier; Rank::search and
// Rank::search_asymmetric pass rank_search_tier(cpu_features()).
SearchResult rank_search_symmetric(const RankRows& rows, const float* queries, std::size_t len, std::uint64_t k,
                                   RankTier tier);
SearchResult rank_search_asymmetric(const RankRows& rows, const float* queries, std::size_t len, std::uint64_t k,
                                    RankTier tier);

// Every score without a top-k: out[q * n + j] scores query q against row j.
// Single-threaded; for checking the kernels against each other.
void rank_scores_symmetric(const RankRows& rows, const float* queries, std::size_t nq, RankTier tier, float* out);
void rank_scores_asymmetric(const RankRows& rows, const float* queries, std::size_t nq, RankTier tier, float* out);

class Rank {
public:
    // Throws InvalidArgument "dim must be in [2, 65535]" outside that range.
    explicit Rank(std::uint64_t dim);

    // Rebuilds an index from validated parts (the file loader).
    static Rank from_parts(std::uint64_t dim, std::uint64_t n, BigBuffer<std::uint16_t>&& ranks);

    // Appends len / dim vectors (row-major floats), ranked in parallel.
    void add(const float* vectors, std::size_t len);
    // Moves the last vector into idx; returns the moved vector's old id (n - 1).
    std::uint64_t swap_remove(std::uint64_t idx);

    SearchResult search(const float* queries, std::size_t len, std::uint64_t k) const;
    SearchResult search_asymmetric(const float* queries, std::size_t len, std::uint64_t k) const;

    // The .tnr file (rank_file.cpp).
    void write(const std::string& path) const;
    static Rank load(const std::string& path);

    // Drops the rows of an add that was cut off (see RowStore::drop_unfinished).
    void drop_unfinished_add() { rows_.drop_unfinished(); }
    // Undoes the adds made since the index held n vectors.
    void undo_adds_after(std::uint64_t n) { rows_.truncate(n); }

    std::uint64_t len() const noexcept { return rows_.n(); }
    bool is_empty() const noexcept { return rows_.n() == 0; }
    std::uint64_t dim() const noexcept { return rows_.row_len(); }
    std::uint64_t bytes_per_vec() const noexcept { return 2 * dim(); }
    std::uint64_t byte_size() const noexcept { return rows_.bytes(); }
    const BigBuffer<std::uint16_t>& ranks() const noexcept { return rows_.buffer(); }
    RankRows view() const noexcept { return {rows_.data(), rows_.n(), rows_.row_len()}; }
    std::string repr() const;

private:
    RowStore<std::uint16_t> rows_;
};

}  // namespace tarnel
