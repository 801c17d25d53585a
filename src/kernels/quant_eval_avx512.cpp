// Evaluation-search scans, AVX-512 tier: one block of 16 rows per vector,
// lane l the running sum of row l. Blocks of up to 4 queries against pairs of
// blocks keep 8 independent sums in flight.
//
// centre[code] is computed as float(code) + centre[0] (= float(code) - t):
// both operands are multiples of 1/2 below 256, so the sum is exact and
// equals the table entry.
#include "kernels/quant_eval_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::eval_impl {

// Queries are taken in groups of up to four, and each group crosses all the blocks, in pairs and
// then a last odd one, before the next group starts. Group and pair sizes are template arguments,
// which gives the innermost function fixed loop counts for its accumulators. Groups share only
// read-only inputs and write separate output rows.
static_assert(kEvalTiers[EvalTier::kAvx512].mask == simd::kAvx512Mask);
static_assert(kEvalLanes == 16);

namespace {

template <int Q, int B>
TARNEL_INLINE TARNEL_AVX512 void score_blocks(const std::uint8_t* blk, std::size_t dim, const float* qc,
                                              std::size_t qs, __m512 c0, __m512 inv, float* out, std::size_t os) {
    const std::size_t bstride = dim * kEvalLanes;
    // Sums start at -0.0, as in the scalar loop, because adding it changes no value; from +0.0, a
    // sum of negative zeros would come out as +0.0 and differ in its sign bit.
    __m512 acc[Q][B];
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q)
#pragma GCC unroll 2
        for (int b = 0; b < B; ++b) acc[q][b] = _mm512_set1_ps(-0.0f);
    for (std::size_t i = 0; i < dim; ++i) {
        __m512 c[B];
#pragma GCC unroll 2
        for (int b = 0; b < B; ++b) {
            const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + b * bstride + i * kEvalLanes));
            // At width 2, centre[0] is -1.5, so code 3 becomes 3 - 1.5 = 1.5 without a table
            // lookup.
            c[b] = _mm512_add_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(codes)), c0);
        }
#pragma GCC unroll 4
        for (int q = 0; q < Q; ++q) {
            const __m512 x = _mm512_set1_ps(qc[q * qs + i]);
#pragma GCC unroll 2
            // Multiply and add stay separate intrinsics: a fused one would skip the product's
            // rounding and lose bit equality with the scalar scores.
            for (int b = 0; b < B; ++b) acc[q][b] = _mm512_add_ps(acc[q][b], _mm512_mul_ps(x, c[b]));
        }
    }
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q)
#pragma GCC unroll 2
        for (int b = 0; b < B; ++b) _mm512_storeu_ps(out + q * os + b * kEvalLanes, _mm512_mul_ps(acc[q][b], inv));
}

template <int Q>
TARNEL_AVX512 void score_queries(const EvalArgs& a, const std::uint8_t* blocks, std::size_t nblocks, const float* qc,
                                 std::size_t qs, float* out, std::size_t os) {
    const __m512 c0 = _mm512_set1_ps(a.centre[0]);
    const __m512 inv = _mm512_set1_ps(a.inv_norm_sq);
    const std::size_t bstride = a.dim * kEvalLanes;
    std::size_t b = 0;
    for (; b + 2 <= nblocks; b += 2)
        score_blocks<Q, 2>(blocks + b * bstride, a.dim, qc, qs, c0, inv, out + b * kEvalLanes, os);
    // With 5 blocks, pairs start at 0 and 2 and block 4 runs alone here.
    if (b < nblocks) score_blocks<Q, 1>(blocks + b * bstride, a.dim, qc, qs, c0, inv, out + b * kEvalLanes, os);
}

}  // namespace

TARNEL_AVX512 void eval_scores_avx512(const EvalArgs& a, const std::uint8_t* blocks, std::size_t nblocks,
                                      const float* qc, std::size_t qc_stride, std::size_t nq, float* out,
                                      std::size_t out_stride) {
    for (std::size_t q0 = 0; q0 < nq; q0 += 4) {
        const float* q = qc + q0 * qc_stride;
        float* o = out + q0 * out_stride;
        // The remainder is at least 1 inside the loop, so default means four or more: 6 queries
        // run as 4, then 2.
        switch (nq - q0) {
            case 1: score_queries<1>(a, blocks, nblocks, q, qc_stride, o, out_stride); break;
            case 2: score_queries<2>(a, blocks, nblocks, q, qc_stride, o, out_stride); break;
            case 3: score_queries<3>(a, blocks, nblocks, q, qc_stride, o, out_stride); break;
            default: score_queries<4>(a, blocks, nblocks, q, qc_stride, o, out_stride); break;
        }
    }
}

}  // namespace tarnel::eval_impl
