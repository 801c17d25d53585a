// Refinement dots, AVX2 tier: 16 values a step into two float accumulators
// (F16C converts halves, vpmovsxbd widens codes), the tail through a zeroed
// copy of its last values.
#include <cstring>

#include "kernels/refine_dot.hpp"
#include "kernels/refine_dot_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::refine_impl {

// Computes float dots of a query with half-precision or int8 rows, eight lanes to a register. An
// overloaded load widens either row type to floats, so a single dot template serves both, and Dot
// wraps it for the single-row entries and the batch loop. The assertion ties the tier's required
// features to the target macro used here, so dispatch cannot admit a processor lacking F16C.
static_assert(kRefineDotTiers[RefineDotTier::kAvx2].mask == simd::kAvx2F16cMask);

namespace {

TARNEL_AVX2_F16C TARNEL_INLINE float hsum(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// Reads exactly 8 bytes, so a full step never touches the scale stored after the codes.
TARNEL_AVX2_F16C TARNEL_INLINE __m256 load(const std::int8_t* c) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c))));
}

TARNEL_AVX2_F16C TARNEL_INLINE __m256 load(const std::uint16_t* h) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
}

template <class T>
TARNEL_AVX2_F16C TARNEL_INLINE float dot(const float* q, const T* x, std::size_t dim) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    std::size_t i = 0;
    // Two accumulators give independent FMA chains, so one need not wait for the other's latency.
    for (; i + 16 <= dim; i += 16) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), load(x + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), load(x + i + 8), a1);
    }
    // Runs at most twice: dim = 29 leaves 13 values, taken as 8 and then 5. Copying only n values
    // avoids reading past the row, and the zero padding adds nothing to the sum.
    for (; i < dim; i += 8) {
        alignas(32) float qt[8] = {};
        alignas(16) T xt[8] = {};
        const std::size_t n = dim - i < 8 ? dim - i : 8;
        std::memcpy(qt, q + i, n * sizeof(float));
        std::memcpy(xt, x + i, n * sizeof(T));
        a0 = _mm256_fmadd_ps(_mm256_load_ps(qt), load(xt), a0);
    }
    return hsum(_mm256_add_ps(a0, a1));
}

// The per-row dots of this tier, for the dispatch and for scores_with.
struct Dot {
    TARNEL_AVX2_F16C static float f16(const float* q, const std::uint16_t* row, std::size_t dim) {
        return dot(q, row, dim);
    }
    TARNEL_AVX2_F16C static float i8(const float* q, const std::int8_t* codes, float scale, std::size_t dim) {
        // The scale is common to the row, so it multiplies the finished sum once.
        return dot(q, codes, dim) * scale;
    }
};

}  // namespace

float dot_f16_avx2(const float* q, const std::uint16_t* row, std::size_t dim) { return Dot::f16(q, row, dim); }

float dot_i8_avx2(const float* q, const std::int8_t* codes, float scale, std::size_t dim) {
    return Dot::i8(q, codes, scale, dim);
}

// Carries the target attribute so that the always-inline loop and the dots can be inlined into it.
TARNEL_AVX2_F16C void scores_avx2(const RefineRows& rows, const float* q, const std::uint32_t* ids, std::size_t count,
                                  float* out) {
    scores_with<Dot>(rows, q, ids, count, out);
}

}  // namespace tarnel::refine_impl
