// Rank transform, bucketing, packing and the analytical norms of centred
// rank and bucket vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "base/checks.hpp"
#include "base/scan.hpp"

namespace tarnel {

// ---------------------------------------------------------------------------
// Rank transform: out[j] = position of v[j] in ascending order, ties (equal
// values, -0.0 == +0.0 included) broken by lower index. Equal to a stable
// argsort of a stable argsort.

std::vector<std::uint16_t> rank_transform(const float* v, std::size_t d);

// Ranks one row into `out` (length d). No checks: callers validate first.
void rank_row(const float* v, std::size_t d, std::uint16_t* out);

// Ranks `v_len / dim` rows of `dim` floats into the matching rows of `out`,
// in parallel over rows.
void rank_transform_batch(const float* v, std::size_t v_len, std::size_t dim, std::uint16_t* out,
                          std::size_t out_len);

// ---------------------------------------------------------------------------
// Buckets: floor(rank * 2^bits / d), equal-width bins of [0, d).

std::uint8_t rank_to_bucket(std::uint16_t rank, std::uint64_t d, std::uint8_t bits);

std::vector<std::uint8_t> bucket_ranks(const std::uint16_t* ranks, std::size_t d, std::uint8_t bits);

// Buckets one row of d ranks into `out` (d > 0, every rank below d).
void bucket_row(const std::uint16_t* ranks, std::size_t d, std::uint8_t bits, std::uint8_t* out);

// Buckets `len / d` rows of width d in parallel over rows.
void bucket_ranks_batch(const std::uint16_t* ranks, std::size_t len, std::size_t d, std::uint8_t bits,
                        std::uint8_t* out);

// ---------------------------------------------------------------------------
// Packing: 8 / bits codes per byte, first code in the most significant bits.

std::vector<std::uint8_t> pack_buckets(const std::uint8_t* codes, std::size_t d, std::uint8_t bits);
std::vector<std::uint8_t> unpack_buckets(const std::uint8_t* packed, std::size_t packed_len, std::size_t d,
                                         std::uint8_t bits);

// Packs one row of d codes (already range-checked, d a multiple of 8 / bits).
void pack_row(const std::uint8_t* codes, std::size_t d, unsigned bits, std::uint8_t* out);

std::uint64_t rankquant_bytes_per_vec(std::uint64_t d, std::uint8_t bits);

// ---------------------------------------------------------------------------
// Centred values and norms.

// bucket - (2^bits - 1) / 2 in single precision.
float bucket_centre(std::uint8_t bucket, std::uint8_t bits);

// qn = q / |q| in single precision (squares summed in coordinate order from
// -0.0), or all zeros when |q| <= 1e-12: the query side of every asymmetric
// search.
void normalise_query(const float* q, std::size_t dim, float* qn);

// L2 norm of the centred rank vector (r - (d-1)/2), r = 0..d-1.
float rank_norm(std::uint64_t d);

// L2 norm of a centred bucket vector with its codes spread evenly over the
// 2^bits buckets (exact for permutations when d is a multiple of 2^bits).
float rankquant_norm(std::uint64_t d, std::uint8_t bits);

}  // namespace tarnel

// ---------------------------------------------------------------------------
// The Rank index: one u16 rank permutation per stored vector, row-major.

namespace tarnel {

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

    // Symmetric (Spearman) and asymmetric (normalised float query against
    // centred ranks) exhaustive top-k search over len / dim queries.
    SearchResult search(const float* queries, std::size_t len, std::uint64_t k) const;
    SearchResult search_asymmetric(const float* queries, std::size_t len, std::uint64_t k) const;

    // The .tnr file (rank_io.cpp).
    void write(const std::string& path) const;
    static Rank load(const std::string& path);

    std::uint64_t len() const noexcept { return n_; }
    bool is_empty() const noexcept { return n_ == 0; }
    std::uint64_t dim() const noexcept { return dim_; }
    std::uint64_t bytes_per_vec() const noexcept { return 2 * dim_; }
    std::uint64_t byte_size() const noexcept { return 2 * static_cast<std::uint64_t>(ranks_.size()); }
    const BigBuffer<std::uint16_t>& ranks() const noexcept { return ranks_; }
    std::string repr() const;

private:
    BigBuffer<std::uint16_t> ranks_;
    std::uint64_t dim_;
    std::uint64_t n_ = 0;
};

}  // namespace tarnel
