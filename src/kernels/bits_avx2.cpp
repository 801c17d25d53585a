// Bit-count kernels, AVX2 tier: 32 bytes at a time, bits counted per nibble
// with a byte shuffle, byte counts summed over runs of chunks and widened per
// qword with psadbw, and four rows' sums reduced together. Queries arrive
// zero-padded to whole 32-byte chunks (the dispatch copies them once); a
// row's last partial chunk is copied into a zeroed buffer, so nothing past
// the row is read.
#include <cstring>

#include "kernels/bits_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::bits_impl {

static_assert(kBitsTiers[BitsTier::kAvx2].mask == simd::kAvx2Mask);

namespace {

template <BitOp Op>
TARNEL_INLINE TARNEL_AVX2 __m256i combine(__m256i a, __m256i b) {
    return Op == BitOp::kXor ? _mm256_xor_si256(a, b) : _mm256_and_si256(a, b);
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

// Per-byte bit counts of one 32-byte chunk of q OP r (each at most 8).
template <BitOp Op>
TARNEL_INLINE TARNEL_AVX2 __m256i chunk_byte_counts(const std::uint8_t* q, const std::uint8_t* r) {
    const __m256i nibble_counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2,
                                                   3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(15);
    const __m256i x = combine<Op>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r)));
    const __m256i lo = _mm256_shuffle_epi8(nibble_counts, _mm256_and_si256(x, low));
    const __m256i hi = _mm256_shuffle_epi8(nibble_counts, _mm256_and_si256(_mm256_srli_epi16(x, 4), low));
    return _mm256_add_epi8(lo, hi);
}

// Qword partial counts of one row (their sum is popcount(q OP r)): byte
// counts are summed over up to 31 chunks (31 * 8 < 256) before one psadbw
// widens them.
template <BitOp Op>
TARNEL_INLINE TARNEL_AVX2 __m256i count_qwords(const std::uint8_t* q, const std::uint8_t* r, std::size_t full,
                                              const std::uint8_t* r_tail) {
    constexpr std::size_t kRun = 31;
    __m256i acc = _mm256_setzero_si256();
    __m256i bytes = _mm256_setzero_si256();
    std::size_t in_run = 0;
    for (std::size_t c = 0; c < full; ++c) {
        bytes = _mm256_add_epi8(bytes, chunk_byte_counts<Op>(q + 32 * c, r + 32 * c));
        if (++in_run == kRun) {
            acc = _mm256_add_epi64(acc, _mm256_sad_epu8(bytes, _mm256_setzero_si256()));
            bytes = _mm256_setzero_si256();
            in_run = 0;
        }
    }
    if (r_tail) bytes = _mm256_add_epi8(bytes, chunk_byte_counts<Op>(q + 32 * full, r_tail));
    return _mm256_add_epi64(acc, _mm256_sad_epu8(bytes, _mm256_setzero_si256()));
}

// The four qword sums of a[0 .. 4), in order, as 32-bit integers: one
// reduction tree for four rows instead of a horizontal sum per row.
TARNEL_INLINE TARNEL_AVX2 __m128i sum4(const __m256i a[4]) {
    // (a0[0] + a0[1], a1[0] + a1[1] | a0[2] + a0[3], a1[2] + a1[3]), same for a2, a3.
    const __m256i t01 = _mm256_add_epi64(_mm256_unpacklo_epi64(a[0], a[1]), _mm256_unpackhi_epi64(a[0], a[1]));
    const __m256i t23 = _mm256_add_epi64(_mm256_unpacklo_epi64(a[2], a[3]), _mm256_unpackhi_epi64(a[2], a[3]));
    const __m256i sums = _mm256_add_epi64(_mm256_permute2x128_si256(t01, t23, 0x20),
                                          _mm256_permute2x128_si256(t01, t23, 0x31));
    // Low dwords of the four qwords (every count fits in 32 bits).
    const __m256i low = _mm256_permutevar8x32_epi32(sums, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    return _mm256_castsi256_si128(low);
}

TARNEL_INLINE TARNEL_AVX2 std::uint32_t sum1(__m256i a) {
    __m128i h = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    h = _mm_add_epi64(h, _mm_unpackhi_epi64(h, h));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si64(h));
}

template <BitOp Op>
TARNEL_AVX2 void each(const std::uint8_t* q, const BitRows& rows, const std::uint32_t* ids, std::size_t n,
                      std::uint32_t* out) {
    const std::size_t rb = rows.row_bytes, full = rb / 32;
    alignas(32) std::uint8_t pad[4][32];
    std::size_t s = 0;
    for (; s + 4 <= n; s += 4) {
        __m256i a[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t* r = rows.data + (ids ? ids[s + i] : s + i) * rb;
            a[i] = count_qwords<Op>(q, r, full, padded_tail(r, rb, pad[i]));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + s), sum4(a));
    }
    for (; s < n; ++s) {
        const std::uint8_t* r = rows.data + (ids ? ids[s] : s) * rb;
        out[s] = sum1(count_qwords<Op>(q, r, full, padded_tail(r, rb, pad[0])));
    }
}

// Four rows at a time against every query: each query's four counts are
// adjacent in its output row. The rows' tails are copied once per step.
template <BitOp Op>
TARNEL_AVX2 void batch(const std::uint8_t* qs, std::size_t padded, std::size_t nq, const BitRows& rows,
                       std::uint32_t* out, std::size_t out_stride) {
    const std::size_t rb = rows.row_bytes, full = rb / 32;
    alignas(32) std::uint8_t pad[4][32];
    std::size_t j = 0;
    for (; j + 4 <= rows.count; j += 4) {
        const std::uint8_t* r[4];
        const std::uint8_t* tail[4];
        for (int i = 0; i < 4; ++i) {
            r[i] = rows.data + (j + i) * rb;
            tail[i] = padded_tail(r[i], rb, pad[i]);
        }
        for (std::size_t q = 0; q < nq; ++q) {
            __m256i a[4];
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) a[i] = count_qwords<Op>(qs + q * padded, r[i], full, tail[i]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + q * out_stride + j), sum4(a));
        }
    }
    for (; j < rows.count; ++j) {
        const std::uint8_t* r = rows.data + j * rb;
        const std::uint8_t* tail = padded_tail(r, rb, pad[0]);
        for (std::size_t q = 0; q < nq; ++q)
            out[q * out_stride + j] = sum1(count_qwords<Op>(qs + q * padded, r, full, tail));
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
