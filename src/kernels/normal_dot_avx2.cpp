// Normal-code dots, AVX2 tier.
//
// A block of 32 codes is decoded like the avx512 tier's 64 (broadcast, shift,
// vpshufb through the centroid table, a blend by the top bits at widths 3
// and 5), widened to int16 and multiplied by the int16 query with vpmaddwd.
// Rows are decoded kRows at a time into a small buffer that every query of
// the call then reads, up to four queries side by side.
#include <algorithm>
#include <cstring>

#include "kernels/normal_dot.hpp"
#include "kernels/normal_dot_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::normal_impl {

// The feature mask the dispatcher demands must equal the one the functions here are compiled for,
// so a change to either alone stops the build.
static_assert(kNormalDotTiers[NormalDotTier::kAvx2].mask == simd::kAvx2Mask);

namespace {

constexpr std::size_t kRows = 8;

// For each byte lane of a decoded block, where the top bit of its code sits: ctl is the byte of
// the block's top plane, bit the mask within that byte.
struct LaneTable {
    alignas(32) std::uint8_t ctl[32];
    alignas(32) std::uint8_t bit[32];
};

constexpr LaneTable make_lane_table(unsigned low) {
    LaneTable t{};
    for (unsigned L = 0; L < 32; ++L) {
        // Code c of the block lands in lane L. For c = 13 the entry is ctl 1 and bit 32 (1 << 5).
        // As c stays below 32, ctl stays within the four top-plane bytes that decode loads.
        const unsigned c = lane_code(low, 32, L);
        t.ctl[L] = static_cast<std::uint8_t>(c / 8);
        t.bit[L] = static_cast<std::uint8_t>(1u << (c % 8));
    }
    return t;
}

constexpr LaneTable kLanes2 = make_lane_table(2);
constexpr LaneTable kLanes4 = make_lane_table(4);

struct Decoder {
    __m256i tlo, thi, ctl, bit;
};

// Splits the centroid table by the code's top bit: at width 3, lo takes c8[0..4) and hi takes
// c8[4..8); at width 5 the halves have 16 entries each. At even widths hi stays zero and decode
// does not read it.
TARNEL_AVX2 Decoder make_decoder(const std::int8_t* c8, unsigned bits) {
    const unsigned low = normal_low_width(bits);
    const std::size_t n_low = std::size_t{1} << low;
    alignas(16) std::int8_t lo[16] = {}, hi[16] = {};
    for (std::size_t j = 0; j < n_low; ++j) {
        lo[j] = c8[j];
        if (low != bits) hi[j] = c8[n_low + j];
    }
    const LaneTable& t = low == 2 ? kLanes2 : kLanes4;
    // vpshufb looks up within each 128-bit half separately, so both halves need their own copy of
    // the table.
    return {_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lo))),
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(hi))),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(t.ctl)),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(t.bit))};
}

template <unsigned Bits>
TARNEL_INLINE TARNEL_AVX2 __m256i decode(const Decoder& d, const std::uint8_t* low, const std::uint8_t* top) {
    __m256i idx;
    if constexpr (normal_low_width(Bits) == 4) {
        // Sixteen bytes hold 32 four-bit codes. The lower half of the register is shifted by 4 and
        // the upper half is not, so a byte 0xA3 at position 0 gives 10 in lane 0 and 3 in lane 16.
        // The 64-bit shift drags in bits of the neighbouring byte, which the mask clears.
        const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
        idx = _mm256_and_si256(_mm256_srlv_epi64(b, _mm256_setr_epi64x(4, 4, 0, 0)), _mm256_set1_epi8(15));
    } else {
        // Eight bytes hold 32 two-bit codes, copied four times with shifts 6, 4, 2 and 0. A first
        // byte of 0xE4 gives 3, 2, 1 and 0 in lanes 0, 8, 16 and 24.
        std::int64_t w;
        std::memcpy(&w, low, sizeof w);
        const __m256i b = _mm256_set1_epi64x(w);
        idx = _mm256_and_si256(_mm256_srlv_epi64(b, _mm256_setr_epi64x(6, 4, 2, 0)), _mm256_set1_epi8(3));
    }
    __m256i c = _mm256_shuffle_epi8(d.tlo, idx);
    if constexpr (Bits % 2 == 1) {
        std::int32_t t;
        std::memcpy(&t, top, sizeof t);
        // Each lane receives its top-plane byte and keeps only its own bit. Comparing with that
        // bit turns it into a full 0xFF or 0x00, which the blend needs because it looks only at
        // the highest bit of each byte.
        const __m256i sel = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(t), d.ctl), d.bit);
        c = _mm256_blendv_epi8(c, _mm256_shuffle_epi8(d.thi, idx), _mm256_cmpeq_epi8(sel, d.bit));
    }
    return c;
}

