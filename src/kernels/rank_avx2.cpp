// The AVX2 tier of the rank-scan kernels.
#include <algorithm>
#include <cstring>

#include "kernels/rank.hpp"
#include "kernels/simd.hpp"

namespace tarnel::rank_detail {

namespace {

// ---------------------------------------------------------------------------
// AVX2 tier. Packed groups are 16 rows: for symmetric pair p the 32-bit words
// (two ranks each) of rows 0..15 at [p * 16]; for asymmetric coordinate i the
// ranks as floats at [i * 16].

// Loads 16 ranks from coordinate 2 * b of 8 rows starting at `base` (row
// r0), the top bits flipped when asked. Full blocks of 8 rows take plain
// loads; the end of a row is copied into a zeroed buffer first, and rows past
// the tile are zero.
template <bool Full, bool Flip>
TARNEL_AVX2 TARNEL_INLINE void load8(const std::uint16_t* base, std::size_t d, std::size_t valid, std::size_t e,
                                     __m256i r[8]) {
    // XOR with 0x8000 turns an unsigned rank into a signed 16-bit value offset by 32768: 0 becomes
    // -32768 and 65535 becomes 32767. That is the range the signed multiply in sym_kernel_avx2
    // works on.
    const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) {
        __m256i v;
        if constexpr (Full) {
            v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i * d));
        } else if (i < valid) {
            // Copying only e ranks keeps the 32-byte load from running past the end of the row,
            // which for the tile's last row could be the end of the array. With e = 5, lanes 5 to
            // 15 stay 0.
            alignas(32) std::uint16_t tmp[16] = {};
            std::memcpy(tmp, base + i * d, e * sizeof *base);
            v = _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp));
        } else {
            v = _mm256_setzero_si256();
        }
        // The flip comes after the padding, so with Flip set the missing ranks and rows hold
        // 0x8000, not 0. An absent coordinate then drops out of a dot product only if the query's
        // half of that pair is 0.
        r[i] = Flip ? _mm256_xor_si256(v, flip) : v;
    }
}

// Walks a tile in groups of 16 rows, halves of 8, blocks of 8 pairs, and
// hands each transposed block (r[j] = pair b + j of the 8 rows) to `store`.
template <bool Flip, class Store>
TARNEL_AVX2 TARNEL_INLINE void pack_tile_avx2(const std::uint16_t* rows, std::size_t nrows, std::size_t d,
                                              const Store& store) {
    // An odd d rounds up, the last pair holding one real rank and one padded one. d = 21 gives P =
    // 11: a block of 8 pairs at b = 0, then one of 3 pairs at b = 8 with e = 5.
    const std::size_t P = (d + 1) / 2;
    for (std::size_t g = 0; g * 16 < nrows; ++g) {
        for (std::size_t h = 0; h < 2; ++h) {
            const std::size_t r0 = g * 16 + h * 8;
            // The test against nrows comes first because nrows - r0 would wrap in size_t. With 20
            // rows, the second group gets valid = 4 for its first half and 0 for its second, which
            // is still packed, as zero rows.
            const std::size_t valid = r0 < nrows ? std::min<std::size_t>(8, nrows - r0) : 0;
            const std::uint16_t* base = rows + r0 * d;
            // Linear prefetch of the next 8 rows, as in pack_tile_avx512.
            const char* ahead = reinterpret_cast<const char*>(base + 8 * d);
            for (std::size_t b = 0; b < P; b += 8) {
                // Eight rows hold 16 * d bytes, or 32 bytes per pair, so a block of 8 pairs owes
                // 256 bytes, four cache lines. A prefetch is only a hint and does not fault, so
                // the address may run past the last row.
                for (std::size_t line = 0; line < 256; line += 64) _mm_prefetch(ahead + b * 32 + line, _MM_HINT_T0);
                __m256i r[8];
                const std::size_t e = std::min<std::size_t>(16, d - 2 * b);
                if (valid == 8 && e == 16) load8<true, Flip>(base + 2 * b, d, 8, 16, r);
                else load8<false, Flip>(base + 2 * b, d, valid, e, r);
                simd::transpose8x8_epi32(r);
                store(g, h, b, std::min<std::size_t>(8, P - b), r);
            }
        }
    }
}

