// The RankQuant index: per vector, the rank of every coordinate bucketed into
// 2^bits equal-width bins and packed 8 / bits codes to a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "base/topk.hpp"

namespace tarnel {

// L2 norm of a stored row's centred codes (exact for bits 8 with
// dim % 256 != 0, analytical otherwise).
float rankquant_doc_norm(std::uint64_t dim, std::uint8_t bits);

// Queries one pass over the rows serves in a RankQuant search: a group's
// prepared queries stay cache-resident while the rows stream past.
inline constexpr std::size_t kRankQuantScanGroup = 64;

class RankQuant {
public:
    // bits must be 1, 2, 4 or 8 (assertion "bits must be 1, 2, 4, or 8"); the
    // dimension rules are the callers'.
    RankQuant(std::uint64_t dim, std::uint8_t bits);

    // Rebuilds an index from validated parts (the file loader).
    static RankQuant from_parts(std::uint64_t dim, std::uint8_t bits, std::uint64_t n,
                                BigBuffer<std::uint8_t>&& codes);

    void add(const float* vectors, std::size_t len);
    std::uint64_t swap_remove(std::uint64_t idx);

    // Symmetric: queries bucketed like documents, correlation via LUT.
    SearchResult search(const float* queries, std::size_t len, std::uint64_t k) const;
    // Asymmetric: normalised float queries against centred codes.
    SearchResult search_asymmetric(const float* queries, std::size_t len, std::uint64_t k) const;
    // One query against a candidate list (repeats allowed); ties by global id.
    // The result has nq = 1 and k = min(k, len(candidates)) columns of global ids.
    SearchResult search_asymmetric_subset(const float* query, std::size_t len, const std::uint32_t* candidates,
                                          std::size_t n_candidates, std::uint64_t k) const;

    // The .tnrq file (quant_file.cpp).
    void write(const std::string& path) const;
    static RankQuant load(const std::string& path);

    // Drops the rows of an add that was cut off (see RowStore::drop_unfinished).
    void drop_unfinished_add() { rows_.drop_unfinished(); }
    // Undoes the adds made since the index held n vectors.
    void undo_adds_after(std::uint64_t n) { rows_.truncate(n); }

    std::uint64_t len() const noexcept { return rows_.n(); }
    bool is_empty() const noexcept { return rows_.n() == 0; }
    std::uint64_t dim() const noexcept { return dim_; }
    std::uint8_t bits() const noexcept { return bits_; }
    std::uint64_t bits_u64() const noexcept { return bits_; }
    std::uint64_t bytes_per_vec() const noexcept { return dim_ * bits_ / 8; }
    std::uint64_t byte_size() const noexcept { return rows_.bytes(); }
    bool constant_composition() const noexcept { return constant_composition_; }
    const BigBuffer<std::uint8_t>& codes() const noexcept { return rows_.buffer(); }
    std::string repr() const;

private:
    RowStore<std::uint8_t> rows_;  // bytes_per_vec() bytes per row
    std::uint64_t dim_;
    bool constant_composition_;
    std::uint8_t bits_;
};

}  // namespace tarnel
