// Symmetric row scans of the RankQuant searches: for widths 1, 2 and 4 the
// coordinate-order float sum of the LUT is exact, so it is computed as an
// exact integer (VNNI dot products or popcounts) and converted once; width 8
// keeps the LUT loop.
//
// Every SIMD function enables its instruction set with its own target
// attribute and is reached only after the FeatureSet it was chosen from
// allowed it.
#include "quant_kernels.hpp"

// GCC 12 flags the deliberately undefined pass-through operands inside its own
// AVX-512 intrinsic headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "kernels/quant_impl.hpp"
#include "kernels/simd.hpp"
#include "packing.hpp"

#define TQ_AVX2 __attribute__((target("avx2,fma")))
#define TQ_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vnni")))
#define TQ_AVX512_POPCNT __attribute__((target("avx512f,avx512bw,avx512dq,avx512vpopcntdq")))
// GCC refuses to inline an always_inline function into a caller that lacks its instruction sets,
// so a helper's target must be covered by that of the function using it.
#define TQ_INLINE inline __attribute__((always_inline))

namespace tarnel {

using namespace quant_impl;

// ---------------------------------------------------------------------------
// Symmetric scoring.
//
// With L = 2^bits, a_i = 2 qb_i - (L - 1) and m_i the stored code,
// 4 S = sum a_i (2 m_i - (L - 1)) = 2 sum a_i m_i - (L - 1) sum a_i, an exact
// integer below 2^24 in magnitude; S = float(4 S) * 0.25 is then the exact
// value of the coordinate-order float sum of the LUT. Width 1: 4 S is
// dim - 2 * popcount(row XOR query bits).
//
// Vector kernels unpack a row's codes to bytes in a fixed order per chunk of
// C coordinates (C = 32 for AVX2, 64 for AVX-512): a chunk covers C * bits / 8
// packed bytes, and its bytes come out grouped by position within the packed
// byte, so unpacked byte k * (C / per_byte) + p holds coordinate
// per_byte * p + k of the chunk. The query's a_i are stored in that order.

namespace {

// The tier decides two things that must agree: the order in which prepare_sym_query stores the
// query values and the kernel that sym_scores runs over them.
enum class SymTier { kLut, kScalar, kAvx2, kAvx512Vnni, kAvx512Popcnt };

// Depends on nothing but the width and the features, so preparing, scoring and naming with the
// same plan reach the same tier. Width 1 has no VNNI form: with AVX-512 but no VPOPCNTDQ it drops
// to AVX2.
SymTier sym_tier(unsigned bits, FeatureSet features) {
    if (bits == 1) {
        if (has_all(features, kAvx512Core | kAvx512Vpopcntdq)) return SymTier::kAvx512Popcnt;
        if (has_all(features, kAvx2)) return SymTier::kAvx2;
        return SymTier::kScalar;
    }
    if (bits == 2 || bits == 4) {
        if (has_all(features, kAvx512Core | kAvx512Vnni)) return SymTier::kAvx512Vnni;
        if (has_all(features, kAvx2)) return SymTier::kAvx2;
        return SymTier::kScalar;
    }
    return SymTier::kLut;
}

// Also serves as the layout tag kept in SymQuery::kchunk. At width 1 the query is stored as packed
// bits whatever the tier, so there the number is just a tag.
std::size_t sym_chunk(SymTier tier) {
    switch (tier) {
        case SymTier::kAvx2: return 32;
        case SymTier::kAvx512Vnni:
        case SymTier::kAvx512Popcnt: return 64;
        default: return 1;
    }
}

// The coordinate held by unpacked position u (chunk 1: natural order).
std::size_t sym_coord(std::size_t u, unsigned bits, std::size_t chunk) {
    if (chunk == 1) return u;
    // Example for bits 2 and chunk 32: per_byte is 4 and per_group is 8. Position 41 has v = 9, so
    // it holds coordinate 32 + 4 * 1 + 1 = 37, the second code of the second byte in the second
    // chunk.
    const std::size_t per_byte = 8 / bits;
    const std::size_t per_group = chunk / per_byte;
    const std::size_t v = u % chunk;
    return u - v + per_byte * (v % per_group) + v / per_group;
}

// One row's codes into `out` (round_up(dim, C) bytes) in the chunk order
// above; coordinates past dim unpack as 0. The tail chunk is read from a
// zero-padded copy so no byte past the row is touched.
TQ_AVX2 void unpack_sym_avx2(const std::uint8_t* row, std::size_t dim, unsigned bits, std::uint8_t* out) {
    const std::size_t chunk_bytes = 32 * bits / 8;  // 8 or 16
    const std::size_t full = dim / 32;
    // Dim 40 at 2 bits has one full chunk of 8 bytes and a tail of 2 bytes, so two chunks are
    // written and `out` needs 64 bytes.
    const std::size_t tail_bytes = (dim % 32) * bits / 8;
    alignas(16) std::uint8_t pad[16] = {};
    if (tail_bytes != 0) std::memcpy(pad, row + full * chunk_bytes, tail_bytes);
    const std::size_t chunks = full + (tail_bytes != 0 ? 1 : 0);
    if (bits == 2) {
        // The same 8 packed bytes go into all four 64-bit lanes, and lane k is shifted so that
        // code k of each byte reaches the low bits. Bits that cross in from the neighbouring byte
        // are removed by the mask. The byte 0x1B yields 0, 1, 2, 3 in lanes 0 to 3, as the first
        // code sits in the top bits.
        const __m256i shifts = _mm256_setr_epi64x(6, 4, 2, 0);
        const __m256i mask = _mm256_set1_epi8(3);
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint8_t* src = c < full ? row + c * chunk_bytes : pad;
            std::uint64_t w;
            std::memcpy(&w, src, 8);
            const __m256i v = _mm256_srlv_epi64(_mm256_set1_epi64x(static_cast<long long>(w)), shifts);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * c), _mm256_and_si256(v, mask));
        }
    } else {
        // Here 16 packed bytes are copied to both 128-bit halves: the lower half takes the high
        // nibbles, which are the even coordinates, and the upper half the low nibbles, the odd
        // ones.
        const __m256i shifts = _mm256_setr_epi64x(4, 4, 0, 0);
        const __m256i mask = _mm256_set1_epi8(15);
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint8_t* src = c < full ? row + c * chunk_bytes : pad;
            const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * c), _mm256_and_si256(_mm256_srlv_epi64(b, shifts), mask));
        }
    }
}

