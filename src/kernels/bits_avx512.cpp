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

static_assert(kBitsTiers[static_cast<std::size_t>(BitsTier::kAvx512)].mask == simd::kAvx512PopcntMask);

namespace {

// The low `bytes` bytes (bytes < 64).
TARNEL_INLINE __mmask64 byte_mask(std::size_t bytes) {
    return bytes == 0 ? 0 : static_cast<__mmask64>(~std::uint64_t{0} >> (64 - bytes));
}

template <BitOp Op>
TARNEL_INLINE TARNEL_AVX512_POPCNT __m512i combine(__m512i a, __m512i b) {
    return Op == BitOp::kXor ? _mm512_xor_si512(a, b) : _mm512_and_si512(a, b);
}

// popcount(q OP r) of one row: `full` 64-byte blocks, two per step, then the
// bytes of `tail` from one more block. q is aligned and zero past the row.
template <BitOp Op>
TARNEL_INLINE TARNEL_AVX512_POPCNT std::uint32_t count_row(const std::uint8_t* q, const std::uint8_t* r,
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
    return static_cast<std::uint32_t>(_mm512_reduce_add_epi64(_mm512_add_epi64(a0, a1)));
}

template <BitOp Op>
TARNEL_AVX512_POPCNT void each(const std::uint8_t* q, const BitRows& rows, const std::uint32_t* ids, std::size_t n,
                               std::uint32_t* out) {
    const std::size_t rb = rows.row_bytes;
    const std::size_t full = rb / 64;
    const __mmask64 tail = byte_mask(rb % 64);
    for (std::size_t s = 0; s < n; ++s) {
        const std::size_t r = ids ? ids[s] : s;
        out[s] = count_row<Op>(q, rows.data + r * rb, full, tail);
    }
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
