// Word bitmaps: one bit per coordinate, bit j of a vector in bit j % 64
// (least significant first) of 64-bit word j / 64. The sign bitmaps of the
// SignBitmap index and the top-n bitmaps of the Bitmap index share this
// layout, and both are counted by the bits kernel family (kernels/bits.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/bits.hpp"

namespace tarnel {

// `count` rows of `words_per_vec` words, seen by the bits kernels.
inline BitRows word_rows(const std::uint64_t* words, std::size_t count, std::size_t words_per_vec) {
    return {reinterpret_cast<const std::uint8_t*>(words), count, words_per_vec * 8};
}

// Sign bits of `rows` rows of `dim` floats (dim a multiple of 64) into dim /
// 64 words each: bit j is set exactly when x[j] > 0, so -0.0, +0.0 and
// negatives give 0 and every positive value, subnormals included, gives 1.
// Every word is written. Runs the sign-pack tier the processor allows.
void pack_sign_bits(const float* x, std::size_t rows, std::size_t dim, std::uint64_t* words);

// Which coordinate wins among equal values at the n_top cut.
enum class TopTies : std::uint8_t { kHigherIndex, kLowerIndex };

// The bits of the n_top (< dim) largest of x[0 .. dim) (dim a multiple of
// 64) into dim / 64 words, -0.0 and +0.0 counting as equal; every word is
// written and exactly n_top bits are set. `keys` is the caller's scratch of
// dim entries.
void pack_top_bits(const float* x, std::size_t dim, std::size_t n_top, TopTies ties, std::uint64_t* words,
                   std::uint64_t* keys);

}  // namespace tarnel