// Writes transposed words unchanged, so both ranks of a pair stay together for the pairwise
// multiply-add. The stores are aligned: `out` must be 32-byte aligned, and each offset is a
// multiple of 8 words, which keeps it so.
struct SymStoreAvx2 {
    std::int32_t* out;
    std::size_t pairs;
    TARNEL_AVX2 TARNEL_INLINE void operator()(std::size_t g, std::size_t h, std::size_t b, std::size_t np,
                                              const __m256i* r) const {
        // With pairs = 11, g = 1, h = 1 and b = 8 this is word (11 + 8) * 16 + 8 = 312. The j < np
        // test below matters because a pair past the last one would land in the next group, or
        // past the buffer in the last group.
        std::int32_t* dst = out + (g * pairs + b) * 16 + h * 8;
#pragma GCC unroll 8
        for (std::size_t j = 0; j < 8; ++j)
            if (j < np) _mm256_store_si256(reinterpret_cast<__m256i*>(dst + j * 16), r[j]);
    }
};

// Splits each word into two float columns: the low half is the even coordinate, the high half the
// odd one. The mask and the logical shift keep ranks unsigned, and values up to 65535 are exact in
// a float.
struct AsymStoreAvx2 {
    float* out;
    std::size_t coords;
    TARNEL_AVX2 TARNEL_INLINE void operator()(std::size_t g, std::size_t h, std::size_t b, std::size_t np,
                                              const __m256i* r) const {
        const __m256i low = _mm256_set1_epi32(0xFFFF);
        float* dst = out + (g * coords + 2 * b) * 16 + h * 8;
#pragma GCC unroll 8
        for (std::size_t j = 0; j < 8; ++j) {
            if (j >= np) break;
            _mm256_store_ps(dst + (2 * j) * 16, _mm256_cvtepi32_ps(_mm256_and_si256(r[j], low)));
            _mm256_store_ps(dst + (2 * j + 1) * 16, _mm256_cvtepi32_ps(_mm256_srli_epi32(r[j], 16)));
        }
    }
};

// job.pairs must equal (job.dim + 1) / 2: the walker counts pairs from dim, while the store and
// the kernels space the groups by job.pairs. Passing the flip as a template argument settles it
// once per tile instead of once per load.
TARNEL_AVX2 void sym_pack_avx2(const SymJob& job, const std::uint16_t* rows, std::size_t nrows, void* out) {
    const SymStoreAvx2 store{static_cast<std::int32_t*>(out), job.pairs};
    if (job.row_flip) pack_tile_avx2<true>(rows, nrows, job.dim, store);
    else pack_tile_avx2<false>(rows, nrows, job.dim, store);
}

TARNEL_AVX2 void asym_pack_avx2(const AsymJob& job, const std::uint16_t* rows, std::size_t nrows, void* out) {
    pack_tile_avx2<false>(rows, nrows, job.dim, AsymStoreAvx2{static_cast<float*>(out), 2 * ((job.dim + 1) / 2)});
}

// Micro-kernels: MR queries of a panel ([k][mr_max], one broadcast each)
// against NG consecutive packed groups (gstride apart), raw sums to
// out[m * NG * G + r] for the NG * G rows (G rows per group). Kept free of
// branches and of the epilogue so the accumulators stay in registers. A
// small MR takes several groups at once: enough independent accumulator
// chains to hide the multiply-add latency. Each lane still sums its own row
// over the coordinates in order, so NG never changes a result.
constexpr std::size_t kMrSymAvx2 = 4;
// Six queries by two row vectors need 12 accumulators; with two row registers and one broadcast
// that makes 15 of the 16 YMM registers.
constexpr std::size_t kMrAsymAvx2 = 6;

