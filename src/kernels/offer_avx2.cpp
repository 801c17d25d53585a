/*
 * Screens eight candidates at a time with AVX2 compares and hands the survivors to the collector
 * from the lowest lane up, which keeps the order of ids. Scores become integer keys that are
 * tested against the worst kept one, and that threshold is refreshed after each push. Counts are
 * tested against a bound read once per block, and their last few go straight to push.
 */
#include "kernels/offer.hpp"
#include "kernels/simd.hpp"

namespace tarnel {

namespace {

TARNEL_AVX2 TARNEL_INLINE __m256i order_keys_avx2(__m256 v) {
    const __m256i i = _mm256_castps_si256(v);
    return _mm256_xor_si256(i, _mm256_srli_epi32(_mm256_srai_epi32(i, 31), 1));
}

}  // namespace

TARNEL_AVX2 void offer_scores_avx2(TopK& top, const float* s, std::size_t n, std::uint64_t base) {
    std::size_t j = fill_until_full(top, s, n, base);
    if (j == n) return;
    const float offset = top.score_offset();
    const __m256 off = _mm256_set1_ps(offset);
    std::int32_t threshold = total_order_key(top.worst_score());
    __m256i thr = _mm256_set1_epi32(threshold);
    for (; j + 8 <= n; j += 8) {
        const __m256i key = order_keys_avx2(_mm256_add_ps(_mm256_loadu_ps(s + j), off));
        // AVX2 has only a signed greater-than, so key >= thr is taken as not (thr > key). Equal
        // keys stay in, since push settles ties. The complement also sets bits 8 to 31, which the
        // mask removes.
        unsigned hit = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(thr, key)))) & 0xFFu;
        while (hit) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(hit));
            top.push(s[j + i], base + j + i);
            threshold = total_order_key(top.worst_score());
            thr = _mm256_set1_epi32(threshold);
            hit &= hit - 1;
            // The remaining lanes are tested again, because the push may have raised the threshold
            // past them.
            hit &= ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(thr, key))));
        }
    }
    for (; j < n; ++j) {
        if (total_order_key(s[j] + offset) >= threshold) {
            top.push(s[j], base + j);
            threshold = total_order_key(top.worst_score());
        }
    }
}

TARNEL_AVX2 void offer_counts_avx2(KeyShortlist& top, const std::uint32_t* counts, std::size_t n, std::uint32_t row0,
                                   bool descending) {
    // Complementing reverses the order: counts 5 and 7 become 0xFFFFFFFA and 0xFFFFFFF8, so the
    // larger count has the smaller key.
    const std::uint32_t flip = descending ? ~std::uint32_t{0} : 0;
    const __m256i vflip = _mm256_set1_epi32(static_cast<int>(flip));
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256i key =
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + j)), vflip);
        // The upper half of the bound is its count part. Equal counts pass, as the row in the
        // lower half can still decide.
        const __m256i bound = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(top.bound() >> 32)));
        // key <= bound, unsigned: max(key, bound) == bound.
        unsigned hit = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_max_epu32(key, bound), bound))));
        while (hit) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(hit));
            hit &= hit - 1;
            top.push(shortlist_key(counts[j + i] ^ flip, row0 + static_cast<std::uint32_t>(j + i)));
        }
    }
    for (; j < n; ++j) top.push(shortlist_key(counts[j] ^ flip, row0 + static_cast<std::uint32_t>(j)));
}

}  // namespace tarnel
