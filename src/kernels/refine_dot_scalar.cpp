// Refinement dots: tier choice, the half conversions, the dispatch, and the
// scalar tier (values decoded in coordinate order, summed in double).
#include <bit>
#include <cstring>

#include "base/limits.hpp"
#include "kernels/refine_dot.hpp"
#include "kernels/refine_dot_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel {

using namespace refine_impl;

RefineDotTier select_refine_dot_tier(FeatureSet features) { return kRefineDotTiers.select(features); }

const char* refine_dot_tier_name(RefineDotTier tier) { return kRefineDotTiers.name(tier); }

std::uint16_t float_to_half(float x) noexcept {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(x);
    const auto sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
    const std::uint32_t a = u & 0x7FFFFFFFu;
    if (a > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u);  // NaN (quiet)
    // From 65520, halfway between the largest half and 2^16, up: infinity.
    if (a >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);
    std::uint32_t h, rest, half;
    if (a >= 0x38800000u) {
        // A normal half: rebias the exponent, keep the top 10 mantissa bits.
        h = ((a >> 23) - 112) << 10 | ((a >> 13) & 0x3FFu);
        rest = a & 0x1FFFu;
        half = 0x1000u;
    } else {
        // Below 2^-14: a subnormal half, in units of 2^-24; below 2^-25 it
        // rounds to zero (2^-25 itself too, the tie going to the even zero).
        if (a < 0x33000000u) return sign;
        const std::uint32_t shift = 126 - (a >> 23);  // 14 .. 24
        const std::uint32_t mant = (a & 0x7FFFFFu) | 0x800000u;
        h = mant >> shift;
        rest = mant & ((1u << shift) - 1);
        half = 1u << (shift - 1);
    }
    // A carry out of the mantissa steps the exponent, as it should.
    if (rest > half || (rest == half && (h & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
}

float half_to_float(std::uint16_t h) noexcept {
    const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu;
    const std::uint32_t mant = h & 0x3FFu;
    if (exp == 0) {
        const float v = static_cast<float>(mant) * 0x1p-24f;  // exact
        return sign ? -v : v;
    }
    if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | mant << 13);
    return std::bit_cast<float>(sign | (exp + 112) << 23 | mant << 13);
}

float refine_row_scale(const std::uint8_t* row, std::size_t dim) noexcept {
    float s;
    std::memcpy(&s, row + dim, sizeof s);
    return s;
}

namespace {

// The scalar tier's per-row dots.
struct ScalarDot {
    static float f16(const float* q, const std::uint16_t* row, std::size_t dim) {
        double sum = 0.0;
        for (std::size_t i = 0; i < dim; ++i) sum += static_cast<double>(q[i]) * half_to_float(row[i]);
        return static_cast<float>(sum);
    }

    static float i8(const float* q, const std::int8_t* codes, float scale, std::size_t dim) {
        double sum = 0.0;
        for (std::size_t i = 0; i < dim; ++i) sum += static_cast<double>(q[i]) * codes[i];
        return static_cast<float>(sum * scale);
    }
};

}  // namespace

float refine_dot_f16(RefineDotTier tier, const float* q, const std::uint16_t* row, std::size_t dim) {
    kRefineDotTiers.require(tier);
    switch (tier) {
        case RefineDotTier::kScalar: return ScalarDot::f16(q, row, dim);
        case RefineDotTier::kAvx2: return dot_f16_avx2(q, row, dim);
        case RefineDotTier::kAvx512: return dot_f16_avx512(q, row, dim);
    }
    fail_assert("internal error: unknown refine dot tier");
}

float refine_dot_i8(RefineDotTier tier, const float* q, const std::int8_t* codes, float scale, std::size_t dim) {
    kRefineDotTiers.require(tier);
    switch (tier) {
        case RefineDotTier::kScalar: return ScalarDot::i8(q, codes, scale, dim);
        case RefineDotTier::kAvx2: return dot_i8_avx2(q, codes, scale, dim);
        case RefineDotTier::kAvx512: return dot_i8_avx512(q, codes, scale, dim);
    }
    fail_assert("internal error: unknown refine dot tier");
}

void refine_scores(RefineDotTier tier, const RefineRows& rows, const float* q, const std::uint32_t* ids,
                   std::size_t count, float* out) {
    kRefineDotTiers.require(tier);
    switch (tier) {
        case RefineDotTier::kScalar: scores_with<ScalarDot>(rows, q, ids, count, out); return;
        case RefineDotTier::kAvx2: scores_avx2(rows, q, ids, count, out); return;
        case RefineDotTier::kAvx512: scores_avx512(rows, q, ids, count, out); return;
    }
    fail_assert("internal error: unknown refine dot tier");
}

}  // namespace tarnel
