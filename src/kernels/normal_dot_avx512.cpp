// Normal-code dots, AVX-512 VNNI tier.
//
// A block of 64 codes is decoded in one register: the low plane's bytes are
// broadcast and shifted so that every byte lane holds one low code
// (lane_code order), a vpshufb through the centroid table turns low codes
// into int8 centroids, and at widths 3 and 5 a second lookup through the
// upper half of the table replaces the lanes whose top bit is set (the top
// plane's bits, brought to their lanes by another vpshufb and tested).
// vpdpbusd then multiplies the query (offset by +128, unsigned) by the
// centroids (signed) four bytes to a 32-bit lane.
//
//   - Up to kDirectQueries queries: rows one at a time, each block decoded
//     once for all queries, a horizontal sum per row and query. This is the
//     streaming path of a single query: it reads each row once, ahead of use.
//   - More queries: 32 rows at a time are decoded into two panels laid out
//     by 4-byte group (panel[p] holds group p of 16 rows, a 16 x 16
//     transpose of the decoded blocks), then blocks of up to 8 queries run
//     over the panels with one broadcast of each query's group p: every lane
//     accumulates one row's dot, so no horizontal sums are needed and each
//     decoded panel serves every query of the call.
#include <algorithm>
#include <array>
#include <cstring>

#include "kernels/normal_dot.hpp"
#include "kernels/normal_dot_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::normal_impl {

static_assert(kNormalDotTiers[NormalDotTier::kAvx512].mask == simd::kAvx512VnniMask);

namespace {

constexpr std::size_t kDirectQueries = 4;
constexpr int kPanelQueries = 8;
constexpr std::size_t kPanelRows = 16;

struct LaneTable {
    alignas(64) std::uint8_t ctl[64];  // the top-plane byte of each lane's code
    alignas(64) std::uint8_t bit[64];  // its bit within that byte
};

constexpr LaneTable make_lane_table(unsigned low) {
    LaneTable t{};
    for (unsigned L = 0; L < 64; ++L) {
        const unsigned c = lane_code(low, 64, L);
        t.ctl[L] = static_cast<std::uint8_t>(c / 8);
        t.bit[L] = static_cast<std::uint8_t>(1u << (c % 8));
    }
    return t;
}

constexpr LaneTable kLanes2 = make_lane_table(2);
constexpr LaneTable kLanes4 = make_lane_table(4);

// The per-call registers of the decoder.
struct Decoder {
    __m512i tlo;  // c8[0 .. 16) (or the low half of the codes) in every 128-bit lane
    __m512i thi;  // the codes with the top bit set (widths 3 and 5)
    __m512i ctl;
    __m512i bit;
};

TARNEL_AVX512_VNNI Decoder make_decoder(const std::int8_t* c8, unsigned bits) {
    const unsigned low = normal_low_width(bits);
    const std::size_t n_low = std::size_t{1} << low;
    alignas(16) std::int8_t lo[16] = {}, hi[16] = {};
    for (std::size_t j = 0; j < n_low; ++j) {
        lo[j] = c8[j];
        if (low != bits) hi[j] = c8[n_low + j];
    }
    const LaneTable& t = low == 2 ? kLanes2 : kLanes4;
    return {_mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(lo))),
            _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(hi))),
            _mm512_load_si512(t.ctl), _mm512_load_si512(t.bit)};
}

// The int8 centroids of one block of 64 codes in lane_code order.
template <unsigned Bits>
TARNEL_INLINE TARNEL_AVX512_VNNI __m512i decode(const Decoder& d, const std::uint8_t* low, const std::uint8_t* top) {
    __m512i idx;
    if constexpr (normal_low_width(Bits) == 4) {
        const __m512i b = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(low)));
        idx = _mm512_and_si512(_mm512_mask_srli_epi16(b, 0x0000FFFFu, b, 4), _mm512_set1_epi8(15));
    } else {
        const __m512i b = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
        idx = _mm512_and_si512(_mm512_srlv_epi64(b, _mm512_setr_epi64(6, 6, 4, 4, 2, 2, 0, 0)), _mm512_set1_epi8(3));
    }
    __m512i c = _mm512_shuffle_epi8(d.tlo, idx);
    if constexpr (Bits % 2 == 1) {
        std::uint64_t t;
        std::memcpy(&t, top, sizeof t);
        const __mmask64 k = _mm512_test_epi8_mask(_mm512_shuffle_epi8(_mm512_set1_epi64(static_cast<long long>(t)), d.ctl), d.bit);
        c = _mm512_mask_shuffle_epi8(c, k, d.thi, idx);
    }
    return c;
}

