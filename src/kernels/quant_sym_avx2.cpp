// Symmetric scans, AVX2 tier: the dot products of widths 2 and 4, and the
// conversion of width-1 bit counts (from the bit-count kernels' AVX2 tier)
// to scores.
//
// Codes are unpacked to bytes in chunks of C = 32 coordinates: a chunk covers
// 32 * bits / 8 packed bytes and its bytes come out grouped by position
// within the packed byte, so unpacked byte k * (32 / per_byte) + p holds
// coordinate per_byte * p + k of the chunk.
#include <cstring>

#include "kernels/quant_sym_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::quant_impl {

namespace {

// One chunk of packed codes (8 bytes at width 2, 16 at width 4) as 32 code
// bytes in the chunk order.
template <unsigned Bits>
TARNEL_INLINE TARNEL_AVX2 __m256i expand_chunk(const std::uint8_t* src) {
    if constexpr (Bits == 2) {
        std::uint64_t w;
        std::memcpy(&w, src, 8);
        const __m256i b = _mm256_set1_epi64x(static_cast<long long>(w));
        return _mm256_and_si256(_mm256_srlv_epi64(b, _mm256_setr_epi64x(6, 4, 2, 0)), _mm256_set1_epi8(3));
    } else {
        const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        return _mm256_and_si256(_mm256_srlv_epi64(b, _mm256_setr_epi64x(4, 4, 0, 0)), _mm256_set1_epi8(15));
    }
}

// One row's codes into `out` (round_up(dim, 32) bytes) in the chunk order.
template <unsigned Bits>
TARNEL_INLINE TARNEL_AVX2 void unpack_chunks(const std::uint8_t* row, std::size_t dim, std::uint8_t* out) {
    alignas(16) std::uint8_t pad[16] = {};
    const RowChunks rc = split_row<32>(row, dim, Bits, pad);
    for (std::size_t c = 0; c < rc.count; ++c) {
        const std::uint8_t* src = c < rc.full ? row + c * rc.bytes : pad;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * c), expand_chunk<Bits>(src));
    }
}

TARNEL_INLINE TARNEL_AVX2 std::int64_t hsum_epi32_avx2(__m256i v) {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(x);
}

}  // namespace

static_assert(kSymTiers[SymTier::kAvx2].mask == simd::kAvx2Mask);

// Per row, codes unpacked once; per query a u8 x s8 dot product
// (vpmaddubsw pairs stay far below the int16 limit: 2 * 15 * 15).
TARNEL_AVX2 void sym_dots_avx2(const SymArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
    const std::size_t dim = a.dim;
    const std::size_t bpv = dim * a.bits / 8;
    const std::size_t padded = round_up(dim, 32);
    std::uint8_t* codes = scratch.get<std::uint8_t>(kSlotRows, padded);
    const __m256i ones = _mm256_set1_epi16(1);
    for (std::size_t j = 0; j < count; ++j) {
        if (a.bits == 2) {
            unpack_chunks<2>(rows + j * bpv, dim, codes);
        } else {
            unpack_chunks<4>(rows + j * bpv, dim, codes);
        }
        for (std::size_t qi = 0; qi < a.nq; ++qi) {
            const std::uint8_t* ka = a.queries[qi].kq.data();
            __m256i acc = _mm256_setzero_si256();
            for (std::size_t c = 0; c < padded; c += 32) {
                const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + c));
                const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ka + c));
                acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(m, q), ones));
            }
            const auto dot = static_cast<std::int32_t>(hsum_epi32_avx2(acc));
            a.out[qi * a.out_stride + j] = sym_value(2 * dot - a.l1 * a.queries[qi].ksum, a.inv);
        }
    }
}

TARNEL_AVX2 void counts_to_scores_avx2(const std::uint32_t* counts, std::size_t n, std::int32_t dim, float inv,
                                       float* out) {
    counts_to_scores(counts, n, dim, inv, out);
}

}  // namespace tarnel::quant_impl