// AVX-512 form; with `want_sum`, also returns the sum of the codes.
TQ_AVX512_VNNI std::int32_t unpack_sym_avx512(const std::uint8_t* row, std::size_t dim, unsigned bits,
                                              std::uint8_t* out, bool want_sum) {
    const std::size_t chunk_bytes = 64 * bits / 8;  // 16 or 32
    const std::size_t full = dim / 64;
    const std::size_t tail_bytes = (dim % 64) * bits / 8;
    alignas(32) std::uint8_t pad[32] = {};
    if (tail_bytes != 0) std::memcpy(pad, row + full * chunk_bytes, tail_bytes);
    const std::size_t chunks = full + (tail_bytes != 0 ? 1 : 0);
    __m512i sum = _mm512_setzero_si512();
    const __m512i zero = _mm512_setzero_si512();
    if (bits == 2) {
        // The 16 source bytes fill each 128-bit lane, so the shift counts come in pairs, one pair
        // per code position within a byte.
        const __m512i shifts = _mm512_setr_epi64(6, 6, 4, 4, 2, 2, 0, 0);
        const __m512i mask = _mm512_set1_epi8(3);
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint8_t* src = c < full ? row + c * chunk_bytes : pad;
            const __m512i b = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
            const __m512i v = _mm512_and_si512(_mm512_srlv_epi64(b, shifts), mask);
            _mm512_storeu_si512(out + 64 * c, v);
            // The sum of absolute differences from zero adds up each run of 8 bytes into a 64-bit
            // lane, so byte overflow cannot occur. Padding codes are 0 and leave the sum
            // unchanged.
            if (want_sum) sum = _mm512_add_epi64(sum, _mm512_sad_epu8(v, zero));
        }
    } else {
        const __m512i shifts = _mm512_setr_epi64(4, 4, 4, 4, 0, 0, 0, 0);
        const __m512i mask = _mm512_set1_epi8(15);
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint8_t* src = c < full ? row + c * chunk_bytes : pad;
            const __m512i b = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
            const __m512i v = _mm512_and_si512(_mm512_srlv_epi64(b, shifts), mask);
            _mm512_storeu_si512(out + 64 * c, v);
            if (want_sum) sum = _mm512_add_epi64(sum, _mm512_sad_epu8(v, zero));
        }
    }
    // Without `want_sum` the accumulator was never touched and the result is 0.
    return static_cast<std::int32_t>(_mm512_reduce_add_epi64(sum));
}

// The conversion and the multiplication by 0.25 are exact for the range given above, so the last
// product is the only step that rounds. The vector kernels multiply in the same order to reach
// identical floats.
TQ_INLINE float sym_value(std::int32_t four_s, float inv_norm_sq) {
    return (static_cast<float>(four_s) * 0.25f) * inv_norm_sq;
}

