// Float inner products, AVX-512 tier: the avx2 tier's tiles with 16-lane
// accumulators, kRowsA rows of a by kRowsB of b (24 accumulators, six rows
// of b, one of a), the coordinates past the last whole vector through masked
// loads, and each pair's lanes summed in one fixed order.
#include "kernels/float_dot.hpp"
#include "kernels/float_dot_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::float_dot_impl {

static_assert(kFloatDotTiers[FloatDotTier::kAvx512].mask == simd::kAvx512Mask);

namespace {

constexpr std::size_t kRowsA = 4, kRowsB = 6;
constexpr std::size_t kBlockBytes = 192 * 1024;

// The lanes of one accumulator summed: halves folded 16 -> 8 -> 4 -> 2 -> 1.
TARNEL_AVX512 TARNEL_INLINE float reduce(__m512 v) {
    const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    const __m128 d = _mm_add_ps(q, _mm_movehl_ps(q, q));
    return _mm_cvtss_f32(_mm_add_ss(d, _mm_movehdup_ps(d)));
}

template <std::size_t MR, std::size_t NR>
TARNEL_AVX512 TARNEL_INLINE void tile(const float* a, const float* b, std::size_t dim, std::size_t whole,
                                      __mmask16 tail, float* out, std::size_t stride) {
    __m512 acc[MR][NR];
    for (std::size_t i = 0; i < MR; ++i)
        for (std::size_t j = 0; j < NR; ++j) acc[i][j] = _mm512_setzero_ps();
    for (std::size_t c = 0; c < whole; c += 16) {
        __m512 bv[NR];
        for (std::size_t j = 0; j < NR; ++j) bv[j] = _mm512_loadu_ps(b + j * dim + c);
        for (std::size_t i = 0; i < MR; ++i) {
            const __m512 av = _mm512_loadu_ps(a + i * dim + c);
            for (std::size_t j = 0; j < NR; ++j) acc[i][j] = _mm512_fmadd_ps(av, bv[j], acc[i][j]);
        }
    }
    if (whole < dim) {
        __m512 bv[NR];
        for (std::size_t j = 0; j < NR; ++j) bv[j] = _mm512_maskz_loadu_ps(tail, b + j * dim + whole);
        for (std::size_t i = 0; i < MR; ++i) {
            const __m512 av = _mm512_maskz_loadu_ps(tail, a + i * dim + whole);
            for (std::size_t j = 0; j < NR; ++j) acc[i][j] = _mm512_fmadd_ps(av, bv[j], acc[i][j]);
        }
    }
    for (std::size_t i = 0; i < MR; ++i)
        for (std::size_t j = 0; j < NR; ++j) out[i * stride + j] = reduce(acc[i][j]);
}

template <std::size_t MR, std::size_t NR = kRowsB>
TARNEL_AVX512 void row_tiles(const float* a, const float* b, std::size_t nb, std::size_t dim, std::size_t whole,
                             __mmask16 tail, float* out, std::size_t stride) {
    std::size_t j = 0;
    for (; j + NR <= nb; j += NR) tile<MR, NR>(a, b + j * dim, dim, whole, tail, out + j, stride);
    if constexpr (NR > 1) {
        if (j < nb) row_tiles<MR, NR - 1>(a, b + j * dim, nb - j, dim, whole, tail, out + j, stride);
    }
}

// One call's tile rows: the coordinates past `whole` read under `tail`.
struct Tiles {
    std::size_t dim, whole;
    __mmask16 tail;

    template <std::size_t MR>
    TARNEL_AVX512 void rows(const float* a, const float* b, std::size_t nb, float* out, std::size_t stride) const {
        row_tiles<MR>(a, b, nb, dim, whole, tail, out, stride);
    }
};

}  // namespace

TARNEL_AVX512 void dots_avx512(const float* a, std::size_t na, const float* b, std::size_t nb, std::size_t dim,
                               float* out, std::size_t out_stride) {
    const std::size_t whole = dim / 16 * 16;
    const Tiles tiles{dim, whole, static_cast<__mmask16>((1u << (dim - whole)) - 1)};
    dots_in_blocks<kRowsA, kRowsB, kBlockBytes>(tiles, a, na, b, nb, dim, out, out_stride);
}

}  // namespace tarnel::float_dot_impl
