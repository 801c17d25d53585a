// Private to the normal-code dot kernels: the block lane orders the SIMD tiers
// decode in, and the entries of the SIMD files, which normal_dots
// (normal_dot_scalar.cpp) calls once it has checked the plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/scratch.hpp"
#include "normal_layout.hpp"

namespace tarnel::normal_impl {

// The Scratch slots of these kernels (the caller's slots start at Scratch::kCallerSlot).
enum ScratchSlot : std::size_t {
    kSlotLanePtrs,  // per-query lane pointers
    kSlotDecoded,   // decoded rows or panels
    kSlotDots,      // integer dots before they become scores
};

// The code of block lane L when a block of W codes (W = 32 or 64) is decoded
// from its low plane by broadcasting the plane's W * low / 8 bytes (nb of
// them) to every lane group and shifting:
//   low width 2: lane nb * j + k holds the j-th code (from the top) of byte k,
//                coordinate 4k + j;
//   low width 4: lane nb * h + k holds the high (h = 0) or low (h = 1)
//                nibble of byte k, coordinate 2k + h.
constexpr unsigned lane_code(unsigned low, unsigned W, unsigned L) {
    const unsigned nb = W * low / 8;
    return low == 2 ? 4 * (L % nb) + L / nb : 2 * (L % nb) + L / nb;
}

// Query lanes of the SIMD tiers: per block of W codes, lane L holds the
// query entry of coordinate block * W + lane_code(L), 0 past dim.
inline std::size_t blocks_of(std::size_t padded, std::size_t W) { return (padded + W - 1) / W; }

// One row's tail block (fewer than W codes) copied into zeroed buffers, so
// nothing past the row is read.
struct TailPad {
    alignas(64) std::uint8_t low[32];
    alignas(8) std::uint8_t top[8];
};

// A row (normal_layout.hpp) as the decoders see it.
struct RowShape {
    std::size_t dim;
    std::size_t padded;
    std::size_t row_bytes;
    std::size_t top_offset;  // bytes of the low plane (where the top plane starts)
    unsigned bits;
    unsigned low;
};

inline RowShape row_shape(std::size_t dim, unsigned bits) {
    RowShape s{};
    s.dim = dim;
    s.padded = static_cast<std::size_t>(normal_padded_dim(dim));
    s.bits = bits;
    s.low = normal_low_width(bits);
    s.row_bytes = static_cast<std::size_t>(normal_row_bytes(dim, bits));
    s.top_offset = static_cast<std::size_t>(normal_top_plane_offset(dim, bits));
    return s;
}

// Fills the pad with the tail block of blocks of W codes (block `b`, which
// holds padded - b * W < W codes) of `row`.
inline void fill_tail(const RowShape& s, const std::uint8_t* row, std::size_t W, TailPad& pad) {
    const std::size_t b = s.padded / W;
    const std::size_t rem = s.padded - b * W;
    std::memset(&pad, 0, sizeof pad);
    std::memcpy(pad.low, row + b * W * s.low / 8, rem * s.low / 8);
    if (s.low != s.bits) std::memcpy(pad.top, row + s.top_offset + b * W / 8, rem / 8);
}

// One call as the SIMD tiers see it.
struct DotArgs {
    RowShape shape;
    const std::int8_t* c8;  // 2^bits centroids
    std::int32_t offset_sum;  // 128 * c8_sum (avx512)
    const std::uint8_t* const* lanes;  // nq prepared queries
    std::size_t nq;
    std::int32_t* out;
    std::size_t out_stride;
};

void dots_avx2(const DotArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch);
void dots_avx512(const DotArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch);

// out[j] = the score of dots[j] by `scale` (see NormalScale).
void convert_avx2(const std::int32_t* dots, std::size_t n, double value, float* out);
void convert_avx512(const std::int32_t* dots, std::size_t n, double value, float* out);

}  // namespace tarnel::normal_impl