// A call keeps mr * groups * 2 accumulators: 6 for one query over three groups, 8 for two queries
// over two. Changing a value here also means changing the kernel tables and checking the size of
// `acc` in the scorers.
constexpr std::size_t groups_per_call_avx2(std::size_t mr) { return mr == 1 ? 3 : mr == 2 ? 2 : 1; }

// Sums pairs [pb, pe) only and starts from zero, so a caller that splits the range must add the
// parts itself. The sums are 32-bit and wrap, so the caller must choose a range that fits. The
// panel advances by kMrSymAvx2 words per pair even when MR is smaller.
template <int MR, int NG>
TARNEL_AVX2 __attribute__((noinline)) void sym_kernel_avx2(const std::int32_t* grp, std::size_t gstride,
                                                            const std::int32_t* panel, std::size_t pb,
                                                            std::size_t pe, std::int32_t* out) {
    __m256i acc[MR * NG * 2];
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) acc[i] = _mm256_setzero_si256();
    const std::int32_t* qp = panel + pb * kMrSymAvx2;
    for (std::size_t p = pb; p < pe; ++p, qp += kMrSymAvx2) {
        __m256i r[NG * 2];
#pragma GCC unroll 8
        for (int j = 0; j < NG * 2; ++j)
            r[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(grp + (j / 2) * gstride + p * 16 + (j % 2) * 8));
#pragma GCC unroll 16
        for (int m = 0; m < MR; ++m) {
            const __m256i b = _mm256_set1_epi32(qp[m]);
#pragma GCC unroll 8
            for (int j = 0; j < NG * 2; ++j)
                acc[m * NG * 2 + j] = _mm256_add_epi32(acc[m * NG * 2 + j], _mm256_madd_epi16(r[j], b));
        }
    }
#pragma GCC unroll 32
    // Query m starts at vector m * NG * 2. For MR = 2 and NG = 2, query 1 starts at out[32], which
    // matches the scorer's m * cols with cols = 32.
    for (int i = 0; i < MR * NG * 2; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(out + i * 8), acc[i]);
}

// Loops over the d real coordinates, not the rounded-up count used for gstride, so the padded
// column of an odd d is never read and the panel needs no entry for it.
template <int MR, int NG>
TARNEL_AVX2 __attribute__((noinline)) void asym_kernel_avx2(const float* grp, std::size_t gstride,
                                                             const float* panel, std::size_t d, float* out) {
    __m256 acc[MR * NG * 2];
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) acc[i] = _mm256_setzero_ps();
    const float* qp = panel;
    for (std::size_t i = 0; i < d; ++i, qp += kMrAsymAvx2) {
        __m256 r[NG * 2];
#pragma GCC unroll 8
        for (int j = 0; j < NG * 2; ++j) r[j] = _mm256_load_ps(grp + (j / 2) * gstride + i * 16 + (j % 2) * 8);
#pragma GCC unroll 16
        for (int m = 0; m < MR; ++m) {
            const __m256 b = _mm256_set1_ps(qp[m]);
#pragma GCC unroll 8
            for (int j = 0; j < NG * 2; ++j) acc[m * NG * 2 + j] = _mm256_fmadd_ps(r[j], b, acc[m * NG * 2 + j]);
        }
    }
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) _mm256_store_ps(out + i * 8, acc[i]);
}

using SymKernelAvx2 = void (*)(const std::int32_t*, std::size_t, const std::int32_t*, std::size_t, std::size_t,
                               std::int32_t*);
using AsymKernelAvx2 = void (*)(const float*, std::size_t, const float*, std::size_t, float*);

// [mr] -> the kernel taking groups_per_call_avx2(mr) groups, and the
// one-group kernel for the tile's last groups.
constexpr SymKernelAvx2 kSymAvx2[] = {nullptr, sym_kernel_avx2<1, 3>, sym_kernel_avx2<2, 2>, sym_kernel_avx2<3, 1>,
                                      sym_kernel_avx2<4, 1>};
constexpr SymKernelAvx2 kSymAvx2One[] = {nullptr, sym_kernel_avx2<1, 1>, sym_kernel_avx2<2, 1>,
                                         sym_kernel_avx2<3, 1>, sym_kernel_avx2<4, 1>};
