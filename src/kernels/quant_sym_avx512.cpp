// Symmetric scans, AVX-512 VNNI tier (widths 2 and 4), and the conversion of
// width-1 bit counts to scores for the VPOPCNTDQ tier, whose counts come from
// the bit-count kernels (the conversion needs F, BW and DQ only, which both
// tiers have).
//
// Codes are unpacked to bytes in chunks of C = 64 coordinates: a chunk covers
// 64 * bits / 8 packed bytes and its bytes come out grouped by position
// within the packed byte, so unpacked byte k * (64 / per_byte) + p holds
// coordinate per_byte * p + k of the chunk.
#include <algorithm>
#include <cstring>

#include "kernels/quant_sym_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::quant_impl {

namespace {

// One chunk of packed codes (16 bytes at width 2, 32 at width 4) as 64 code
// bytes in the chunk order.
template <unsigned Bits>
TARNEL_INLINE TARNEL_AVX512_VNNI __m512i expand_chunk(const std::uint8_t* src) {
    if constexpr (Bits == 2) {
        const __m512i b = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        return _mm512_and_si512(_mm512_srlv_epi64(b, _mm512_setr_epi64(6, 6, 4, 4, 2, 2, 0, 0)), _mm512_set1_epi8(3));
    } else {
        const __m512i b = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
        return _mm512_and_si512(_mm512_srlv_epi64(b, _mm512_setr_epi64(4, 4, 4, 4, 0, 0, 0, 0)), _mm512_set1_epi8(15));
    }
}

// One row's codes into `out` (round_up(dim, 64) bytes) in the chunk order;
// with `want_sum`, also returns the sum of the codes.
template <unsigned Bits>
TARNEL_INLINE TARNEL_AVX512_VNNI std::int32_t unpack_chunks(const std::uint8_t* row, std::size_t dim, std::uint8_t* out,
                                                            bool want_sum) {
    alignas(32) std::uint8_t pad[32] = {};
    const RowChunks rc = split_row<64>(row, dim, Bits, pad);
    __m512i sum = _mm512_setzero_si512();
    for (std::size_t c = 0; c < rc.count; ++c) {
        const __m512i v = expand_chunk<Bits>(c < rc.full ? row + c * rc.bytes : pad);
        _mm512_storeu_si512(out + 64 * c, v);
        if (want_sum) sum = _mm512_add_epi64(sum, _mm512_sad_epu8(v, _mm512_setzero_si512()));
    }
    return static_cast<std::int32_t>(_mm512_reduce_add_epi64(sum));
}

TARNEL_AVX512_VNNI std::int32_t unpack_sym_avx512(const std::uint8_t* row, std::size_t dim, unsigned bits,
                                                  std::uint8_t* out, bool want_sum) {
    return bits == 2 ? unpack_chunks<2>(row, dim, out, want_sum) : unpack_chunks<4>(row, dim, out, want_sum);
}

// AVX-512 VNNI, few queries: coordinates in lanes, one vpdpbusd (codes u8 x
// a_i s8) per 64 coordinates and query, a horizontal sum per row and query.
template <int G>
TARNEL_AVX512_VNNI void sym_vnni_coord(const SymArgs& a, const std::size_t q0, const std::uint8_t* codes,
                                       std::size_t tr, std::size_t padded, std::size_t r0) {
    const std::uint8_t* ka[G];
    for (int g = 0; g < G; ++g) ka[g] = a.queries[q0 + static_cast<std::size_t>(g)].kq.data();
    for (std::size_t r = 0; r < tr; ++r) {
        const std::uint8_t* row = codes + r * padded;
        __m512i acc[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) acc[g] = _mm512_setzero_si512();
        for (std::size_t c = 0; c < padded; c += 64) {
            const __m512i m = _mm512_loadu_si512(row + c);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) acc[g] = _mm512_dpbusd_epi32(acc[g], m, _mm512_loadu_si512(ka[g] + c));
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const std::int32_t dot = _mm512_reduce_add_epi32(acc[g]);
            const std::size_t qi = q0 + static_cast<std::size_t>(g);
            a.out[qi * a.out_stride + r0 + r] = sym_value(2 * dot - a.l1 * a.queries[qi].ksum, a.inv);
        }
    }
}

