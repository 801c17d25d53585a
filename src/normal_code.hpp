// Normal-score rank codes: the code book behind NormalRankQuant.
//
// Within one embedding the coordinates are close to normally distributed, so
// the coordinate of rank r among d is best reconstructed by its normal score
//
//     s(r) = Phi^-1((r + 0.5) / d),        r = 0 .. d - 1,
//
// rather than by the centre of an equal-width rank bucket. With bits = b the
// 2^b - 1 thresholds t_1 < ... < t_{2^b - 1} are the Lloyd-Max (optimal mean
// squared error) boundaries of the standard normal distribution for 2^b
// levels, and
//
//     code(r) = #{ i : t_i < s(r) }
//
// so every code covers a contiguous run of ranks. The centroid of code j is
// the exact mean of s(r) over the ranks mapped to j (0 for a code no rank maps
// to, which only happens when d < 2^b). Every stored row is a permutation of
// the same multiset of codes, so every code vector has the same norm.
//
// Integer scoring. The centroids are quantised once per (d, b) to int8 with
// the scale c_scale = max_j |centroid_j| / 127:
//     c8[j] = round(centroid_j / c_scale)      (half away from zero)
// and norm8_sq = sum_r c8[code(r)]^2 (an exact integer). A row with codes a
// is the vector c_scale * c8[a].
//   - Asymmetric: the float query is L2-normalised (normalise_query) and
//     quantised with one scale per query, q_scale = max_i |qn_i| / 127,
//     q8[i] = round(qn_i * 127 / max_i |qn_i|) in double precision, half away
//     from zero (all zeros and q_scale = 0 for a zero query). The score is
//         float( double(dot) * asym_factor ),
//         dot = sum_i q8[i] * c8[a_i]        (exact, int64)
//         asym_factor = q_scale / norm8,  norm8 = sqrt(double(norm8_sq))
//     (double precision throughout, one rounding to float32 at the end; the
//     c_scale of the row vector cancels against its norm).
//   - Symmetric: the query is coded like a row and
//         score = float( double(dot) * sym_factor ),
//         dot = sum_i c8[a_i] * c8[b_i],  sym_factor = 1 / double(norm8_sq)
//     (dot over the squared norm, as a multiplication by the reciprocal:
//     one multiply per score instead of a division).
// Every kernel tier computes the same integer dot, so scores are identical on
// every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnel {

// Widths a normal-score code can have.
constexpr bool is_normal_code_width(unsigned bits) { return bits >= 2 && bits <= 5; }

// Standard normal CDF and its inverse, double precision (inverse accurate to
// about 1e-16 relative on (0, 1)).
double normal_cdf(double x);
double normal_quantile(double p);

// The 2^bits - 1 Lloyd-Max thresholds of the standard normal distribution,
// ascending, symmetric about 0 (the middle one exactly 0). Computed once per
// width by iterating to convergence.
const std::vector<double>& lloyd_max_thresholds(unsigned bits);

// Everything scoring needs for one (dim, bits); built once and shared.
struct NormalCodeBook {
    std::uint64_t dim = 0;
    unsigned bits = 0;
    std::vector<std::uint8_t> code_of_rank;  // dim entries, code(r)
    std::vector<std::uint32_t> bucket_size;  // 2^bits entries: ranks per code
    std::vector<double> centroid;            // 2^bits entries (0 for empty codes)
    double c_scale = 0.0;                    // max |centroid| / 127
    std::vector<std::int8_t> c8;             // 2^bits quantised centroids
    std::int64_t norm8_sq = 0;               // sum_r c8[code(r)]^2
    double norm8 = 0.0;                      // sqrt(double(norm8_sq))
    std::int64_t c8_sum = 0;                 // sum_r c8[code(r)] (the same for every row)
};

// The code book of (dim, bits), dim in [2, MAX_DIM], bits 2..5. Cached: the
// reference stays valid for the life of the process.
const NormalCodeBook& normal_code_book(std::uint64_t dim, unsigned bits);

// ---------------------------------------------------------------------------
// Row layout. A row holds padded_dim = ceil(dim / 8) * 8 codes, codes past dim
// being 0, in padded_dim * bits / 8 bytes:
//   - bits 2 and 4: 8 / bits codes per byte, the first code of a byte in its
//     most significant bits (the RankQuant packing);
//   - bits 3 and 5: first the low bits - 1 bits of every code packed like
//     width bits - 1 (padded_dim * (bits - 1) / 8 bytes), then the top bit of
//     every code, eight to a byte, code 8k + m in bit m of byte k (least
//     significant first, so the plane read as little-endian words has bit i
//     for code i).

std::uint64_t normal_padded_dim(std::uint64_t dim);
std::uint64_t normal_row_bytes(std::uint64_t dim, unsigned bits);

// Packs dim codes (each below 2^bits) into one row of normal_row_bytes bytes.
void normal_pack_row(const std::uint8_t* codes, std::size_t dim, unsigned bits, std::uint8_t* out);
// Unpacks one row into dim codes.
void normal_unpack_row(const std::uint8_t* row, std::size_t dim, unsigned bits, std::uint8_t* out);

// Ranks and codes one float row (no checks) into a packed row.
void normal_encode_row(const NormalCodeBook& book, const float* v, std::uint8_t* out);

// Quantises one asymmetric query into q8 (dim entries) and returns its
// q_scale. No checks beyond normalise_query's.
double quantise_query(const float* q, std::size_t dim, std::int8_t* q8);

// Per-row score conversions (what every tier applies to its integer dot).
inline float normal_asym_score(std::int64_t dot, double asym_factor) {
    return static_cast<float>(static_cast<double>(dot) * asym_factor);
}
inline double normal_sym_factor(std::int64_t norm8_sq) { return 1.0 / static_cast<double>(norm8_sq); }
inline float normal_sym_score(std::int64_t dot, std::int64_t norm8_sq) {
    return static_cast<float>(static_cast<double>(dot) * normal_sym_factor(norm8_sq));
}

// The scalar reference dot products (coordinate order, int64).
std::int64_t normal_asym_dot_ref(const NormalCodeBook& book, const std::int8_t* q8, const std::uint8_t* row);
std::int64_t normal_sym_dot_ref(const NormalCodeBook& book, const std::uint8_t* row_a, const std::uint8_t* row_b);

}  // namespace tarnel