// One row's centroids as int16 in lane order: blocks * 32 entries.
template <unsigned Bits>
TARNEL_AVX2 void decode_row(const Decoder& d, const RowShape& s, const std::uint8_t* row, std::int16_t* out) {
    // When the row does not end on a block boundary, the last block is decoded from a padded copy,
    // since full-width loads at that point would run past the row's planes.
    const std::size_t full = s.padded / 32;
    const std::size_t blocks = blocks_of(s.padded, 32);
    TailPad pad;
    if (full != blocks) fill_tail(s, row, 32, pad);
    for (std::size_t b = 0; b < blocks; ++b) {
        const __m256i c = b < full ? decode<Bits>(d, row + b * 4 * s.low, row + s.top_offset + b * 4)
                                   : decode<Bits>(d, pad.low, pad.top);
        // The low and high halves are stored in sequence, so entry 32 * b + L is lane L of block
        // b, the order the prepared query has to share. These stores require out to be 32-byte
        // aligned.
        _mm256_store_si256(reinterpret_cast<__m256i*>(out + 32 * b), _mm256_cvtepi8_epi16(_mm256_castsi256_si128(c)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out + 32 * b + 16),
                           _mm256_cvtepi8_epi16(_mm256_extracti128_si256(c, 1)));
    }
}

// Folds the eight int32 lanes 8 -> 4 -> 2 -> 1.
TARNEL_INLINE TARNEL_AVX2 std::int32_t hsum(__m256i v) {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(x);
}

// Queries q0 .. q0 + G - 1 against `m` decoded rows.
template <std::size_t G>
TARNEL_AVX2 void decoded_dots(const DotArgs& a, const std::int16_t* dec, std::size_t width, std::size_t m,
                              std::size_t q0, std::size_t r0) {
    const std::int16_t* q[G];
    // The lanes of an AVX2 query are read as int16. They come from a byte pointer, hence the
    // unaligned loads below, while the decoded rows are loaded aligned.
    for (std::size_t g = 0; g < G; ++g) q[g] = reinterpret_cast<const std::int16_t*>(a.lanes[q0 + g]);
    for (std::size_t r = 0; r < m; ++r) {
        const std::int16_t* row = dec + r * width;
        __m256i acc[G];
#pragma GCC unroll 4
        for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_si256();
        for (std::size_t i = 0; i < width; i += 16) {
            const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(row + i));
#pragma GCC unroll 4
            for (std::size_t g = 0; g < G; ++g)
                acc[g] = _mm256_add_epi32(
                    acc[g], _mm256_madd_epi16(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[g] + i))));
        }
#pragma GCC unroll 4
        for (std::size_t g = 0; g < G; ++g) a.out[(q0 + g) * a.out_stride + r0 + r] = hsum(acc[g]);
    }
}

template <unsigned Bits>
TARNEL_AVX2 void dots_width(const DotArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
    const Decoder d = make_decoder(a.c8, Bits);
    const RowShape s = a.shape;
    // Whole blocks of 32 int16 entries make each decoded row a multiple of 64 bytes, so every row
    // in the buffer keeps the alignment of the first.
    const std::size_t width = blocks_of(s.padded, 32) * 32;
    std::int16_t* dec = scratch.get<std::int16_t>(kSlotDecoded, kRows * width);
    for (std::size_t r0 = 0; r0 < count; r0 += kRows) {
        const std::size_t m = std::min(kRows, count - r0);
        const std::uint8_t* src = rows + r0 * s.row_bytes;
        // Fetches the next batch while this one is worked on, capped at the rows left: with count
        // = 20 and r0 = 8 it covers 4 rows, not 8.
        if (r0 + m < count) simd::prefetch_range(src + m * s.row_bytes, std::min(m, count - r0 - m) * s.row_bytes);
        for (std::size_t r = 0; r < m; ++r) decode_row<Bits>(d, s, src + r * s.row_bytes, dec + r * width);
        // Each batch is decoded once and read by all queries in groups of four; six queries run as
        // a group of 4 and a group of 2.
        for (std::size_t q0 = 0; q0 < a.nq; q0 += 4) {
            switch (std::min<std::size_t>(4, a.nq - q0)) {
                case 1: decoded_dots<1>(a, dec, width, m, q0, r0); break;
                case 2: decoded_dots<2>(a, dec, width, m, q0, r0); break;
                case 3: decoded_dots<3>(a, dec, width, m, q0, r0); break;
                default: decoded_dots<4>(a, dec, width, m, q0, r0); break;
            }
        }
    }
}

}  // namespace

TARNEL_AVX2 void dots_avx2(const DotArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
    // Turns the run-time width into a template argument, so the decoding branches are settled at
    // compile time. The default case serves width 5.
    switch (a.shape.bits) {
        case 2: dots_width<2>(a, rows, count, scratch); break;
        case 3: dots_width<3>(a, rows, count, scratch); break;
        case 4: dots_width<4>(a, rows, count, scratch); break;
        default: dots_width<5>(a, rows, count, scratch); break;
    }
}

TARNEL_AVX2 void convert_avx2(const std::int32_t* dots, std::size_t n, double value, float* out) {
    const __m256d v = _mm256_set1_pd(value);
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m256d x = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dots + j)));
        _mm_storeu_ps(out + j, _mm256_cvtpd_ps(_mm256_mul_pd(x, v)));
    }
    // The leftover dots go through the same steps as the vector loop, an exact int32 to double
    // conversion, one double product and one rounding to float, so a score does not depend on its
    // position.
    for (; j < n; ++j) out[j] = static_cast<float>(static_cast<double>(dots[j]) * value);
}

}  // namespace tarnel::normal_impl
