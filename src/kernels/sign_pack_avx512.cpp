// Sign packing, AVX-512 tier: sixteen ordered greater-than comparisons with
// zero straight into a mask register, four masks to the word.
#include "kernels/sign_pack.hpp"
#include "kernels/simd.hpp"

namespace tarnel::sign_pack_impl {

static_assert(kSignPackTiers[SignPackTier::kAvx512].mask == simd::kAvx512Mask);

TARNEL_AVX512 void pack_avx512(const float* x, std::size_t words, std::uint64_t* out) {
    const __m512 zero = _mm512_setzero_ps();
    for (std::size_t w = 0; w < words; ++w) {
        const float* v = x + 64 * w;
        const std::uint64_t m0 = _mm512_cmp_ps_mask(_mm512_loadu_ps(v), zero, _CMP_GT_OQ);
        const std::uint64_t m1 = _mm512_cmp_ps_mask(_mm512_loadu_ps(v + 16), zero, _CMP_GT_OQ);
        const std::uint64_t m2 = _mm512_cmp_ps_mask(_mm512_loadu_ps(v + 32), zero, _CMP_GT_OQ);
        const std::uint64_t m3 = _mm512_cmp_ps_mask(_mm512_loadu_ps(v + 48), zero, _CMP_GT_OQ);
        out[w] = m0 | (m1 << 16) | (m2 << 32) | (m3 << 48);
    }
}

}  // namespace tarnel::sign_pack_impl
