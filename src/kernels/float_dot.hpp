// Float32 inner products of a block of rows against another:
//     out[i * out_stride + j] = dot(a_i, b_j),  i < na, j < nb,
// a row-major na x dim, b row-major nb x dim. What the partition store's
// k-means and the assignment of every added row spend their time in.
//
// Tiers:
//   - scalar, the reference: one float sum per pair in coordinate order;
//   - avx2 (FMA): register tiles of 4 rows of a by 3 of b, each pair with its
//     own 8-lane accumulator over the coordinates, summed across lanes once;
//   - avx512: the same with 16-lane accumulators, 4 by 6 tiles.
// A SIMD tier sums in its own order, so it agrees with the reference up to
// float rounding. Within a tier a pair's result depends only on the two rows
// (never on where the pair falls in a tile or a block), so splitting the rows
// over threads changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"

namespace tarnel {

enum class FloatDotTier : std::uint8_t { kScalar, kAvx2, kAvx512 };

// Indexed by FloatDotTier; every tier takes every shape.
inline constexpr auto kFloatDotTiers = tier_table<FloatDotTier>({
    {"scalar", 0},
    {"avx2", kAvx2 | kFma},
    {"avx512", kAvx512Core},
});

FloatDotTier select_float_dot_tier(FeatureSet features);
const char* float_dot_tier_name(FloatDotTier tier);

// The products of the given tier (require_tier first: a forced tier never
// reaches instructions the processor lacks).
void float_dots(FloatDotTier tier, const float* a, std::size_t na, const float* b, std::size_t nb, std::size_t dim,
                float* out, std::size_t out_stride);

// The same in the tier this processor (and the environment cap) takes.
void float_dots(const float* a, std::size_t na, const float* b, std::size_t nb, std::size_t dim, float* out,
                std::size_t out_stride);

}  // namespace tarnel
