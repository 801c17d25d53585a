// Bit-count kernels, AVX2 tier: 32 bytes at a time, bits counted per nibble
// with a byte shuffle and summed per qword with psadbw. Queries arrive
// zero-padded to whole 32-byte chunks (the dispatch copies them once); a
// row's last partial chunk is copied into a zeroed buffer, so nothing past
// the row is read.
#include <cstring>

#include "kernels/bits_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::bits_impl {

static_assert(kBitsTiers[static_cast<std::size_t>(BitsTier::kAvx2)].mask == simd::kAvx2Mask);

namespace {

template <BitOp Op>
TARNEL_INLINE TARNEL_AVX2 __m256i combine(__m256i a, __m256i b) {
    return Op == BitOp::kXor ? _mm256_xor_si256(a, b) : _mm256_and_si256(a, b);
}

// Bit counts of the four qwords of x.
TARNEL_INLINE TARNEL_AVX2 __m256i popcount_qwords(__m256i x) {
    const __m256i nibble_counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2,
                                                   3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(15);
    const __m256i lo = _mm256_shuffle_epi8(nibble_counts, _mm256_and_si256(x, low));
    const __m256i hi = _mm256_shuffle_epi8(nibble_counts, _mm256_and_si256(_mm256_srli_epi16(x, 4), low));
    const __m256i n = _mm256_add_epi8(lo, hi);
    return _mm256_sad_epu8(n, _mm256_setzero_si256());
}

// Row r's chunks with its last partial one replaced by `pad` (32 bytes, the
// row's tail then zeros); null when the row has no partial chunk.
TARNEL_INLINE const std::uint8_t* padded_tail(const std::uint8_t* r, std::size_t rb, std::uint8_t* pad) {
    const std::size_t tail = rb % 32;
    if (tail == 0) return nullptr;
    std::memset(pad, 0, 32);
    std::memcpy(pad, r + rb / 32 * 32, tail);
    return pad;
}

template <BitOp Op>
TARNEL_INLINE TARNEL_AVX2 std::uint32_t count_row(const std::uint8_t* q, const std::uint8_t* r, std::size_t full,
                                                 const std::uint8_t* r_tail) {
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t c = 0; c < full; ++c) {
        const __m256i x = combine<Op>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * c)),
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 32 * c)));
        acc = _mm256_add_epi64(acc, popcount_qwords(x));
    }
    if (r_tail) {
        const __m256i x = combine<Op>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * full)),
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r_tail)));
        acc = _mm256_add_epi64(acc, popcount_qwords(x));
    }
    __m128i h = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    h = _mm_add_epi64(h, _mm_unpackhi_epi64(h, h));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si64(h));
}

template <BitOp Op>
TARNEL_AVX2 void each(const std::uint8_t* q, const BitRows& rows, const std::uint32_t* ids, std::size_t n,
                      std::uint32_t* out) {
    const std::size_t rb = rows.row_bytes;
    alignas(32) std::uint8_t pad[32];
    for (std::size_t s = 0; s < n; ++s) {
        const std::uint8_t* r = rows.data + (ids ? ids[s] : s) * rb;
        out[s] = count_row<Op>(q, r, rb / 32, padded_tail(r, rb, pad));
    }
}

// Rows outer, queries inner: each row is read once, its tail copied once.
template <BitOp Op>
TARNEL_AVX2 void batch(const std::uint8_t* qs, std::size_t padded, std::size_t nq, const BitRows& rows,
                       std::uint32_t* out, std::size_t out_stride) {
    const std::size_t rb = rows.row_bytes;
    alignas(32) std::uint8_t pad[32];
    for (std::size_t j = 0; j < rows.count; ++j) {
        const std::uint8_t* r = rows.data + j * rb;
        const std::uint8_t* r_tail = padded_tail(r, rb, pad);
        for (std::size_t q = 0; q < nq; ++q)
            out[q * out_stride + j] = count_row<Op>(qs + q * padded, r, rb / 32, r_tail);
    }
}

}  // namespace

void popcount_each_avx2(BitOp op, const std::uint8_t* query, const BitRows& rows, const std::uint32_t* ids,
                        std::size_t n, std::uint32_t* out) {
    with_op(op, [&](auto o) { each<decltype(o)::value>(query, rows, ids, n, out); });
}

void popcount_batch_avx2(BitOp op, const std::uint8_t* queries, std::size_t padded, std::size_t nq,
                         const BitRows& rows, std::uint32_t* out, std::size_t out_stride) {
    with_op(op, [&](auto o) { batch<decltype(o)::value>(queries, padded, nq, rows, out, out_stride); });
}

}  // namespace tarnel::bits_impl
