// Float inner products, AVX2 tier: register tiles of kRowsA rows of a by
// kRowsB rows of b, one 8-lane FMA accumulator per pair (12 accumulators,
// the three rows of b and one row of a: all sixteen ymm registers), the
// coordinates past the last whole vector through masked loads. Each pair's
// lanes are summed by the same three horizontal adds whatever the tile's
// shape, so its result depends on the two rows alone. b is taken in blocks
// that stay in the second-level cache while the rows of a pass.
#include "kernels/float_dot.hpp"
#include "kernels/float_dot_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::float_dot_impl {

static_assert(kFloatDotTiers[FloatDotTier::kAvx2].mask == simd::kAvx2Mask);

namespace {

constexpr std::size_t kRowsA = 4, kRowsB = 3;
constexpr std::size_t kBlockBytes = 128 * 1024;

// The lane sums of up to four accumulators: lane i of the result is the sum
// of v[i]'s lanes, always in the order ((0+1)+(2+3)) + ((4+5)+(6+7)).
TARNEL_AVX2 TARNEL_INLINE __m128 reduce4(__m256 v0, __m256 v1, __m256 v2, __m256 v3) {
    const __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(v0, v1), _mm256_hadd_ps(v2, v3));
    return _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
}

template <std::size_t MR, std::size_t NR>
TARNEL_AVX2 TARNEL_INLINE void tile(const float* a, const float* b, std::size_t dim, std::size_t whole,
                                    __m256i tail, float* out, std::size_t stride) {
    __m256 acc[MR][NR];
    for (std::size_t i = 0; i < MR; ++i)
        for (std::size_t j = 0; j < NR; ++j) acc[i][j] = _mm256_setzero_ps();
    for (std::size_t c = 0; c < whole; c += 8) {
        __m256 bv[NR];
        for (std::size_t j = 0; j < NR; ++j) bv[j] = _mm256_loadu_ps(b + j * dim + c);
        for (std::size_t i = 0; i < MR; ++i) {
            const __m256 av = _mm256_loadu_ps(a + i * dim + c);
            for (std::size_t j = 0; j < NR; ++j) acc[i][j] = _mm256_fmadd_ps(av, bv[j], acc[i][j]);
        }
    }
    if (whole < dim) {
        __m256 bv[NR];
        for (std::size_t j = 0; j < NR; ++j) bv[j] = _mm256_maskload_ps(b + j * dim + whole, tail);
        for (std::size_t i = 0; i < MR; ++i) {
            const __m256 av = _mm256_maskload_ps(a + i * dim + whole, tail);
            for (std::size_t j = 0; j < NR; ++j) acc[i][j] = _mm256_fmadd_ps(av, bv[j], acc[i][j]);
        }
    }
    const __m256 z = _mm256_setzero_ps();
    for (std::size_t i = 0; i < MR; ++i) {
        __m256 v[4] = {z, z, z, z};
        for (std::size_t j = 0; j < NR; ++j) v[j] = acc[i][j];
        alignas(16) float s[4];
        _mm_store_ps(s, reduce4(v[0], v[1], v[2], v[3]));
        for (std::size_t j = 0; j < NR; ++j) out[i * stride + j] = s[j];
    }
}

template <std::size_t MR>
TARNEL_AVX2 void row_tiles(const float* a, const float* b, std::size_t nb, std::size_t dim, std::size_t whole,
                           __m256i tail, float* out, std::size_t stride) {
    std::size_t j = 0;
    for (; j + kRowsB <= nb; j += kRowsB) tile<MR, kRowsB>(a, b + j * dim, dim, whole, tail, out + j, stride);
    if (nb - j == 2) tile<MR, 2>(a, b + j * dim, dim, whole, tail, out + j, stride);
    if (nb - j == 1) tile<MR, 1>(a, b + j * dim, dim, whole, tail, out + j, stride);
}

// One call's tile rows: the coordinates past `whole` read under `tail`.
struct Tiles {
    std::size_t dim, whole;
    __m256i tail;

    template <std::size_t MR>
    TARNEL_AVX2 void rows(const float* a, const float* b, std::size_t nb, float* out, std::size_t stride) const {
        row_tiles<MR>(a, b, nb, dim, whole, tail, out, stride);
    }
};

}  // namespace

TARNEL_AVX2 void dots_avx2(const float* a, std::size_t na, const float* b, std::size_t nb, std::size_t dim,
                           float* out, std::size_t out_stride) {
    const std::size_t whole = dim / 8 * 8;
    alignas(32) std::int32_t m[8];
    for (std::size_t l = 0; l < 8; ++l) m[l] = l < dim - whole ? -1 : 0;
    const Tiles tiles{dim, whole, _mm256_load_si256(reinterpret_cast<const __m256i*>(m))};
    dots_in_blocks<kRowsA, kRowsB, kBlockBytes>(tiles, a, na, b, nb, dim, out, out_stride);
}

}  // namespace tarnel::float_dot_impl