// The arguments shared by the kernels. The score of query qi for row j goes to out[qi * out_stride
// + j], so out_stride must be at least the number of rows scored. The queries are borrowed, not
// copied.
struct SymArgs {
    std::size_t dim;
    unsigned bits;
    std::int32_t l1;  // L - 1
    float inv;
    const SymQuery* queries;
    std::size_t nq;
    float* out;
    std::size_t out_stride;
};

// Scalar tier: natural order.
void sym_scalar(const SymArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
    const std::size_t dim = a.dim;
    const std::size_t bpv = dim * a.bits / 8;
    if (a.bits == 1) {
        // Rows are compared in whole 64-bit words. Dim 72 has 9 bytes per row and therefore 2
        // words, the second mostly padding.
        const std::size_t words = round_up(bpv, 8) / 8;
        std::uint8_t* buf = scratch.get<std::uint8_t>(kSlotRows, words * 8);
        for (std::size_t j = 0; j < count; ++j) {
            // The bytes after the row must be zero like the query's own padding, so that their XOR
            // adds nothing to the count.
            std::memset(buf, 0, words * 8);
            std::memcpy(buf, rows + j * bpv, bpv);
            for (std::size_t qi = 0; qi < a.nq; ++qi) {
                const std::uint8_t* qbits = a.queries[qi].kq.data();
                std::int64_t h = 0;
                for (std::size_t w = 0; w < words; ++w) {
                    std::uint64_t x, y;
                    std::memcpy(&x, buf + 8 * w, 8);
                    std::memcpy(&y, qbits + 8 * w, 8);
                    h += std::popcount(x ^ y);
                }
                // For dim 8 with 3 differing bits, 4 S is 8 - 6 = 2 and S is 0.5: five agreements
                // of +0.25 and three differences of -0.25.
                a.out[qi * a.out_stride + j] = sym_value(static_cast<std::int32_t>(dim) - 2 * static_cast<std::int32_t>(h), a.inv);
            }
        }
        return;
    }
    std::uint8_t* codes = scratch.get<std::uint8_t>(kSlotRows, dim);
    for (std::size_t j = 0; j < count; ++j) {
        unpack_row(rows + j * bpv, dim, a.bits, codes);
        for (std::size_t qi = 0; qi < a.nq; ++qi) {
            // prepare_sym_query stores the signed a_i in unsigned bytes; reading them as int8
            // restores the sign.
            const std::int8_t* ka = reinterpret_cast<const std::int8_t*>(a.queries[qi].kq.data());
            std::int32_t dot = 0;
            for (std::size_t i = 0; i < dim; ++i) dot += static_cast<std::int32_t>(ka[i]) * codes[i];
            // Example at 2 bits with query and row codes 3, 0, 1, 2: a_i is 3, -3, -1, 1, the dot
            // product is 10 and ksum is 0. That gives 4 S = 20 and S = 5, the sum of the squared
            // centred codes.
            a.out[qi * a.out_stride + j] = sym_value(2 * dot - a.l1 * a.queries[qi].ksum, a.inv);
        }
    }
}

// Folds eight lanes to four, then to two, then to one. The additions are 32-bit, so the total
// itself must fit in 32 bits despite the wider return type.
TQ_INLINE TQ_AVX2 std::int64_t hsum_epi32_avx2(__m256i v) {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(x);
}

