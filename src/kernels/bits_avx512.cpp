// Bit-count kernels, AVX-512 VPOPCNTDQ tier.
//
// One query: the query arrives aligned and zero-padded to whole 64-byte
// blocks (the dispatch copies it once); each row is read in 64-byte blocks,
// its last partial block under a byte mask, the lane counts summed per row.
//
// Batches: eight queries share one register, query l in qword lane l. Each
// row qword is broadcast, combined with the eight queries' words and counted,
// so one pass over the rows serves the whole group and every lane already
// holds a finished count; 16 rows' counts are transposed into the outputs.
#include <algorithm>
#include <cstring>

#include "kernels/bits_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::bits_impl {

static_assert(kBitsTiers[BitsTier::kAvx512].mask == simd::kAvx512PopcntMask);

namespace {

// The low `bytes` bytes (bytes < 64).
TARNEL_INLINE __mmask64 byte_mask(std::size_t bytes) {
    return bytes == 0 ? 0 : static_cast<__mmask64>(~std::uint64_t{0} >> (64 - bytes));
}

template <BitOp Op>
TARNEL_INLINE TARNEL_AVX512_POPCNT __m512i combine(__m512i a, __m512i b) {
    return Op == BitOp::kXor ? _mm512_xor_si512(a, b) : _mm512_and_si512(a, b);
}

// The lane counts of popcount(q OP r) for one row: `full` 64-byte blocks,
// two per step, then the bytes of `tail` from one more block. q is aligned
// and zero past the row.
template <BitOp Op>
TARNEL_INLINE TARNEL_AVX512_POPCNT __m512i count_lanes(const std::uint8_t* q, const std::uint8_t* r,
                                                      std::size_t full, __mmask64 tail) {
    __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512();
    std::size_t b = 0;
    for (; b + 2 <= full; b += 2) {
        a0 = _mm512_add_epi64(a0, _mm512_popcnt_epi64(combine<Op>(_mm512_load_si512(q + 64 * b),
                                                                  _mm512_loadu_si512(r + 64 * b))));
        a1 = _mm512_add_epi64(a1, _mm512_popcnt_epi64(combine<Op>(_mm512_load_si512(q + 64 * b + 64),
                                                                  _mm512_loadu_si512(r + 64 * b + 64))));
    }
    if (b < full)
        a0 = _mm512_add_epi64(a0, _mm512_popcnt_epi64(combine<Op>(_mm512_load_si512(q + 64 * b),
                                                                  _mm512_loadu_si512(r + 64 * b))));
    if (tail)
        a1 = _mm512_add_epi64(a1, _mm512_popcnt_epi64(combine<Op>(_mm512_load_si512(q + 64 * full),
                                                                  _mm512_maskz_loadu_epi8(tail, r + 64 * full))));
    return _mm512_add_epi64(a0, a1);
}

// Pairwise sums of the qwords of a and b, interleaved: 128-bit chunk c holds
// (a[2c] + a[2c + 1], b[2c] + b[2c + 1]).
TARNEL_INLINE TARNEL_AVX512 __m512i pair_sums(__m512i a, __m512i b) {
    return _mm512_add_epi64(_mm512_unpacklo_epi64(a, b), _mm512_unpackhi_epi64(a, b));
}

// Folds 128-bit chunks: (x0 + x1, x2 + x3, y0 + y1, y2 + y3).
TARNEL_INLINE TARNEL_AVX512 __m512i chunk_sums(__m512i x, __m512i y) {
    return _mm512_add_epi64(_mm512_shuffle_i64x2(x, y, _MM_SHUFFLE(2, 0, 2, 0)),
                            _mm512_shuffle_i64x2(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
}

// The lane sums of a[0 .. 8), in order, as 32-bit integers: one reduction
// tree for eight rows instead of a horizontal sum per row.
TARNEL_INLINE TARNEL_AVX512 __m256i sum8(const __m512i a[8]) {
    const __m512i s0123 = chunk_sums(pair_sums(a[0], a[1]), pair_sums(a[2], a[3]));
    const __m512i s4567 = chunk_sums(pair_sums(a[4], a[5]), pair_sums(a[6], a[7]));
    return _mm512_cvtepi64_epi32(chunk_sums(s0123, s4567));
}

// Rows of W = 1, 2 or 4 words stored back to back: one 64-byte load holds
// 8 / W of them, combined with as many copies of the query at once. Fills
// out[0 .. n / 8 * 8) and returns that count.
template <BitOp Op>
TARNEL_INLINE TARNEL_AVX512_POPCNT __m512i block_counts(__m512i qv, const std::uint8_t* p) {
    return _mm512_popcnt_epi64(combine<Op>(qv, _mm512_loadu_si512(p)));
}

template <BitOp Op, int W>
TARNEL_AVX512_POPCNT std::size_t each_packed(const std::uint8_t* q, const std::uint8_t* rows, std::size_t n,
                                             std::uint32_t* out) {
    __m512i qv;
    __m256i order;  // output lane i <- reduced lane order[i]
    if constexpr (W == 1) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        qv = _mm512_set1_epi64(static_cast<long long>(w));
        order = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    } else if constexpr (W == 2) {
        qv = _mm512_broadcast_i64x2(_mm_load_si128(reinterpret_cast<const __m128i*>(q)));
        order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    } else {
        qv = _mm512_broadcast_i64x4(_mm256_load_si256(reinterpret_cast<const __m256i*>(q)));
        order = _mm256_setr_epi32(0, 2, 1, 3, 4, 6, 5, 7);
    }
    std::size_t s = 0;
    for (; s + 8 <= n; s += 8) {
        const std::uint8_t* p = rows + s * 8 * W;
        __m512i t;
        if constexpr (W == 1) {
            t = block_counts<Op>(qv, p);
        } else if constexpr (W == 2) {
            t = pair_sums(block_counts<Op>(qv, p), block_counts<Op>(qv, p + 64));  // (s + k, s + 4 + k) in chunk k
        } else {
            t = chunk_sums(pair_sums(block_counts<Op>(qv, p), block_counts<Op>(qv, p + 64)), pair_sums(block_counts<Op>(qv, p + 128), block_counts<Op>(qv, p + 192)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + s),
                            _mm256_permutevar8x32_epi32(_mm512_cvtepi64_epi32(t), order));
    }
    return s;
}

// How far ahead of the scan the one-query kernel fetches contiguous rows.
constexpr std::size_t kPrefetchBytes = 2048;

template <BitOp Op>
TARNEL_AVX512_POPCNT void each(const std::uint8_t* q, const BitRows& rows, const std::uint32_t* ids, std::size_t n,
                               std::uint32_t* out) {
    const std::size_t rb = rows.row_bytes;
    const std::size_t full = rb / 64;
    const __mmask64 tail = byte_mask(rb % 64);
    const auto row = [&](std::size_t s) { return rows.data + (ids ? ids[s] : s) * rb; };
    std::size_t s = 0;
    if (!ids && rb == 8) s = each_packed<Op, 1>(q, rows.data, n, out);
    if (!ids && rb == 16) s = each_packed<Op, 2>(q, rows.data, n, out);
    if (!ids && rb == 32) s = each_packed<Op, 4>(q, rows.data, n, out);
    // Contiguous rows: fetch the eight rows of a step a few kilobytes ahead.
    const std::size_t ahead = ids ? 0 : std::max<std::size_t>(8, kPrefetchBytes / rb / 8 * 8);
    for (; s + 8 <= n; s += 8) {
        if (ahead && s + ahead + 8 <= n) simd::prefetch_range(row(s + ahead), 8 * rb);
        __m512i a[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) a[r] = count_lanes<Op>(q, row(s + static_cast<std::size_t>(r)), full, tail);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + s), sum8(a));
    }
    for (; s < n; ++s)
        out[s] = static_cast<std::uint32_t>(_mm512_reduce_add_epi64(count_lanes<Op>(q, row(s), full, tail)));
}

// R rows against the eight queries of `qv` (qv[8 * w + l]: word w of query
// l). Words past the row's `full` whole ones come from the `tail` bytes.
// Row r's eight counts go to stage[16 * r .. 16 * r + 8).
template <BitOp Op, int R>
TARNEL_INLINE TARNEL_AVX512_POPCNT void batch_rows(const std::uint8_t* rows, std::size_t rb, std::size_t full,
                                                   __mmask64 tail, const std::uint64_t* qv, std::uint32_t* stage) {
    __m512i acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
    for (std::size_t w = 0; w < full; ++w) {
        const __m512i q = _mm512_load_si512(qv + 8 * w);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            std::uint64_t x;
            std::memcpy(&x, rows + static_cast<std::size_t>(r) * rb + 8 * w, 8);
            const __m512i row_word = _mm512_set1_epi64(static_cast<long long>(x));
            acc[r] = _mm512_add_epi64(acc[r], _mm512_popcnt_epi64(combine<Op>(q, row_word)));
        }
    }
    if (tail) {
        const __m512i q = _mm512_load_si512(qv + 8 * full);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512i part = _mm512_maskz_loadu_epi8(tail, rows + static_cast<std::size_t>(r) * rb + 8 * full);
            const __m512i x = _mm512_broadcastq_epi64(_mm512_castsi512_si128(part));
            acc[r] = _mm512_add_epi64(acc[r], _mm512_popcnt_epi64(combine<Op>(q, x)));
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        _mm256_store_si256(reinterpret_cast<__m256i*>(stage + 16 * r), _mm512_cvtepi64_epi32(acc[r]));
}

template <BitOp Op>
TARNEL_AVX512_POPCNT void batch(const std::uint64_t* qv, std::size_t nq, const BitRows& rows, std::uint32_t* out,
                                std::size_t out_stride) {
    constexpr std::size_t kRowBlock = 8;
    const std::size_t rb = rows.row_bytes;
    const std::size_t full = rb / 8;
    const std::size_t words = (rb + 7) / 8;
    const __mmask64 tail = byte_mask(rb % 8);
    alignas(64) std::uint32_t stage[256] = {};
    for (std::size_t g = 0; g * 8 < nq; ++g) {
        const std::uint64_t* blk = qv + g * words * 8;
        const std::size_t in_group = std::min<std::size_t>(8, nq - 8 * g);
        std::uint32_t* o = out + 8 * g * out_stride;
        for (std::size_t r16 = 0; r16 < rows.count; r16 += 16) {
            const std::size_t n16 = std::min<std::size_t>(16, rows.count - r16);
            const std::uint8_t* src = rows.data + r16 * rb;
            std::size_t r = 0;
            for (; r + kRowBlock <= n16; r += kRowBlock)
                batch_rows<Op, kRowBlock>(src + r * rb, rb, full, tail, blk, stage + 16 * r);
            for (; r < n16; ++r) batch_rows<Op, 1>(src + r * rb, rb, full, tail, blk, stage + 16 * r);
            simd::store_transposed16(stage, n16, in_group, o + r16, out_stride);
        }
    }
}

}  // namespace

