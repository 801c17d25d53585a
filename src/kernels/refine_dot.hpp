// Dots of a float32 query with the rows of a refinement store: float16 rows,
// and int8 rows with a float32 scale each.
//
// A float16 row is dim IEEE binary16 values; an int8 row is dim codes
// followed by the row's scale (little-endian float32, at any alignment), and
// decodes to code * scale. Tiers:
//   - scalar, the reference: each value decoded in coordinate order, the dot
//     summed in double and rounded once;
//   - avx2: F16C conversions (8 halves) or sign-extended codes, float FMA
//     into float accumulators;
//   - avx512: the same 16 values a step.
// The SIMD tiers sum in float in their own order, so they agree with the
// reference up to float rounding, not bit for bit. Every tier takes every
// dim, 0 included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"

namespace tarnel {

enum class RefineDotTier : std::uint8_t { kScalar, kAvx2, kAvx512 };

// Indexed by RefineDotTier; every tier takes every shape.
inline constexpr auto kRefineDotTiers = tier_table<RefineDotTier>({
    {"scalar", 0},
    {"avx2", kAvx2 | kFma | kF16c},
    {"avx512", kAvx512Core},
});

RefineDotTier select_refine_dot_tier(FeatureSet features);
const char* refine_dot_tier_name(RefineDotTier tier);

// IEEE binary16 <-> binary32. float_to_half rounds to nearest, ties to even
// (subnormal halves included; past the largest half to infinity; NaN stays
// NaN). half_to_float is exact.
std::uint16_t float_to_half(float x) noexcept;
float half_to_float(std::uint16_t h) noexcept;

// How the rows of a store are laid out.
enum class RefineKind : std::uint8_t { kFloat16 = 0, kInt8 = 1 };

// Bytes of one row: 2 * dim (float16), dim + 4 (int8: codes, then the scale).
inline std::uint64_t refine_row_bytes(std::uint64_t dim, RefineKind kind) {
    return kind == RefineKind::kFloat16 ? 2 * dim : dim + 4;
}

// The scale of an int8 row.
float refine_row_scale(const std::uint8_t* row, std::size_t dim) noexcept;

// One query against one row. Refuse (require_tier) a tier this processor
// cannot run.
float refine_dot_f16(RefineDotTier tier, const float* q, const std::uint16_t* row, std::size_t dim);
// scale * sum_i q[i] * codes[i].
float refine_dot_i8(RefineDotTier tier, const float* q, const std::int8_t* codes, float scale, std::size_t dim);

// Rows of one store: row r at data + r * refine_row_bytes(dim, kind).
struct RefineRows {
    const std::uint8_t* data = nullptr;
    std::size_t dim = 0;
    RefineKind kind = RefineKind::kFloat16;
};

// out[j] = the dot of q with row rows[j], j < count (every row of the store;
// repeats allowed). Rows are read at random: the next row is prefetched
// while the current one is scored.
void refine_scores(RefineDotTier tier, const RefineRows& rows, const float* q, const std::uint32_t* ids,
                   std::size_t count, float* out);

}  // namespace tarnel