// AVX2 tier: per row, codes unpacked once; per query a u8 x s8 dot product
// (vpmaddubsw pairs stay far below the int16 limit: 2 * 15 * 15).
TQ_AVX2 void sym_avx2(const SymArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
    const std::size_t dim = a.dim;
    const std::size_t bpv = dim * a.bits / 8;
    if (a.bits == 1) {
        // Rounded up to whole 32-byte loads. The query side can be read just as far because
        // prepare_sym_query pads its bits to a multiple of 64 bytes.
        const std::size_t padded = round_up(bpv, 32);
        std::uint8_t* buf = scratch.get<std::uint8_t>(kSlotRows, padded);
        // Bit counts of the values 0 to 15, given twice because the byte shuffle looks up within
        // each 128-bit half separately.
        const __m256i nibble_counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2,
                                                       2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
        const __m256i low = _mm256_set1_epi8(15);
        for (std::size_t j = 0; j < count; ++j) {
            std::memset(buf, 0, padded);
            std::memcpy(buf, rows + j * bpv, bpv);
            for (std::size_t qi = 0; qi < a.nq; ++qi) {
                const std::uint8_t* qbits = a.queries[qi].kq.data();
                __m256i acc = _mm256_setzero_si256();
                for (std::size_t c = 0; c < padded; c += 32) {
                    const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + c)),
                                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qbits + c)));
                    // Counts the low and the high nibble of each byte by table. The shift works on
                    // 16-bit units and drags bits over from the neighbouring byte, which the mask
                    // drops. For 0xB7 the lookups give 3 and 3, so 6.
                    const __m256i n = _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, _mm256_and_si256(x, low)),
                                                      _mm256_shuffle_epi8(nibble_counts,
                                                                          _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
                    // Byte counts of at most 8 are widened to 64-bit sums in each step, so they
                    // cannot overflow however long the row is.
                    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(n, _mm256_setzero_si256()));
                }
                __m128i h = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
                h = _mm_add_epi64(h, _mm_unpackhi_epi64(h, h));
                const std::int64_t ham = _mm_cvtsi128_si64(h);
                a.out[qi * a.out_stride + j] =
                    sym_value(static_cast<std::int32_t>(dim) - 2 * static_cast<std::int32_t>(ham), a.inv);
            }
        }
        return;
    }
    const std::size_t padded = round_up(dim, 32);
    std::uint8_t* codes = scratch.get<std::uint8_t>(kSlotRows, padded);
    const __m256i ones = _mm256_set1_epi16(1);
    for (std::size_t j = 0; j < count; ++j) {
        unpack_sym_avx2(rows + j * bpv, dim, a.bits, codes);
        for (std::size_t qi = 0; qi < a.nq; ++qi) {
            const std::uint8_t* ka = a.queries[qi].kq.data();
            __m256i acc = _mm256_setzero_si256();
            for (std::size_t c = 0; c < padded; c += 32) {
                const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + c));
                const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ka + c));
                // The operand order matters: the first argument is taken as unsigned (codes) and
                // the second as signed (a_i). The multiplication by ones then adds neighbouring
                // 16-bit sums into 32-bit lanes.
                acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(m, q), ones));
            }
            const auto dot = static_cast<std::int32_t>(hsum_epi32_avx2(acc));
            a.out[qi * a.out_stride + j] = sym_value(2 * dot - a.l1 * a.queries[qi].ksum, a.inv);
        }
    }
}

// AVX-512 VNNI, few queries: coordinates in lanes, one vpdpbusd (codes u8 x
// a_i s8) per 64 coordinates and query, a horizontal sum per row and query.
template <int G>
TQ_AVX512_VNNI void sym_vnni_coord(const SymArgs& a, const std::size_t q0, const std::uint8_t* codes,
                                   std::size_t tr, std::size_t padded, std::size_t r0) {
    // G is a compile-time count of queries scored together, so each 64-byte piece of a row is
    // loaded once for G dot products.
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
            // Each 32-bit lane gains four products of an unsigned code and a signed a_i. Both
            // sides are in the 64-coordinate chunk order, so the bytes pair up without being
            // rearranged.
            for (int g = 0; g < G; ++g) acc[g] = _mm512_dpbusd_epi32(acc[g], m, _mm512_loadu_si512(ka[g] + c));
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const std::int32_t dot = _mm512_reduce_add_epi32(acc[g]);
            const std::size_t qi = q0 + static_cast<std::size_t>(g);
            // `r` counts within the unpacked tile, so r0 is added to reach the row's place in the
            // output.
            a.out[qi * a.out_stride + r0 + r] = sym_value(2 * dot - a.l1 * a.queries[qi].ksum, a.inv);
        }
    }
}

