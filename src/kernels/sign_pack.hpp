// Sign packing: rows of floats into word bitmaps (word_bitmap.hpp), bit j of
// a row set exactly when x[j] > 0 (so -0.0, +0.0 and negatives give 0, every
// positive value, subnormals included, 1). Every tier writes the same words;
// the scalar tier, one comparison per bit, is the reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"

namespace tarnel {

enum class SignPackTier : std::uint8_t { kScalar, kAvx2, kAvx512 };

// Indexed by SignPackTier: 8 comparisons to a movemask (AVX2), 16 to a mask
// register (AVX-512).
inline constexpr auto kSignPackTiers = tier_table<SignPackTier>({
    {"scalar", 0},
    {"avx2", kAvx2 | kFma},
    {"avx512", kAvx512Core},
});

SignPackTier select_sign_pack_tier(FeatureSet features);

// `rows` rows of `dim` floats (dim a multiple of 64), back to back, into
// dim / 64 words each; every word is written. Checks that `tier` runs on
// this processor first.
void pack_sign_rows(SignPackTier tier, const float* x, std::size_t rows, std::size_t dim, std::uint64_t* words);

namespace sign_pack_impl {
void pack_avx2(const float* x, std::size_t words, std::uint64_t* out);
void pack_avx512(const float* x, std::size_t words, std::uint64_t* out);
}  // namespace sign_pack_impl

}  // namespace tarnel
