// The encodings every index builds on: the rank transform, rank buckets and
// their packing, and the analytical norms of centred rank and bucket vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>


namespace tarnel {

// ---------------------------------------------------------------------------
// Rank transform: out[j] = position of v[j] in ascending order, ties (equal
// values, -0.0 == +0.0 included) broken by lower index. Equal to a stable
// argsort of a stable argsort.

std::vector<std::uint16_t> rank_transform(const float* v, std::size_t d);

// Ranks one row into `out` (length d). No checks: callers validate first.
void rank_row(const float* v, std::size_t d, std::uint16_t* out);

// Ranks `rows` rows of `dim` floats into the matching rows of `out`, on the
// calling thread. No checks.
void rank_rows(const float* v, std::size_t rows, std::size_t dim, std::uint16_t* out);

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


std::uint64_t rankquant_bytes_per_vec(std::uint64_t d, std::uint8_t bits);

// ---------------------------------------------------------------------------
// Centred values and norms.

// bucket - (2^bits - 1) / 2 in single precision.
float bucket_centre(std::uint8_t bucket, std::uint8_t bits);

// qn = q / |q| in single precision (squares summed in coordinate order from
// -0.0), or all zeros when |q| <= 1e-12: the query side of every asymmetric
// search. Throws InvalidArgument(kQueryNormOverflow) when the sum of squares
// overflows single precision.
inline constexpr const char* kQueryNormOverflow =
    "query norm overflows float32 (the sum of its squared coordinates is infinite); scale the query down";
void normalise_query(const float* q, std::size_t dim, float* qn);

// out = x / |x|, |x| summed in double (no finite row overflows) and each
// coordinate divided by it in double, then rounded to single precision; a
// zero row stays zero. out may be x. How stored rows and centroids are
// normalised.
void normalise_row(const float* x, std::size_t dim, float* out);

// L2 norm of the centred rank vector (r - (d-1)/2), r = 0..d-1.
float rank_norm(std::uint64_t d);

// L2 norm of a centred bucket vector with its codes spread evenly over the
// 2^bits buckets (exact for permutations when d is a multiple of 2^bits).
float rankquant_norm(std::uint64_t d, std::uint8_t bits);

// L2 norm of the centred codes of one bucketed permutation of [0, d), summed
// exactly: (float((r << bits) / d) - code_centre(bits))^2 over r ascending, in
// double precision, the root rounded to single precision. Every bucketed rank
// vector of length d has this norm, also when the bins cannot be equal.
float bucket_norm_exact(std::uint64_t d, std::uint8_t bits);

}  // namespace tarnel