// acc += vpdpbusd(u8, broadcast of the four signed bytes at p). Written out
// because GCC 12 surrounds the intrinsic with accumulator copies in this loop.
TQ_INLINE TQ_AVX512_VNNI __m512i dpbusd_broadcast(__m512i acc, __m512i u8, const std::uint8_t* p) {
    using word = std::int32_t __attribute__((may_alias));
    // AT&T operand order puts the destination last. The memory operand covers just the four bytes
    // at p, which the instruction repeats across its 16 lanes, and the may_alias type permits
    // reading code bytes as a 32-bit word.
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
TQ_AVX512_VNNI void sym_vnni_qlanes_rows(const std::uint8_t* codes, std::size_t padded, const std::int32_t* sum_m,
                                         const std::uint8_t* qv, __m512i qconst, std::int32_t l1, float inv,
                                         float* stage) {
    __m512i acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
    for (std::size_t g = 0; g < padded / 4; ++g) {
        // An aligned load, so qv must start on a 64-byte boundary.
        const __m512i q = _mm512_load_si512(qv + 64 * g);
#pragma GCC unroll 8
        // The roles are swapped compared with sym_vnni_coord: the query codes are the unsigned
        // operand and the row codes the signed one. Row codes are at most 15 and so fit a signed
        // byte.
        for (int r = 0; r < R; ++r) acc[r] = dpbusd_broadcast(acc[r], q, codes + static_cast<std::size_t>(r) * padded + 4 * g);
    }
    const __m512 quarter = _mm512_set1_ps(0.25f);
    const __m512 vinv = _mm512_set1_ps(inv);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        // qconst already holds 2 (L - 1) sum_q - dim (L - 1)^2 for each query. With query and row
        // codes 3, 0, 1, 2 at 2 bits, dot is 14, qconst is 0 and sum_m is 6: 56 - 0 - 36 = 20, the
        // same 4 S that the a_i form gives.
        const __m512i four_s = _mm512_sub_epi32(_mm512_sub_epi32(_mm512_slli_epi32(acc[r], 2), qconst),
                                                _mm512_set1_epi32(2 * l1 * sum_m[r]));
        _mm512_store_ps(stage + 16 * r, _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(four_s), quarter), vinv));
    }
}

// Arranges the queries first, then goes through the rows in tiles. Each tile is unpacked once, and
// those codes serve both the 16-lane blocks and the remaining queries.
TQ_AVX512_VNNI void sym_vnni(const SymArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
    const std::size_t dim = a.dim;
    const std::size_t bpv = dim * a.bits / 8;
    const std::size_t padded = round_up(dim, 64);
    // Queries in blocks of 16 while at least 8 remain; the rest by coordinates.
    std::size_t lane_queries = 0;
    while (a.nq - lane_queries >= 8) lane_queries += std::min<std::size_t>(16, a.nq - lane_queries);
    // Only the last block can be partly filled. With 27 queries the loop takes 16 and then 11,
    // giving 2 blocks; with 20 it stops at 16 and leaves 4 for the coordinate kernel.
    const std::size_t blocks = (lane_queries + 15) / 16;

    std::uint8_t* qv = scratch.get<std::uint8_t>(kSlotQueryLanes, blocks * padded * 16);
    std::int32_t* qconst = scratch.get<std::int32_t>(kSlotQueryConsts, blocks * 16);
    // Block b: for each group of four unpacked positions, 64 bytes holding
    // query l's four codes qb = (a + L - 1) / 2 (0 in the padding, where
    // a = 0) in lane l. Built 64 positions at a time by a 16 x 16 transpose
    // of 32-bit groups.
    const __m512i l1v = _mm512_set1_epi8(static_cast<char>(a.l1));
    // The halving shifts 16-bit units, so the low bit of an upper byte would land in bit 7 of the
    // byte below. That happens in the padding, where a + L - 1 is the odd number L - 1.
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
                    // L - 1 is odd, so a real a_i is odd and cannot be zero. A zero byte therefore
                    // marks padding, and its code is cleared.
                    q = _mm512_maskz_mov_epi8(_mm512_test_epi8_mask(ai, ai), half);
                }
                in[l] = _mm512_castsi512_ps(q);
            }
            simd::transpose16(in, out);
