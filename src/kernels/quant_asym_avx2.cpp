// Asymmetric scans, AVX2 tier (with FMA): the multiply-add scans of widths 2
// and 4. Rows are decoded to floats in lane order, a tile at a time: at width
// 2, float 16s + 8h + l is lane l of accumulator A_h at step s; at width 4,
// float 8s + l is lane l of A0. The query (qk) is in the natural order, which
// is the same.
#include <algorithm>
#include <cstring>

#include "kernels/quant_asym.hpp"
#include "kernels/quant_asym_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::quant_impl {

static_assert(kAsymTiers[AsymTier::kAvx2].mask == simd::kAvx2Mask);

namespace {

alignas(32) constexpr auto kShiftW2Lo = make_table<8>([](int l) { return shift_w2(l); });
alignas(32) constexpr auto kShiftW2Hi = make_table<8>([](int l) { return shift_w2(l + 8); });
alignas(32) constexpr auto kShiftW4x8 = make_table<8>([](int l) { return shift_w4(l); });

TARNEL_AVX2 void decode_avx2_w2(const std::uint8_t* row, std::size_t dim, float* out) {
    const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(kShiftW2Lo.data()));
    const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(kShiftW2Hi.data()));
    const __m256 table = _mm256_load_ps(kCodeFloatsW2);
    for (std::size_t i = 0; i < dim; i += 16) {
        std::uint32_t w;
        std::memcpy(&w, row + i / 4, 4);
        const __m256i v = _mm256_set1_epi32(static_cast<int>(w));
        _mm256_storeu_ps(out + i, _mm256_permutevar8x32_ps(table, _mm256_srlv_epi32(v, lo)));
        _mm256_storeu_ps(out + i + 8, _mm256_permutevar8x32_ps(table, _mm256_srlv_epi32(v, hi)));
    }
}

TARNEL_AVX2 void decode_avx2_w4(const std::uint8_t* row, std::size_t dim, float* out) {
    const __m256i shifts = _mm256_load_si256(reinterpret_cast<const __m256i*>(kShiftW4x8.data()));
    const __m256i mask = _mm256_set1_epi32(15);
    for (std::size_t i = 0; i < dim; i += 8) {
        std::uint32_t w;
        std::memcpy(&w, row + i / 2, 4);
        const __m256i c = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(w)), shifts), mask);
        _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(c));
    }
}

// Reductions. Width 2: y = A1 + A0; x[l] = y[l] + y[l+4];
// D = (x0 + x1) + (x2 + x3). Width 4: the same from x[l] = A0[l] + A0[l+4].
TARNEL_INLINE TARNEL_AVX2 float reduce_8(__m256 y) {
    const __m128 x = _mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1));
    const __m128 t = _mm_add_ps(x, _mm_movehdup_ps(x));  // x0 + x1 in lane 0, x2 + x3 in lane 2
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehl_ps(t, t)));
}

// R decoded rows times G queries, as the avx512 block kernel: accumulators
// A0 (and A1 at width 2) one after the other, R x G pairs at a time.
template <int NACC, int G, int R>
TARNEL_AVX2 void fma_avx2_block(const float* codes, std::size_t dim, const float* const* qk, float inv, float* out,
                                std::size_t out_stride) {
    __m256 y[R][G];  // A0, then A1 + A0
    for (int a = 0; a < NACC; ++a) {
        __m256 acc[R][G];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) acc[r][g] = _mm256_setzero_ps();
        for (std::size_t off = 8 * static_cast<std::size_t>(a); off < dim; off += 8 * NACC) {
            __m256 c[R];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) c[r] = _mm256_load_ps(codes + static_cast<std::size_t>(r) * dim + off);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const __m256 q = _mm256_load_ps(qk[g] + off);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) acc[r][g] = _mm256_fmadd_ps(c[r], q, acc[r][g]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) y[r][g] = a == 0 ? acc[r][g] : _mm256_add_ps(acc[r][g], y[r][g]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
            out[static_cast<std::size_t>(g) * out_stride + static_cast<std::size_t>(r)] = reduce_8(y[r][g]) * inv;
}

// The decoded tile as a Block of query_groups; NACC accumulators per pair:
// 2 at width 2, 1 at width 4.
template <int NACC>
struct Avx2Block {
    const float* codes;
    std::size_t dim;
    float inv;
    std::size_t out_stride;

    template <int G, int R>
    TARNEL_AVX2 void run(std::size_t r, const float* const* qk, float* out) const {
        fma_avx2_block<NACC, G, R>(codes + r * dim, dim, qk, inv, out, out_stride);
    }
};

}  // namespace

void fma_tile_avx2(unsigned bits, const std::uint8_t* rows, std::size_t tr, std::size_t dim, const float* const* qk,
                   std::size_t nq, float inv, float* decoded, float* out, std::size_t out_stride) {
    const std::size_t bpv = dim * bits / 8;
    if (bits == 2) {
        for (std::size_t r = 0; r < tr; ++r) decode_avx2_w2(rows + r * bpv, dim, decoded + r * dim);
        query_groups<8, 4, 3, 3>(Avx2Block<2>{decoded, dim, inv, out_stride}, tr, qk, nq, out, out_stride);
    } else {
        for (std::size_t r = 0; r < tr; ++r) decode_avx2_w4(rows + r * bpv, dim, decoded + r * dim);
        query_groups<8, 4, 3, 3>(Avx2Block<1>{decoded, dim, inv, out_stride}, tr, qk, nq, out, out_stride);
    }
}

}  // namespace tarnel::quant_impl
