// Sign packing, AVX2 tier: eight ordered greater-than comparisons with zero
// to one byte of the word.
#include "kernels/sign_pack.hpp"
#include "kernels/simd.hpp"

namespace tarnel::sign_pack_impl {

static_assert(kSignPackTiers[SignPackTier::kAvx2].mask == simd::kAvx2Mask);

TARNEL_AVX2 void pack_avx2(const float* x, std::size_t words, std::uint64_t* out) {
    const __m256 zero = _mm256_setzero_ps();
    for (std::size_t w = 0; w < words; ++w) {
        const float* v = x + 64 * w;
        std::uint64_t word = 0;
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) {
            const __m256 gt = _mm256_cmp_ps(_mm256_loadu_ps(v + 8 * b), zero, _CMP_GT_OQ);
            word |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(gt))) << (8 * b);
        }
        out[w] = word;
    }
}

}  // namespace tarnel::sign_pack_impl
