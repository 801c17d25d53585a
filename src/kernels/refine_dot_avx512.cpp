// Refinement dots, AVX-512 tier: 32 values a step into two float
// accumulators (vcvtph2ps converts 16 halves, vpmovsxbd widens 16 codes), the
// tail through a zeroed copy of its last values.
#include <cstring>

#include "kernels/refine_dot.hpp"
#include "kernels/refine_dot_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::refine_impl {

// Computes the same two kinds of dot with sixteen lanes to a register. The load overloads turn
// halves or codes into floats, the dot template accumulates them, and Dot exposes the result to
// the single-row entries and to the shared scoring loop. The assertion keeps the tier's feature
// mask equal to the set the target macro enables.
static_assert(kRefineDotTiers[RefineDotTier::kAvx512].mask == simd::kAvx512Mask);

namespace {

// Takes exactly 16 codes, so the caller must have that many readable; the tail passes a padded
// copy.
TARNEL_AVX512 TARNEL_INLINE __m512 load(const std::int8_t* c) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c))));
}

TARNEL_AVX512 TARNEL_INLINE __m512 load(const std::uint16_t* h) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)));
}

template <class T>
TARNEL_AVX512 TARNEL_INLINE float dot(const float* q, const T* x, std::size_t dim) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    std::size_t i = 0;
    // Written as i + 32 <= dim because dim - 32 would wrap for short rows, size_t being unsigned.
    for (; i + 32 <= dim; i += 32) {
        a0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), load(x + i), a0);
        a1 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 16), load(x + i + 16), a1);
    }
    // At most two passes: dim = 50 leaves 18 after the main loop, taken as 16 and then 2. With dim
    // = 0 neither loop runs and the result is 0.
    for (; i < dim; i += 16) {
        alignas(64) float qt[16] = {};
        alignas(32) T xt[16] = {};
        const std::size_t n = dim - i < 16 ? dim - i : 16;
        std::memcpy(qt, q + i, n * sizeof(float));
        std::memcpy(xt, x + i, n * sizeof(T));
        // The aligned load of qt relies on its alignas(64).
        a0 = _mm512_fmadd_ps(_mm512_load_ps(qt), load(xt), a0);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

// The per-row dots of this tier, for the dispatch and for scores_with.
struct Dot {
    TARNEL_AVX512 static float f16(const float* q, const std::uint16_t* row, std::size_t dim) {
        return dot(q, row, dim);
    }
    TARNEL_AVX512 static float i8(const float* q, const std::int8_t* codes, float scale, std::size_t dim) {
        // Scaling after the reduction costs one multiplication per row.
        return dot(q, codes, dim) * scale;
    }
};

}  // namespace

float dot_f16_avx512(const float* q, const std::uint16_t* row, std::size_t dim) { return Dot::f16(q, row, dim); }

float dot_i8_avx512(const float* q, const std::int8_t* codes, float scale, std::size_t dim) {
    return Dot::i8(q, codes, scale, dim);
}

TARNEL_AVX512 void scores_avx512(const RefineRows& rows, const float* q, const std::uint32_t* ids, std::size_t count,
                                 float* out) {
    scores_with<Dot>(rows, q, ids, count, out);
}

}  // namespace tarnel::refine_impl