#pragma GCC unroll 16
            // Vector g holds group g of all 16 queries. With c = 64 and g = 2 it goes to byte 72 *
            // 16 = 1152, which is 64 * 18, where the row kernel looks for positions 72 to 75.
            for (int g = 0; g < 16; ++g) _mm512_store_ps(reinterpret_cast<float*>(blk + (c + 4 * static_cast<std::size_t>(g)) * 16), out[g]);
        }
        for (std::size_t l = 0; l < 16; ++l) {
            const std::size_t qi = 16 * b + l;
            if (qi >= lane_queries) {
                // Lanes without a query hold zero codes and are still computed; nqb tells the
                // final store how many lanes count.
                qconst[16 * b + l] = 0;
                continue;
            }
            // Since a_i = 2 qb_i - (L - 1), ksum + dim (L - 1) is twice the code sum and the
            // division is exact.
            const std::int32_t sum_q = (a.queries[qi].ksum + static_cast<std::int32_t>(dim) * a.l1) / 2;
            qconst[16 * b + l] = 2 * a.l1 * sum_q - static_cast<std::int32_t>(dim) * a.l1 * a.l1;
        }
    }

    constexpr std::size_t kRowBlock = 8;
    // As many rows as fit in 32768 bytes of unpacked codes, rounded down to a multiple of 16 but
    // at least 16. A padded width of 1024 gives 32 rows; 4096 would give 8, which rounds to 0 and
    // is raised to 16.
    const std::size_t tile = std::max<std::size_t>(16, 32768 / padded / 16 * 16);
    alignas(64) float stage[256];
    std::uint8_t* codes = scratch.get<std::uint8_t>(kSlotRows, tile * padded);
    std::int32_t* sum_m = scratch.get<std::int32_t>(kSlotRowSums, tile);
    for (std::size_t r0 = 0; r0 < count; r0 += tile) {
        const std::size_t tr = std::min(tile, count - r0);
        // Requests the packed rows of the next tile while this one is being worked on; the last
        // tile has no successor.
        if (r0 + tr < count) simd::prefetch_range(rows + (r0 + tr) * bpv, std::min(tile, count - r0 - tr) * bpv);
        // Row sums are requested only when there are query blocks, because the coordinate kernel
        // corrects with the query's ksum and needs no row sum.
        for (std::size_t r = 0; r < tr; ++r)
            sum_m[r] = unpack_sym_avx512(rows + (r0 + r) * bpv, dim, a.bits, codes + r * padded, blocks != 0);
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::uint8_t* blk = qv + b * padded * 16;
            const __m512i qc = _mm512_loadu_si512(qconst + 16 * b);
            const std::size_t nqb = std::min<std::size_t>(16, lane_queries - 16 * b);
            float* o = a.out + 16 * b * a.out_stride + r0;
            // Rows go in groups of up to 16 because `stage` holds 16 rows of 16 lanes, which the
            // store turns from row order into the output's query order.
            for (std::size_t r16 = 0; r16 < tr; r16 += 16) {
                const std::size_t n16 = std::min<std::size_t>(16, tr - r16);
                std::size_t r = 0;
                // Eight rows share each load of a query group; leftovers run singly. A group of 11
                // rows makes one call for 8 and three for 1, each writing its own stage rows.
                for (; r + kRowBlock <= n16; r += kRowBlock)
                    sym_vnni_qlanes_rows<kRowBlock>(codes + (r16 + r) * padded, padded, sum_m + r16 + r, blk, qc,
                                                    a.l1, a.inv, stage + 16 * r);
                for (; r < n16; ++r)
                    sym_vnni_qlanes_rows<1>(codes + (r16 + r) * padded, padded, sum_m + r16 + r, blk, qc, a.l1, a.inv,
                                            stage + 16 * r);
                simd::store_transposed16(stage, n16, nqb, o + r16, a.out_stride);
            }
        }
        // At most 7 queries are left here, taken up to four at a time: 7 become 4 and 3. The
        // switch turns the count into the template argument.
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

// Width 1 on AVX-512 VPOPCNTDQ: blocks of 8 queries in the qword lanes; each
// row qword is broadcast, XORed with the 8 queries' qwords and counted.
// Scores of the R rows go to stage[r * 16 + j] (j < 8).
template <int R>
TQ_AVX512_POPCNT void sym_popcnt_rows(const std::uint8_t* rows, std::size_t bpv, const std::uint64_t* qv,
                                      std::int32_t dim, float inv, float* stage) {
    const std::size_t full = bpv / 8;
    const std::size_t tail = bpv % 8;
    __m512i acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
    for (std::size_t w = 0; w < full; ++w) {
        const __m512i q = _mm512_loadu_si512(qv + 8 * w);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            std::uint64_t x;
            std::memcpy(&x, rows + static_cast<std::size_t>(r) * bpv + 8 * w, 8);
            acc[r] = _mm512_add_epi64(acc[r], _mm512_popcnt_epi64(_mm512_xor_si512(q, _mm512_set1_epi64(static_cast<long long>(x)))));
        }
    }
    if (tail != 0) {
        const __m512i q = _mm512_loadu_si512(qv + 8 * full);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            // Only the row's own `tail` bytes are copied. The rest of the word stays zero and
            // matches the query's zero padding, so it adds no differing bits.
            std::uint64_t x = 0;
            std::memcpy(&x, rows + static_cast<std::size_t>(r) * bpv + 8 * full, tail);
            acc[r] = _mm512_add_epi64(acc[r], _mm512_popcnt_epi64(_mm512_xor_si512(q, _mm512_set1_epi64(static_cast<long long>(x)))));
        }
    }
    // 4 S = dim - 2 * popcount, exact in the int64 -> float conversion.
    const __m512i vdim = _mm512_set1_epi64(dim);
    const __m256 quarter = _mm256_set1_ps(0.25f);
    const __m256 vinv = _mm256_set1_ps(inv);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        const __m256 four_s = _mm512_cvtepi64_ps(_mm512_sub_epi64(vdim, _mm512_slli_epi64(acc[r], 1)));
        // Writes 8 floats at the start of a 16-float stage row, keeping the row spacing that
        // store_transposed16 is used with elsewhere.
        _mm256_store_ps(stage + 16 * r, _mm256_mul_ps(_mm256_mul_ps(four_s, quarter), vinv));
    }
}