// acc += vpdpbusd(u8, broadcast of the four signed bytes at p). Written out
// because GCC 12 surrounds the intrinsic with accumulator copies in this loop.
TARNEL_INLINE TARNEL_AVX512_VNNI __m512i dpbusd_broadcast(__m512i acc, __m512i u8, const std::uint8_t* p) {
    using word = std::int32_t __attribute__((may_alias));
    __asm__("vpdpbusd %2%{1to16%}, %1, %0" : "+v"(acc) : "v"(u8), "m"(*reinterpret_cast<const word*>(p)));
    return acc;
}

// AVX-512 VNNI, blocks of 16 queries: queries in lanes. qv holds, per group
// of four unpacked positions, each query's four codes qb (u8) in its lane;
// each row's four codes are broadcast (s8) and one vpdpbusd advances all 16
// queries. With sum_q and sum_m the code sums of query and row,
// 4 S = 4 dot - 2 (L - 1) (sum_q + sum_m) + dim (L - 1)^2.
// Scores of the R rows go to stage[r * 16 + j].
template <int R>
TARNEL_AVX512_VNNI void sym_vnni_qlanes_rows(const std::uint8_t* codes, std::size_t padded, const std::int32_t* sum_m,
                                             const std::uint8_t* qv, __m512i qconst, std::int32_t l1, float inv,
                                             float* stage) {
    __m512i acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
    for (std::size_t g = 0; g < padded / 4; ++g) {
        const __m512i q = _mm512_load_si512(qv + 64 * g);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) acc[r] = dpbusd_broadcast(acc[r], q, codes + static_cast<std::size_t>(r) * padded + 4 * g);
    }
    const __m512 quarter = _mm512_set1_ps(0.25f);
    const __m512 vinv = _mm512_set1_ps(inv);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        const __m512i four_s = _mm512_sub_epi32(_mm512_sub_epi32(_mm512_slli_epi32(acc[r], 2), qconst),
                                                _mm512_set1_epi32(2 * l1 * sum_m[r]));
        _mm512_store_ps(stage + 16 * r, _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(four_s), quarter), vinv));
    }
}

}  // namespace

static_assert(kSymTiers[SymTier::kAvx512Vnni].mask == simd::kAvx512VnniMask);