constexpr AsymKernelAvx2 kAsymAvx2[] = {nullptr,
                                        asym_kernel_avx2<1, 3>,
                                        asym_kernel_avx2<2, 2>,
                                        asym_kernel_avx2<3, 1>,
                                        asym_kernel_avx2<4, 1>,
                                        asym_kernel_avx2<5, 1>,
                                        asym_kernel_avx2<6, 1>};
// Stops at two queries because this table is used only when `take` differs from `ng`. From mr = 3
// on, ng is 1 and `take` always equals it.
constexpr AsymKernelAvx2 kAsymAvx2One[] = {nullptr, asym_kernel_avx2<1, 1>, asym_kernel_avx2<2, 1>};

// Scores are written for whole groups, so each row of `out` needs room for nrows rounded up to a
// multiple of 16: 40 rows write 48 floats per query. The entries past nrows come from padded rows
// and carry no result.
TARNEL_AVX2 void sym_score_avx2(const SymJob& job, const void* packed, const std::uint16_t*, std::size_t nrows,
                                const void* panel, std::size_t q0, std::size_t nqb, float* out, std::size_t ld) {
    const std::size_t P = job.pairs, groups = (nrows + 15) / 16, gstride = P * 16;
    const auto* pk = static_cast<const std::int32_t*>(packed);
    const __m256 quarter = _mm256_set1_ps(0.25f), scale = _mm256_set1_ps(job.inv_rho_sq);
    alignas(32) std::int32_t acc[kMrSymAvx2 * 16 * 2];
    alignas(32) std::int64_t wide[kMrSymAvx2 * 16 * 2];
    for (std::size_t m0 = 0; m0 < nqb; m0 += kMrSymAvx2) {
        const std::size_t mr = std::min(kMrSymAvx2, nqb - m0), ng = groups_per_call_avx2(mr);
        const std::int32_t* block = static_cast<const std::int32_t*>(panel) + m0 * P;
        for (std::size_t g = 0; g < groups;) {
            // Takes ng groups while that many remain, then single groups. Five groups go as 3, 1,
            // 1 for one query and as 2, 2, 1 for two.
            const std::size_t take = groups - g >= ng ? ng : 1, cols = take * 16;
            const SymKernelAvx2 kernel = take == ng ? kSymAvx2[mr] : kSymAvx2One[mr];
            const std::int32_t* grp = pk + g * gstride;
            float* o = out + m0 * ld + g * 16;
            if (job.narrow) {
                kernel(grp, gstride, block, 0, P, acc);
                for (std::size_t m = 0; m < mr; ++m)
                    for (std::size_t j = 0; j < cols; j += 8) {
                        const __m256i t = _mm256_load_si256(reinterpret_cast<const __m256i*>(acc + m * cols + j));
                        // The shift doubles the sum in 32 bits, so job.narrow may be set only when
                        // twice the full sum over P pairs fits. A sum of 1000 becomes 2000, then
                        // 500 after the quarter, then is scaled by inv_rho_sq.
                        const __m256 sc = _mm256_cvtepi32_ps(_mm256_slli_epi32(t, 1));
                        _mm256_storeu_ps(o + m * ld + j, _mm256_mul_ps(_mm256_mul_ps(sc, quarter), scale));
                    }
            } else {
                std::fill(wide, wide + mr * cols, std::int64_t{0});
                // Each chunk's 32-bit sums are widened to 64 bits before the next chunk starts, so
                // only one chunk has to fit in 32 bits. With P = 100 and chunk_pairs = 64 the
                // ranges are [0, 64) and [64, 100). A chunk_pairs of 0 would never advance.
                for (std::size_t pb = 0; pb < P; pb += job.chunk_pairs) {
                    kernel(grp, gstride, block, pb, std::min(P, pb + job.chunk_pairs), acc);
                    for (std::size_t j = 0; j < mr * cols; j += 8) {
                        const __m256i t = _mm256_load_si256(reinterpret_cast<const __m256i*>(acc + j));
                        auto* w = reinterpret_cast<__m256i*>(wide + j);
                        w[0] = _mm256_add_epi64(w[0], _mm256_cvtepi32_epi64(_mm256_castsi256_si128(t)));
                        w[1] = _mm256_add_epi64(w[1], _mm256_cvtepi32_epi64(_mm256_extracti128_si256(t, 1)));
                    }
                }
                for (std::size_t m = 0; m < mr; ++m) finish_wide(job, wide + m * cols, cols, q0 + m0 + m, o + m * ld);
            }
            g += take;
        }
    }
}

