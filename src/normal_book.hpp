// The normal-score code book behind NormalRankQuant.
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
// For integer scoring (normal_code.hpp) the centroids are quantised once per
// (d, b) to int8 with the scale c_scale = max_j |centroid_j| / 127:
//     c8[j] = round(centroid_j / c_scale)      (half away from zero)
// and norm8_sq = sum_r c8[code(r)]^2 (an exact integer). A row with codes a
// is the vector c_scale * c8[a].
#pragma once

#include <cstdint>
#include <vector>

#include "normal_layout.hpp"

namespace tarnel {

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

}  // namespace tarnel