void popcount_each_avx512(BitOp op, const std::uint8_t* query, const BitRows& rows, const std::uint32_t* ids,
                          std::size_t n, std::uint32_t* out) {
    with_op(op, [&](auto o) { each<decltype(o)::value>(query, rows, ids, n, out); });
}

void popcount_batch_avx512(BitOp op, const std::uint8_t* queries, std::size_t nq, const BitRows& rows,
                           std::uint32_t* out, std::size_t out_stride, Scratch& scratch) {
    // Query words in lane order, one block of words * 8 qwords per group; the
    // last word of a query is zero-extended, lanes without a query are zero.
    const std::size_t rb = rows.row_bytes;
    const std::size_t full = rb / 8;
    const std::size_t words = (rb + 7) / 8;
    const std::size_t groups = (nq + 7) / 8;
    auto* qv = scratch.get<std::uint64_t>(kBitsScratchSlot, groups * words * 8);
    for (std::size_t g = 0; g < groups; ++g) {
        std::uint64_t* blk = qv + g * words * 8;
        for (std::size_t l = 0; l < 8; ++l) {
            const std::size_t qi = 8 * g + l;
            if (qi >= nq) {
                for (std::size_t w = 0; w < words; ++w) blk[8 * w + l] = 0;
                continue;
            }
            const std::uint8_t* q = queries + qi * rb;
            for (std::size_t w = 0; w < full; ++w) std::memcpy(&blk[8 * w + l], q + 8 * w, 8);
            if (words > full) {
                std::uint64_t x = 0;
                std::memcpy(&x, q + 8 * full, rb - 8 * full);
                blk[8 * full + l] = x;
            }
        }
    }
    with_op(op, [&](auto o) { batch<decltype(o)::value>(qv, nq, rows, out, out_stride); });
}

}  // namespace tarnel::bits_impl
