// Evaluation-search scans, AVX2 tier: a block of 16 rows is two vectors of 8
// lanes, lane l the running sum of its row. Blocks of up to 4 queries keep 8
// independent sums in flight.
//
// centre[code] is computed as float(code) + centre[0] (= float(code) - t):
// both operands are multiples of 1/2 below 256, so the sum is exact and
// equals the table entry. The file is compiled without contraction, so the
// fma target feature cannot fuse a product into its add.
#include "kernels/quant_eval_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::eval_impl {

static_assert(kEvalTiers[EvalTier::kAvx2].mask == simd::kAvx2Mask);
static_assert(kEvalLanes == 16);

namespace {

template <int Q>
TARNEL_INLINE TARNEL_AVX2 void score_block(const std::uint8_t* blk, std::size_t dim, const float* qc,
                                           std::size_t qs, __m256 c0, __m256 inv, float* out, std::size_t os) {
    __m256 acc[Q][2];
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) acc[q][0] = acc[q][1] = _mm256_set1_ps(-0.0f);
    for (std::size_t i = 0; i < dim; ++i) {
        const std::uint8_t* p = blk + i * kEvalLanes;
        const __m256 lo =
            _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))), c0);
        const __m256 hi = _mm256_add_ps(
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8)))), c0);
#pragma GCC unroll 4
        for (int q = 0; q < Q; ++q) {
            const __m256 x = _mm256_set1_ps(qc[q * qs + i]);
            acc[q][0] = _mm256_add_ps(acc[q][0], _mm256_mul_ps(x, lo));
            acc[q][1] = _mm256_add_ps(acc[q][1], _mm256_mul_ps(x, hi));
        }
    }
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
        _mm256_storeu_ps(out + q * os, _mm256_mul_ps(acc[q][0], inv));
        _mm256_storeu_ps(out + q * os + 8, _mm256_mul_ps(acc[q][1], inv));
    }
}

template <int Q>
TARNEL_AVX2 void score_queries(const EvalArgs& a, const std::uint8_t* blocks, std::size_t nblocks, const float* qc,
                               std::size_t qs, float* out, std::size_t os) {
    const __m256 c0 = _mm256_set1_ps(a.centre[0]);
    const __m256 inv = _mm256_set1_ps(a.inv_norm_sq);
    const std::size_t bstride = a.dim * kEvalLanes;
    for (std::size_t b = 0; b < nblocks; ++b)
        score_block<Q>(blocks + b * bstride, a.dim, qc, qs, c0, inv, out + b * kEvalLanes, os);
}

}  // namespace

TARNEL_AVX2 void eval_scores_avx2(const EvalArgs& a, const std::uint8_t* blocks, std::size_t nblocks, const float* qc,
                                  std::size_t qc_stride, std::size_t nq, float* out, std::size_t out_stride) {
    for (std::size_t q0 = 0; q0 < nq; q0 += 4) {
        const float* q = qc + q0 * qc_stride;
        float* o = out + q0 * out_stride;
        switch (nq - q0) {
            case 1: score_queries<1>(a, blocks, nblocks, q, qc_stride, o, out_stride); break;
            case 2: score_queries<2>(a, blocks, nblocks, q, qc_stride, o, out_stride); break;
            case 3: score_queries<3>(a, blocks, nblocks, q, qc_stride, o, out_stride); break;
            default: score_queries<4>(a, blocks, nblocks, q, qc_stride, o, out_stride); break;
        }
    }
}

}  // namespace tarnel::eval_impl