// Block b of a row: in place, or from the pad for the tail block.
template <unsigned Bits>
TARNEL_INLINE TARNEL_AVX512_VNNI __m512i decode_block(const Decoder& d, const RowShape& s, const std::uint8_t* row,
                                                      std::size_t b, std::size_t full, const TailPad& pad) {
    if (b < full) return decode<Bits>(d, row + b * 8 * s.low, row + s.top_offset + b * 8);
    return decode<Bits>(d, pad.low, pad.top);
}

// ---------------------------------------------------------------------------
// Few queries: one row at a time.

template <unsigned Bits, std::size_t G>
TARNEL_AVX512_VNNI void direct_rows(const DotArgs& a, const Decoder& d, const std::uint8_t* rows, std::size_t count,
                                    std::size_t q0) {
    const RowShape s = a.shape;
    const std::size_t full = s.padded / 64;
    const std::size_t blocks = blocks_of(s.padded, 64);
    const std::uint8_t* q[G];
    for (std::size_t g = 0; g < G; ++g) q[g] = a.lanes[q0 + g];
    TailPad pad;
    constexpr std::size_t kAhead = 8;  // rows prefetched ahead
    for (std::size_t r = 0; r < count; ++r) {
        const std::uint8_t* row = rows + r * s.row_bytes;
        if (r + kAhead < count) simd::prefetch_range(row + kAhead * s.row_bytes, s.row_bytes);
        if (full != blocks) fill_tail(s, row, 64, pad);
        __m512i acc[G];
#pragma GCC unroll 4
        for (std::size_t g = 0; g < G; ++g) acc[g] = _mm512_setzero_si512();
        for (std::size_t b = 0; b < blocks; ++b) {
            const __m512i v = decode_block<Bits>(d, s, row, b, full, pad);
#pragma GCC unroll 4
            for (std::size_t g = 0; g < G; ++g)
                acc[g] = _mm512_dpbusd_epi32(acc[g], _mm512_loadu_si512(q[g] + 64 * b), v);
        }
#pragma GCC unroll 4
        for (std::size_t g = 0; g < G; ++g)
            a.out[(q0 + g) * a.out_stride + r] = _mm512_reduce_add_epi32(acc[g]) - a.offset_sum;
    }
}

// ---------------------------------------------------------------------------
// Many queries: panels of decoded rows.

// Rows [0, m) (m <= 16) decoded into `panel` (blocks * 16 groups of 64 bytes);
// lanes of missing rows hold zeros.
template <unsigned Bits>
TARNEL_AVX512_VNNI void build_panel(const Decoder& d, const RowShape& s, const std::uint8_t* rows, std::size_t m,
                                    std::uint8_t* panel) {
    const std::size_t full = s.padded / 64;
    const std::size_t blocks = blocks_of(s.padded, 64);
    TailPad pads[kPanelRows];
    if (full != blocks)
        for (std::size_t i = 0; i < m; ++i) fill_tail(s, rows + i * s.row_bytes, 64, pads[i]);
    for (std::size_t b = 0; b < blocks; ++b) {
        __m512 in[16], out[16];
        for (std::size_t i = 0; i < 16; ++i) {
            in[i] = i < m ? _mm512_castsi512_ps(decode_block<Bits>(d, s, rows + i * s.row_bytes, b, full, pads[i]))
                          : _mm512_setzero_ps();
        }
        simd::transpose16(in, out);
        for (std::size_t w = 0; w < 16; ++w) _mm512_store_si512(panel + (16 * b + w) * 64, _mm512_castps_si512(out[w]));
    }
}

// Queries q0 .. q0 + G - 1 against R panels (16 rows each; `m` rows in all).
template <std::size_t G, std::size_t R>
TARNEL_AVX512_VNNI void panel_dots(const DotArgs& a, const std::uint8_t* panels, std::size_t panel_bytes,
                                   std::size_t groups, std::size_t q0, std::size_t r0, std::size_t m) {
    const std::uint8_t* q[G];
    for (std::size_t g = 0; g < G; ++g) q[g] = a.lanes[q0 + g];
    __m512i acc[R][G];
#pragma GCC unroll 8
    for (std::size_t h = 0; h < R; ++h)
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g) acc[h][g] = _mm512_setzero_si512();
    for (std::size_t p = 0; p < groups; ++p) {
        __m512i pv[R];
#pragma GCC unroll 2
        for (std::size_t h = 0; h < R; ++h) pv[h] = _mm512_load_si512(panels + h * panel_bytes + p * 64);
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g) {
            std::int32_t word;
            std::memcpy(&word, q[g] + 4 * p, sizeof word);
            const __m512i qb = _mm512_set1_epi32(word);
#pragma GCC unroll 2
            for (std::size_t h = 0; h < R; ++h) acc[h][g] = _mm512_dpbusd_epi32(acc[h][g], qb, pv[h]);
        }
    }
    const __m512i off = _mm512_set1_epi32(a.offset_sum);