TQ_AVX512_POPCNT void sym_popcnt(const SymArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
    const std::size_t bpv = a.dim / 8;
    const std::size_t words = round_up(bpv, 8) / 8;
    const std::size_t blocks = (a.nq + 7) / 8;
    // Word w of query l in a block sits at index 8 * w + l, so one 64-byte load yields the same
    // word of 8 queries.
    std::uint64_t* qv = scratch.get<std::uint64_t>(kSlotQueryLanes, blocks * words * 8);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint64_t* blk = qv + b * words * 8;
        for (std::size_t l = 0; l < 8; ++l) {
            const std::size_t qi = 8 * b + l;
            for (std::size_t w = 0; w < words; ++w) {
                std::uint64_t x = 0;
                // Reading a full word is within bounds even for a partial last one, since the
                // query bits are padded to 64-byte multiples. Lanes past the last query stay zero.
                if (qi < a.nq) std::memcpy(&x, a.queries[qi].kq.data() + 8 * w, 8);
                blk[8 * w + l] = x;
            }
        }
    }
    constexpr std::size_t kRowBlock = 8;
    const auto dim = static_cast<std::int32_t>(a.dim);
    alignas(64) float stage[256];
    // The rows are scanned in packed form, so there is no unpacked tile to reuse and each query
    // block runs over all rows in turn.
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint64_t* blk = qv + b * words * 8;
        // With 20 queries the three blocks have 8, 8 and 4 live lanes.
        const std::size_t nqb = std::min<std::size_t>(8, a.nq - 8 * b);
        float* o = a.out + 8 * b * a.out_stride;
        for (std::size_t r16 = 0; r16 < count; r16 += 16) {
            const std::size_t n16 = std::min<std::size_t>(16, count - r16);
            const std::uint8_t* src = rows + r16 * bpv;
            std::size_t r = 0;
            for (; r + kRowBlock <= n16; r += kRowBlock)
                sym_popcnt_rows<kRowBlock>(src + r * bpv, bpv, blk, dim, a.inv, stage + 16 * r);
            for (; r < n16; ++r) sym_popcnt_rows<1>(src + r * bpv, bpv, blk, dim, a.inv, stage + 16 * r);
            simd::store_transposed16(stage, n16, nqb, o + r16, a.out_stride);
        }
    }
}

}  // namespace

// Asks sym_tier just as sym_scores does, so the name matches the kernel that runs for the same
// plan.
const char* sym_kernel_name(const SymPlan& plan) {
    switch (sym_tier(plan.bits, plan.features)) {
        case SymTier::kAvx512Vnni: return "avx512vnni";
        case SymTier::kAvx512Popcnt: return "avx512vpopcntdq";
        case SymTier::kAvx2: return "avx2";
        case SymTier::kScalar: return "scalar";
        case SymTier::kLut: break;
    }
    return "lut";
}

