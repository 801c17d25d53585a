/*
 * Screens sixteen candidates at a time, with a lane mask that lets the last, partial block run
 * through the same loop as the full ones. Survivors are pushed from the lowest lane up. The score
 * loop tests the lanes still waiting again after each push, while the count loop reads its bound
 * once per block and leaves the rest to push.
 */
#include "kernels/offer.hpp"
#include "kernels/simd.hpp"

namespace tarnel {

TARNEL_AVX512 void offer_scores_avx512(TopK& top, const float* s, std::size_t n, std::uint64_t base) {
    std::size_t j = fill_until_full(top, s, n, base);
    if (j == n) return;
    const __m512 off = _mm512_set1_ps(top.score_offset());
    __m512i thr = _mm512_set1_epi32(total_order_key(top.worst_score()));
    for (; j < n; j += 16) {
        // With 5 scores left the mask is (1 << 5) - 1 = 0x1F. The masked load does not access
        // memory for the lanes that are off, so nothing past s + n is read.
        const __mmask16 live = n - j >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - j)) - 1);
        const __m512i v = _mm512_castps_si512(_mm512_add_ps(_mm512_maskz_loadu_ps(live, s + j), off));
        const __m512i key = _mm512_xor_si512(v, _mm512_srli_epi32(_mm512_srai_epi32(v, 31), 1));
        // The compare needs `live` too: an unused lane holds 0 plus the offset, which could reach
        // the threshold and push an id past the run.
        __mmask16 hit = _mm512_mask_cmpge_epi32_mask(live, key, thr);
        while (hit) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(hit));
            top.push(s[j + i], base + j + i);
            thr = _mm512_set1_epi32(total_order_key(top.worst_score()));
            // Drops the lane just pushed and tests the others against the new threshold in one
            // step.
            hit = _mm512_mask_cmpge_epi32_mask(static_cast<__mmask16>(hit & (hit - 1)), key, thr);
        }
    }
}

TARNEL_AVX512 void offer_counts_avx512(KeyShortlist& top, const std::uint32_t* counts, std::size_t n,
                                       std::uint32_t row0, bool descending) {
    const __m512i flip = _mm512_set1_epi32(descending ? -1 : 0);
    for (std::size_t j = 0; j < n; j += 16) {
        const __mmask16 live = n - j >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - j)) - 1);
        const __m512i key = _mm512_xor_si512(_mm512_maskz_loadu_epi32(live, counts + j), flip);
        // Without `live`, an unused lane would have key 0 in ascending order and pass any bound.
        __mmask16 hit = _mm512_mask_cmple_epu32_mask(
            live, key, _mm512_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(top.bound() >> 32))));
        while (hit) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(hit));
            hit &= static_cast<__mmask16>(hit - 1);
            const std::uint32_t c = counts[j + i] ^ (descending ? ~std::uint32_t{0} : 0);
            top.push(shortlist_key(c, row0 + static_cast<std::uint32_t>(j + i)));
        }
    }
}

}  // namespace tarnel
