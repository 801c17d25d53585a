// Private to the float inner-product kernels: the entries of the SIMD files,
// which float_dots (float_dot_scalar.cpp) calls once it has checked the tier,
// and the blocking both SIMD tiers drive their register tiles with.
#pragma once

#include <algorithm>
#include <cstddef>

#include "kernels/float_dot.hpp"
#include "kernels/simd.hpp"

namespace tarnel::float_dot_impl {

void dots_avx2(const float* a, std::size_t na, const float* b, std::size_t nb, std::size_t dim, float* out,
               std::size_t out_stride);
void dots_avx512(const float* a, std::size_t na, const float* b, std::size_t nb, std::size_t dim, float* out,
                 std::size_t out_stride);

// b taken in blocks of whole tiles' rows (RowsB of them a tile) of about
// BlockBytes, which stay in the second-level cache while the rows of a pass
// over them, RowsA rows of a at a time and the last ones alone:
// tiles.rows<MR>(a, b, nb, out, out_stride) scores MR rows of a against nb
// rows of b. A SIMD file calls it from a function under its target, so the
// driver compiles for that target.
template <std::size_t RowsA, std::size_t RowsB, std::size_t BlockBytes, class Tiles>
TARNEL_INLINE void dots_in_blocks(const Tiles& tiles, const float* a, std::size_t na, const float* b, std::size_t nb,
                                  std::size_t dim, float* out, std::size_t out_stride) {
    const std::size_t block =
        std::max<std::size_t>(RowsB, BlockBytes / (std::max<std::size_t>(dim, 1) * 4) / RowsB * RowsB);
    for (std::size_t j0 = 0; j0 < nb; j0 += block) {
        const std::size_t bn = std::min(block, nb - j0);
        const float* bb = b + j0 * dim;
        std::size_t i = 0;
        for (; i + RowsA <= na; i += RowsA)
            tiles.template rows<RowsA>(a + i * dim, bb, bn, out + i * out_stride + j0, out_stride);
        for (; i < na; ++i) tiles.template rows<1>(a + i * dim, bb, bn, out + i * out_stride + j0, out_stride);
    }
}

}  // namespace tarnel::float_dot_impl
