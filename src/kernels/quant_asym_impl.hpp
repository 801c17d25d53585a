// Private to the asymmetric scan kernels: the code tables the SIMD files share
// and the entries of those files, which asym_scores (quant_asym_scalar.cpp)
// calls once it has checked the plan and the queries.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/quant_impl.hpp"

namespace tarnel::quant_impl {

template <std::size_t N, class F>
constexpr std::array<std::int32_t, N> make_table(F f) {
    std::array<std::int32_t, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = f(static_cast<int>(i));
    return a;
}

// Right shifts that bring code t of a big-endian word to bit 0 when the word
// is loaded little-endian (byte t / per_byte sits at bit 8 * (t / per_byte)).
constexpr int shift_w2(int t) { return 8 * (t / 4) + 6 - 2 * (t % 4); }
constexpr int shift_w4(int t) { return 8 * (t / 2) + 4 * (1 - t % 2); }

// Codes become floats through a permute: vpermps reads only the low 4 bits
// (3 for the 8-lane form) of each index lane, so after the shift no mask or
// conversion is needed; width 2 lanes carry the next code in bits 2-3, which
// the table ignores (entry k = float(k & 3)).
alignas(64) inline constexpr float kCodeFloatsW2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
alignas(64) inline constexpr float kCodeFloatsW4[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Up to this many queries the avx512 multiply-add scan decodes codes straight
// into registers; with more, a tile of rows is decoded to floats first.
inline constexpr std::size_t kFmaDirectQueries = 6;

// How far ahead of the rows being scored (bytes) the direct scan prefetches:
// a few rows per block of rows, spread over the scan, so that the code bytes
// arrive while earlier rows are decoded instead of a tile's worth of
// prefetches queueing at once. The prefetches go to the outer caches: with
// them in the first level the one-query scan measured 67-72 cycles per
// 384-dimension row, with them in the outer ones 56-62 (2 KiB ahead; 8 KiB
// measured 62-64 there and 126-152 against 120-129 cycles at 768
// dimensions, interleaved runs).
inline constexpr std::size_t kPrefetchAhead = 2048;

// Drivers of the multiply-add block kernels. A Block has
//     template <int G, int R> void run(std::size_t r, const float* const* qk, float* out) const;
// scoring rows r .. r + R - 1 of its tile for the G queries qk[0 .. G) into
// out[g * out_stride + i], i the row within the block.

// Rows [0, tr) for one group of G queries: R at a time (as many as the
// registers allow for G), then one at a time.
template <int G, int R, class Block>
void block_rows(const Block& block, std::size_t tr, const float* const* qk, float* out) {
    std::size_t r = 0;
    for (; r + R <= tr; r += R) block.template run<G, R>(r, qk, out + r);
    for (; r < tr; ++r) block.template run<G, 1>(r, qk, out + r);
}

// All nq queries in groups of up to four; a group of G runs R_G rows at a time.
template <int R1, int R2, int R3, int R4, class Block>
void query_groups(const Block& block, std::size_t tr, const float* const* qk, std::size_t nq, float* out,
                  std::size_t out_stride) {
    for (std::size_t g0 = 0; g0 < nq;) {
        const std::size_t g = std::min<std::size_t>(4, nq - g0);
        float* o = out + g0 * out_stride;
        switch (g) {
            case 1: block_rows<1, R1>(block, tr, qk + g0, o); break;
            case 2: block_rows<2, R2>(block, tr, qk + g0, o); break;
            case 3: block_rows<3, R3>(block, tr, qk + g0, o); break;
            default: block_rows<4, R4>(block, tr, qk + g0, o); break;
        }
        g0 += g;
    }
}

// Width 1, avx512: lut_scores' sums, 16 rows to a vector.
void lut1_scores_avx512(const std::uint8_t* rows, std::size_t count, std::size_t dim, const float* const* luts,
                        std::size_t nq, float scale, float* out, std::size_t out_stride);

// Width 8, avx512: the gather scan (dim % 16 == 0).
void gather8_scores_avx512(const std::uint8_t* rows, std::size_t count, std::size_t dim, const float* const* luts,
                           std::size_t nq, float scale, float* out, std::size_t out_stride);

// Widths 2 and 4: one tile of tr packed rows through the tier's multiply-add
// kernel, out[qi * out_stride + r] = D_qi,r * inv. qk are the queries in the
// kernel's lane order, 64-byte aligned. `decoded` has room for tr * dim
// floats; avx512 with at most kFmaDirectQueries queries takes null (and then
// prefetches the rows after the tile, up to `end`).
void fma_tile_avx2(unsigned bits, const std::uint8_t* rows, std::size_t tr, std::size_t dim, const float* const* qk,
                   std::size_t nq, float inv, float* decoded, float* out, std::size_t out_stride);
void fma_tile_avx512(unsigned bits, const std::uint8_t* rows, std::size_t tr, std::size_t dim, const float* const* qk,
                     std::size_t nq, float inv, float* decoded, float* out, std::size_t out_stride,
                     const std::uint8_t* end);

}  // namespace tarnel::quant_impl