#pragma GCC unroll 2
    for (std::size_t h = 0; h < R; ++h) {
        const std::size_t rows_here = std::min<std::size_t>(16, m - 16 * h);
        const auto mask = static_cast<__mmask16>(rows_here >= 16 ? 0xFFFF : (1u << rows_here) - 1);
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g)
            _mm512_mask_storeu_epi32(a.out + (q0 + g) * a.out_stride + r0 + 16 * h, mask,
                                     _mm512_sub_epi32(acc[h][g], off));
    }
}

template <std::size_t R>
TARNEL_AVX512_VNNI void panel_queries(const DotArgs& a, const std::uint8_t* panels, std::size_t panel_bytes,
                                      std::size_t groups, std::size_t r0, std::size_t m) {
    for (std::size_t q0 = 0; q0 < a.nq; q0 += kPanelQueries) {
        switch (std::min<std::size_t>(kPanelQueries, a.nq - q0)) {
            case 1: panel_dots<1, R>(a, panels, panel_bytes, groups, q0, r0, m); break;
            case 2: panel_dots<2, R>(a, panels, panel_bytes, groups, q0, r0, m); break;
            case 3: panel_dots<3, R>(a, panels, panel_bytes, groups, q0, r0, m); break;
            case 4: panel_dots<4, R>(a, panels, panel_bytes, groups, q0, r0, m); break;
            case 5: panel_dots<5, R>(a, panels, panel_bytes, groups, q0, r0, m); break;
            case 6: panel_dots<6, R>(a, panels, panel_bytes, groups, q0, r0, m); break;
            case 7: panel_dots<7, R>(a, panels, panel_bytes, groups, q0, r0, m); break;
            default: panel_dots<8, R>(a, panels, panel_bytes, groups, q0, r0, m); break;
        }
    }
}

template <unsigned Bits>
TARNEL_AVX512_VNNI void dots_width(const DotArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
    const Decoder d = make_decoder(a.c8, Bits);
    const RowShape s = a.shape;
    if (a.nq <= kDirectQueries) {
        switch (a.nq) {
            case 1: direct_rows<Bits, 1>(a, d, rows, count, 0); break;
            case 2: direct_rows<Bits, 2>(a, d, rows, count, 0); break;
            case 3: direct_rows<Bits, 3>(a, d, rows, count, 0); break;
            default: direct_rows<Bits, 4>(a, d, rows, count, 0); break;
        }
        return;
    }
    const std::size_t groups = blocks_of(s.padded, 64) * 16;
    const std::size_t panel_bytes = groups * 64;
    std::uint8_t* panels = scratch.get<std::uint8_t>(kSlotDecoded, 2 * panel_bytes);
    for (std::size_t r0 = 0; r0 < count; r0 += 2 * kPanelRows) {
        const std::size_t m = std::min(2 * kPanelRows, count - r0);
        const std::uint8_t* src = rows + r0 * s.row_bytes;
        if (r0 + m < count) simd::prefetch_range(src + m * s.row_bytes, std::min(m, count - r0 - m) * s.row_bytes);
        build_panel<Bits>(d, s, src, std::min(m, kPanelRows), panels);
        if (m > kPanelRows) {
            build_panel<Bits>(d, s, src + kPanelRows * s.row_bytes, m - kPanelRows, panels + panel_bytes);
            panel_queries<2>(a, panels, panel_bytes, groups, r0, m);
        } else {
            panel_queries<1>(a, panels, panel_bytes, groups, r0, m);
        }
    }
}

}  // namespace

TARNEL_AVX512_VNNI void dots_avx512(const DotArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
    switch (a.shape.bits) {
        case 2: dots_width<2>(a, rows, count, scratch); break;
        case 3: dots_width<3>(a, rows, count, scratch); break;
        case 4: dots_width<4>(a, rows, count, scratch); break;
        default: dots_width<5>(a, rows, count, scratch); break;
    }
}

TARNEL_AVX512_VNNI void convert_avx512(const std::int32_t* dots, std::size_t n, double value, float* out) {
    const __m512d v = _mm512_set1_pd(value);
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m512d x = _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(dots + j)));
        _mm256_storeu_ps(out + j, _mm512_cvtpd_ps(_mm512_mul_pd(x, v)));
    }
    for (; j < n; ++j) out[j] = static_cast<float>(static_cast<double>(dots[j]) * value);
}

}  // namespace tarnel::normal_impl