TARNEL_AVX2 void asym_score_avx2(const AsymJob& job, const void* packed, const std::uint16_t*, std::size_t nrows,
                                 const void* panel, std::size_t q0, std::size_t nqb, float* out, std::size_t ld) {
    // The stride counts the padded column that AsymStoreAvx2 lays out: d = 5 gives 6 columns of 16
    // floats, 96 per group. Using d itself would misplace each group after the first.
    const std::size_t d = job.dim, groups = (nrows + 15) / 16, gstride = 2 * ((d + 1) / 2) * 16;
    const auto* pk = static_cast<const float*>(packed);
    const __m256 inv_rho = _mm256_set1_ps(job.inv_rho);
    alignas(32) float acc[kMrAsymAvx2 * 16 * 2];
    for (std::size_t m0 = 0; m0 < nqb; m0 += kMrAsymAvx2) {
        const std::size_t mr = std::min(kMrAsymAvx2, nqb - m0), ng = groups_per_call_avx2(mr);
        const float* block = static_cast<const float*>(panel) + m0 * d;
        for (std::size_t g = 0; g < groups;) {
            const std::size_t take = groups - g >= ng ? ng : 1, cols = take * 16;
            const AsymKernelAvx2 kernel = take == ng ? kAsymAvx2[mr] : kAsymAvx2One[mr];
            kernel(pk + g * gstride, gstride, block, d, acc);
            for (std::size_t m = 0; m < mr; ++m) {
                const __m256 mf = _mm256_set1_ps(job.mean_f[q0 + m0 + m]);
                for (std::size_t j = 0; j < cols; j += 8)
                    _mm256_storeu_ps(out + (m0 + m) * ld + g * 16 + j,
                                     _mm256_mul_ps(_mm256_sub_ps(_mm256_load_ps(acc + m * cols + j), mf), inv_rho));
            }
            g += take;
        }
    }
}

// Asymmetric search for a few queries (up to kFewQueries): the tile keeps the
// symmetric layout (two ranks per word) and each pair becomes floats where it
// is used, which saves the float tile's conversion pass and its doubled
// bytes. The multiply-adds are the same, in the same order, as asym_kernel_*.

template <int MR, int NG>
TARNEL_AVX2 __attribute__((noinline)) void asym_pairs_kernel_avx2(const std::int32_t* grp, std::size_t gstride,
                                                                   const float* panel, std::size_t d, float* out) {
    __m256 acc[MR * NG * 2];
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) acc[i] = _mm256_setzero_ps();
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    const std::size_t pairs = (d + 1) / 2;
    const float* qp = panel;
    for (std::size_t p = 0; p < pairs; ++p, qp += 2 * kMrAsymAvx2) {
        // For an odd d the last pair has no second coordinate, and the panel holds no value for
        // it. With d = 5 and p = 2, 2 * p + 1 is 5 and the read is skipped.
        const bool second = 2 * p + 1 < d;
#pragma GCC unroll 8
        for (int j = 0; j < NG * 2; ++j) {
            const __m256i w =
                _mm256_load_si256(reinterpret_cast<const __m256i*>(grp + (j / 2) * gstride + p * 16 + (j % 2) * 8));
            const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(w, low));
            const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(w, 16));