// Validates the codes, then fills the LUT and, for widths 1, 2 and 4, the integer form laid out
// for the plan's tier. The query must later be scored with a plan whose tier uses the same chunk.
void prepare_sym_query(const SymPlan& plan, const std::uint8_t* qb, SymQuery& q) {
    const std::size_t dim = plan.dim;
    const unsigned bits = plan.bits;
    TARNEL_ASSERT(is_code_width(bits), "bits must be 1,2,4,8");
    const std::size_t levels = std::size_t{1} << bits;
    for (std::size_t i = 0; i < dim; ++i) {
        TARNEL_ASSERT(qb[i] < levels, cat("bucket code ", unsigned{qb[i]}, " out of range: every code must be < 1 << bits (",
                                          levels, ")"));
    }
    const float c = code_centre(bits);
    q.qb.assign(qb, qb + dim);
    // One row of `levels` products per coordinate. It is built at every width because sym_scores
    // checks its size and sym_score_reference reads it. At width 8 it takes 256 floats, 1 KiB, per
    // coordinate.
    q.lut.resize(dim * levels);
    for (std::size_t i = 0; i < dim; ++i) {
        const float qc = static_cast<float>(qb[i]) - c;
        for (std::size_t m = 0; m < levels; ++m) q.lut[i * levels + m] = (static_cast<float>(m) - c) * qc;
    }
    const SymTier tier = sym_tier(bits, plan.features);
    q.kchunk = sym_chunk(tier);
    q.ksum = 0;
    if (bits == 1) {
        // Zero padding to 64 bytes lets the 8-byte and 32-byte loads of the kernels run past the
        // last real byte without leaving the buffer.
        q.kq.assign(round_up(dim / 8, 64), 0);
        pack_row(qb, dim - dim % 8, 1, q.kq.data());
    } else if (bits == 2 || bits == 4) {
        const auto l1 = static_cast<std::int32_t>(levels - 1);
        const std::size_t padded = round_up(dim, 64);
        q.kq.assign(padded, 0);
        for (std::size_t u = 0; u < padded; ++u) {
            const std::size_t i = sym_coord(u, bits, q.kchunk);
            // The loop must go on rather than stop, because real coordinates can follow padding in
            // the chunk order. At 2 bits, chunk 32 and dim 4, position 1 maps to coordinate 4 and
            // is skipped, while position 8 holds coordinate 1.
            if (i >= dim) continue;
            const std::int32_t ai = 2 * static_cast<std::int32_t>(qb[i]) - l1;
            // The values run from -15 to 15 at most and fit a signed byte; the cast to unsigned
            // merely stores the bit pattern.
            q.kq[u] = static_cast<std::uint8_t>(static_cast<std::int8_t>(ai));
            q.ksum += ai;
        }
    } else {
        // Width 8 is scored from the LUT, so integer data left from an earlier use of `q` is
        // dropped.
        q.kq.clear();
    }
}

// Checks the queries against the plan, then hands the rows to the tier's kernel. The checks run
// even when there are no rows to score.
void sym_scores(const SymPlan& plan, const std::uint8_t* rows, std::size_t count, const SymQuery* queries,
                std::size_t nq, float* out, std::size_t out_stride, Scratch& scratch) {
    const SymTier tier = sym_tier(plan.bits, plan.features);
    // The guard keeps the shift defined if the plan holds a width far above 8.
    const std::size_t levels = plan.bits <= 8 ? std::size_t{1} << plan.bits : 0;
    for (std::size_t i = 0; i < nq; ++i) {
        TARNEL_ASSERT_EQ(queries[i].qb.size(), plan.dim);
        TARNEL_ASSERT_EQ(queries[i].lut.size(), plan.dim * levels);
        // A query stored for chunk 32 would pair wrong coordinates in a 64-coordinate scan. The
        // LUT tier is exempt because it does not read the integer form.
        if (tier != SymTier::kLut) TARNEL_ASSERT_EQ(queries[i].kchunk, sym_chunk(tier));
    }
    if (count == 0 || nq == 0) return;
    if (tier == SymTier::kLut) {
        TARNEL_ASSERT(plan.bits == 8, kUnreachableWidth);
        // lut_scores takes one table pointer per query, so they are gathered in scratch memory
        // first.
        const float** luts = scratch.get<const float*>(kSlotQueryPtrs, nq);
        for (std::size_t i = 0; i < nq; ++i) luts[i] = queries[i].lut.data();
        lut_scores(rows, count, plan.dim, 8, luts, nq, plan.inv_norm_sq, out, out_stride, scratch);
        return;
    }
    const SymArgs args{plan.dim, plan.bits, static_cast<std::int32_t>(levels - 1), plan.inv_norm_sq, queries, nq,
                       out, out_stride};
    switch (tier) {
        case SymTier::kAvx512Vnni: sym_vnni(args, rows, count, scratch); break;
        case SymTier::kAvx512Popcnt: sym_popcnt(args, rows, count, scratch); break;
        case SymTier::kAvx2: sym_avx2(args, rows, count, scratch); break;
        // This is the scalar tier; the LUT tier has already returned above.
        default: sym_scalar(args, rows, count, scratch); break;
    }
}

// Scores one row by adding LUT entries in coordinate order, with no tier involved. At widths 1, 2
// and 4 this sum is exact, so the integer kernels should give the same float. At width 8 the
// additions can round, which makes the order part of the result.
float sym_score_reference(const SymPlan& plan, const std::uint8_t* row, const SymQuery& q) {
    const unsigned bits = plan.bits;
    TARNEL_ASSERT(is_code_width(bits), kUnreachableWidth);
    TARNEL_ASSERT_EQ(q.lut.size(), plan.dim << bits);
    float s = 0.0f;
    for (std::size_t i = 0; i < plan.dim; ++i) s += q.lut[(i << bits) + code_at(row, i, bits)];
    return s * plan.inv_norm_sq;
}

}  // namespace tarnel