TARNEL_AVX512_VNNI void sym_dots_avx512vnni(const SymArgs& a, const std::uint8_t* rows, std::size_t count,
                                            Scratch& scratch) {
    const std::size_t dim = a.dim;
    const std::size_t bpv = dim * a.bits / 8;
    const std::size_t padded = round_up(dim, 64);
    // Queries in blocks of 16 while at least 8 remain; the rest by coordinates.
    std::size_t lane_queries = 0;
    while (a.nq - lane_queries >= 8) lane_queries += std::min<std::size_t>(16, a.nq - lane_queries);
    const std::size_t blocks = (lane_queries + 15) / 16;

    std::uint8_t* qv = scratch.get<std::uint8_t>(kSlotQueryLanes, blocks * padded * 16);
    std::int32_t* qconst = scratch.get<std::int32_t>(kSlotQueryConsts, blocks * 16);
    // Block b: for each group of four unpacked positions, 64 bytes holding
    // query l's four codes qb = (a + L - 1) / 2 (0 in the padding, where
    // a = 0) in lane l. Built 64 positions at a time by a 16 x 16 transpose
    // of 32-bit groups.
    const __m512i l1v = _mm512_set1_epi8(static_cast<char>(a.l1));
    const __m512i low7 = _mm512_set1_epi8(0x7F);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint8_t* blk = qv + b * padded * 16;
        for (std::size_t c = 0; c < padded; c += 64) {
            __m512 in[16], out[16];
            for (std::size_t l = 0; l < 16; ++l) {
                const std::size_t qi = 16 * b + l;
                __m512i q = _mm512_setzero_si512();
                if (qi < lane_queries) {
                    const __m512i ai = _mm512_loadu_si512(a.queries[qi].kq.data() + c);
                    const __m512i half = _mm512_and_si512(_mm512_srli_epi16(_mm512_add_epi8(ai, l1v), 1), low7);
                    q = _mm512_maskz_mov_epi8(_mm512_test_epi8_mask(ai, ai), half);
                }
                in[l] = _mm512_castsi512_ps(q);
            }
            simd::transpose16(in, out);
#pragma GCC unroll 16
            for (int g = 0; g < 16; ++g) _mm512_store_ps(reinterpret_cast<float*>(blk + (c + 4 * static_cast<std::size_t>(g)) * 16), out[g]);
        }
        for (std::size_t l = 0; l < 16; ++l) {
            const std::size_t qi = 16 * b + l;
            if (qi >= lane_queries) {
                qconst[16 * b + l] = 0;
                continue;
            }
            const std::int32_t sum_q = (a.queries[qi].ksum + static_cast<std::int32_t>(dim) * a.l1) / 2;
            qconst[16 * b + l] = 2 * a.l1 * sum_q - static_cast<std::int32_t>(dim) * a.l1 * a.l1;
        }
    }

    constexpr std::size_t kRowBlock = 8;
    const std::size_t tile = std::max<std::size_t>(16, 32768 / padded / 16 * 16);
    alignas(64) float stage[256];
    std::uint8_t* codes = scratch.get<std::uint8_t>(kSlotRows, tile * padded);
    std::int32_t* sum_m = scratch.get<std::int32_t>(kSlotRowSums, tile);
    for (std::size_t r0 = 0; r0 < count; r0 += tile) {
        const std::size_t tr = std::min(tile, count - r0);
        if (r0 + tr < count) simd::prefetch_range(rows + (r0 + tr) * bpv, std::min(tile, count - r0 - tr) * bpv);
        for (std::size_t r = 0; r < tr; ++r)
            sum_m[r] = unpack_sym_avx512(rows + (r0 + r) * bpv, dim, a.bits, codes + r * padded, blocks != 0);
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::uint8_t* blk = qv + b * padded * 16;
            const __m512i qc = _mm512_loadu_si512(qconst + 16 * b);
            const std::size_t nqb = std::min<std::size_t>(16, lane_queries - 16 * b);
            float* o = a.out + 16 * b * a.out_stride + r0;
            for (std::size_t r16 = 0; r16 < tr; r16 += 16) {
                const std::size_t n16 = std::min<std::size_t>(16, tr - r16);
                std::size_t r = 0;
                for (; r + kRowBlock <= n16; r += kRowBlock)
                    sym_vnni_qlanes_rows<kRowBlock>(codes + (r16 + r) * padded, padded, sum_m + r16 + r, blk, qc,
                                                    a.l1, a.inv, stage + 16 * r);
                for (; r < n16; ++r)
                    sym_vnni_qlanes_rows<1>(codes + (r16 + r) * padded, padded, sum_m + r16 + r, blk, qc, a.l1, a.inv,
                                            stage + 16 * r);
                simd::store_transposed16(stage, n16, nqb, o + r16, a.out_stride);
            }
        }
        for (std::size_t q0 = lane_queries; q0 < a.nq;) {
            const std::size_t g = std::min<std::size_t>(4, a.nq - q0);
            switch (g) {
                case 1: sym_vnni_coord<1>(a, q0, codes, tr, padded, r0); break;
                case 2: sym_vnni_coord<2>(a, q0, codes, tr, padded, r0); break;
                case 3: sym_vnni_coord<3>(a, q0, codes, tr, padded, r0); break;
                default: sym_vnni_coord<4>(a, q0, codes, tr, padded, r0); break;
            }
            q0 += g;
        }
    }
}

static_assert(has_all(kSymTiers[SymTier::kAvx512Popcnt].mask, simd::kAvx512Mask));

TARNEL_AVX512 void counts_to_scores_avx512(const std::uint32_t* counts, std::size_t n, std::int32_t dim, float inv,
                                           float* out) {
    counts_to_scores(counts, n, dim, inv, out);
}

}  // namespace tarnel::quant_impl