#pragma GCC unroll 16
            for (int m = 0; m < MR; ++m) {
                __m256& a = acc[m * NG * 2 + j];
                a = _mm256_fmadd_ps(lo, _mm256_set1_ps(qp[m]), a);
                if (second) a = _mm256_fmadd_ps(hi, _mm256_set1_ps(qp[kMrAsymAvx2 + m]), a);
            }
        }
    }
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) _mm256_store_ps(out + i * 8, acc[i]);
}

using AsymPairsKernelAvx2 = void (*)(const std::int32_t*, std::size_t, const float*, std::size_t, float*);
// Indexed by the query count, with entries for 1 to 3, so kFewQueries cannot go above 3 without
// new kernels here and in the one-group table. Entry 0 is null, so the scorer must get at least
// one query.
constexpr AsymPairsKernelAvx2 kAsymPairsAvx2[] = {nullptr, asym_pairs_kernel_avx2<1, 3>,
                                                  asym_pairs_kernel_avx2<2, 2>, asym_pairs_kernel_avx2<3, 1>};
constexpr AsymPairsKernelAvx2 kAsymPairsAvx2One[] = {nullptr, asym_pairs_kernel_avx2<1, 1>,
                                                     asym_pairs_kernel_avx2<2, 1>, asym_pairs_kernel_avx2<3, 1>};

TARNEL_AVX2 void asym_pairs_pack_avx2(const AsymJob& job, const std::uint16_t* rows, std::size_t nrows, void* out) {
    pack_tile_avx2<false>(rows, nrows, job.dim, SymStoreAvx2{static_cast<std::int32_t*>(out), (job.dim + 1) / 2});
}

TARNEL_AVX2 void asym_pairs_score_avx2(const AsymJob& job, const void* packed, const std::uint16_t*,
                                       std::size_t nrows, const void* panel, std::size_t q0, std::size_t nqb,
                                       float* out, std::size_t ld) {
    const std::size_t d = job.dim, groups = (nrows + 15) / 16, gstride = (d + 1) / 2 * 16;
    const auto* pk = static_cast<const std::int32_t*>(packed);
    const __m256 inv_rho = _mm256_set1_ps(job.inv_rho);
    // One query over three groups needs 48 floats, two over two groups 64, three over one group
    // 48.
    alignas(32) float acc[kFewQueries * 3 * 16];
    const std::size_t mr = nqb, ng = groups_per_call_avx2(mr);  // nqb <= kFewQueries
    for (std::size_t g = 0; g < groups;) {
        const std::size_t take = groups - g >= ng ? ng : 1, cols = take * 16;
        const AsymPairsKernelAvx2 kernel = take == ng ? kAsymPairsAvx2[mr] : kAsymPairsAvx2One[mr];
        kernel(pk + g * gstride, gstride, static_cast<const float*>(panel), d, acc);
        for (std::size_t m = 0; m < mr; ++m) {
            const __m256 mf = _mm256_set1_ps(job.mean_f[q0 + m]);
            for (std::size_t j = 0; j < cols; j += 8)
                _mm256_storeu_ps(out + m * ld + g * 16 + j,
                                 _mm256_mul_ps(_mm256_sub_ps(_mm256_load_ps(acc + m * cols + j), mf), inv_rho));
        }
        g += take;
    }
}

}  // namespace

TileOps<SymJob> sym_ops_avx2(const SymJob& job) {
    return {16, job.pairs * 4, kMrSymAvx2, sym_pack_avx2, sym_score_avx2};
}

TileOps<AsymJob> asym_ops_avx2(const AsymJob& job) {
    const std::size_t pairs = (job.dim + 1) / 2;
    // Packing and scoring must come from the same branch: one layout holds integer words, the
    // other floats. The second value is the packed bytes per row, 4 per pair for words and 8 for
    // two floats.
    if (job.nq <= kFewQueries) return {16, pairs * 4, kMrAsymAvx2, asym_pairs_pack_avx2, asym_pairs_score_avx2};
    return {16, pairs * 8, kMrAsymAvx2, asym_pack_avx2, asym_score_avx2};
}

}  // namespace tarnel::rank_detail
