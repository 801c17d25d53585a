// The AVX-512 tiers of the rank-scan kernels (F/BW/DQ, and VNNI for the
// symmetric dot products).
#include <algorithm>
#include <cstring>

#include "kernels/rank.hpp"
#include "kernels/simd.hpp"

namespace tarnel::rank_detail {

namespace {

// ---------------------------------------------------------------------------
// AVX-512 tiers. Packed groups are 32 rows (two vectors per coordinate or
// pair): symmetric pair p at [p * 32], asymmetric coordinate i at [i * 32].

// In place, through the shared float transpose (a bit pattern move).
TARNEL_AVX512 TARNEL_INLINE void transpose16x16_epi32(__m512i r[16]) {
    // The casts only relabel the registers and the transpose only moves lanes, so words that would
    // be NaN patterns as floats come through unchanged.
    __m512 in[16], out[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) in[i] = _mm512_castsi512_ps(r[i]);
    simd::transpose16(in, out);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) r[i] = _mm512_castps_si512(out[i]);
}

// Loads 32 ranks from coordinate 2 * b of 16 rows starting at `base` (row
// r0), the top bits flipped when asked. Full blocks of 16 rows take plain
// loads; at the end of a row or of the tile the load is masked, and rows past
// the tile are zero.
template <bool Full, bool Flip>
TARNEL_AVX512 TARNEL_INLINE void load16(const std::uint16_t* base, std::size_t d, std::size_t valid,
                                        __mmask32 mask, __m512i r[16]) {
    const __m512i flip = _mm512_set1_epi16(static_cast<short>(0x8000));
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 16; ++i) {
        __m512i v;
        if constexpr (Full) v = _mm512_loadu_si512(base + i * d);
        else v = i < valid ? _mm512_maskz_loadu_epi16(mask, base + i * d) : _mm512_setzero_si512();
        r[i] = Flip ? _mm512_xor_si512(v, flip) : v;
    }
}

// Walks a tile in groups of 32 rows, halves of 16, blocks of 16 pairs, and
// hands each transposed block (r[j] = pair b + j of the 16 rows) to `store`.
template <bool Flip, class Store>
TARNEL_AVX512 TARNEL_INLINE void pack_tile_avx512(const std::uint16_t* rows, std::size_t nrows, std::size_t d,
                                                  const Store& store) {
    const std::size_t P = (d + 1) / 2;
    for (std::size_t g = 0; g * 32 < nrows; ++g) {
        for (std::size_t h = 0; h < 2; ++h) {
            const std::size_t r0 = g * 32 + h * 16;
            // With 40 rows, the second group starts at row 32: its first half has 8 valid rows and
            // its second, from row 48, has none. load16 then never touches `base`, which points
            // past the tile.
            const std::size_t valid = r0 < nrows ? std::min<std::size_t>(16, nrows - r0) : 0;
            const std::uint16_t* base = rows + r0 * d;
            // The 16 rows are 16 interleaved streams, which the hardware
            // prefetchers follow poorly: fetch the next 16 rows linearly
            // instead, a KiB per block (the blocks cover 32 * d bytes).
            const char* ahead = reinterpret_cast<const char*>(base + 16 * d);
            for (std::size_t b = 0; b < P; b += 16) {
                // A block is 16 pairs of 2 ranks over 16 rows, 1024 bytes, so pair b of the linear
                // stream starts at b * 64. Past the last row the prefetch has no effect on
                // results, since it cannot fault.
                for (std::size_t line = 0; line < 1024; line += 64) _mm_prefetch(ahead + b * 64 + line, _MM_HINT_T0);
                __m512i r[16];
                const std::size_t e = std::min<std::size_t>(32, d - 2 * b);
                if (valid == 16 && e == 32) {
                    // The mask argument is unused when Full is set, so 0 is only a placeholder.
                    load16<true, Flip>(base + 2 * b, d, 16, 0, r);
                } else {
                    // e = 32 is handled apart because shifting a 32-bit value by 32 is undefined.
                    // Otherwise the low e bits are set: e = 5 gives 31, loading lanes 0 to 4.
                    // Lanes masked off are zeroed and their memory is not accessed, so no copy
                    // through a buffer is needed.
                    const __mmask32 mask = e == 32 ? ~__mmask32{0} : static_cast<__mmask32>((1u << e) - 1);
                    load16<false, Flip>(base + 2 * b, d, valid, mask, r);
                }
                transpose16x16_epi32(r);
                store(g, h, b, std::min<std::size_t>(16, P - b), r);
            }
        }
    }
}

// Symmetric groups: pair p of the 32 rows at [p * 32], words as loaded.
struct SymStore512 {
    // Must be 64-byte aligned for the aligned stores below; offsets are multiples of 16 words, so
    // they keep the alignment.
    std::int32_t* out;
    std::size_t pairs;
    TARNEL_AVX512 TARNEL_INLINE void operator()(std::size_t g, std::size_t h, std::size_t b, std::size_t np,
                                                const __m512i* r) const {
        // A group spans pairs * 32 words, with the two halves of a pair's column side by side.
        // With pairs = 20, g = 1, h = 1 and b = 16 the block starts at word (20 + 16) * 32 + 16 =
        // 1168, and only its first 4 pairs are written.
        std::int32_t* dst = out + (g * pairs + b) * 32 + h * 16;
#pragma GCC unroll 16
        for (std::size_t j = 0; j < 16; ++j)
            if (j < np) _mm512_store_si512(dst + j * 32, r[j]);
    }
};

// Asymmetric groups: coordinate i of the 32 rows at [i * 32], as floats.
struct AsymStore512 {
    float* out;
    // Rounded up to even, so an odd dimension still gets a whole pair of columns, the last one
    // zero. asym_score_avx512 derives its group stride from the same formula, and the two must
    // stay equal.
    std::size_t coords;  // 2 * pairs
    TARNEL_AVX512 TARNEL_INLINE void operator()(std::size_t g, std::size_t h, std::size_t b, std::size_t np,
                                                const __m512i* r) const {
        const __m512i low = _mm512_set1_epi32(0xFFFF);
        float* dst = out + (g * coords + 2 * b) * 32 + h * 16;
#pragma GCC unroll 16
        for (std::size_t j = 0; j < 16; ++j) {
            if (j >= np) break;
            _mm512_store_ps(dst + (2 * j) * 32, _mm512_cvtepi32_ps(_mm512_and_si512(r[j], low)));
            // The shift is logical: an arithmetic one would turn ranks from 32768 up into negative
            // floats.
            _mm512_store_ps(dst + (2 * j + 1) * 32, _mm512_cvtepi32_ps(_mm512_srli_epi32(r[j], 16)));
        }
    }
};

// Only this packer can flip the ranks; both asymmetric ones pass false because their kernels read
// the ranks as unsigned numbers. The stored words serve the VNNI and the BW kernels alike.
TARNEL_AVX512 void sym_pack_avx512(const SymJob& job, const std::uint16_t* rows, std::size_t nrows, void* out) {
    const SymStore512 store{static_cast<std::int32_t*>(out), job.pairs};
    if (job.row_flip) pack_tile_avx512<true>(rows, nrows, job.dim, store);
    else pack_tile_avx512<false>(rows, nrows, job.dim, store);
}

TARNEL_AVX512 void asym_pack_avx512(const AsymJob& job, const std::uint16_t* rows, std::size_t nrows, void* out) {
    pack_tile_avx512<false>(rows, nrows, job.dim, AsymStore512{static_cast<float*>(out), 2 * ((job.dim + 1) / 2)});
}

// Twelve queries by two row vectors make 24 accumulators; two row registers and one broadcast
// bring it to 27 of the 32 ZMM registers. The panel is interleaved with this width, so the kernels
// step by it even for a smaller MR.
constexpr std::size_t kMrAvx512 = 12;

// One, two and three queries each end up with 12 accumulators (1 * 6 * 2, 2 * 3 * 2, 3 * 2 * 2).
// From four queries on, one group already gives at least 8.
constexpr std::size_t groups_per_call_512(std::size_t mr) { return mr == 1 ? 6 : mr == 2 ? 3 : mr == 3 ? 2 : 1; }

// The symmetric AVX-512 kernels differ only in the pairwise multiply-add:
// VNNI's vpdpwssd, or vpmaddwd plus vpaddd.
#define TARNEL_DOT_VNNI(acc, a, b) _mm512_dpwssd_epi32(acc, a, b)
// Both forms add without saturation and wrap modulo 2^32, so the two tiers produce identical sums.
#define TARNEL_DOT_BW(acc, a, b) _mm512_add_epi32(acc, _mm512_madd_epi16(a, b))

// A macro rather than a template parameter, because the target attribute has to change along with
// the instruction. The kernel returns raw 32-bit sums for pairs [pb, pe), query by query, each
// query taking NG * 32 consecutive values; `grp` and `out` must be 64-byte aligned.
#define TARNEL_SYM512_KERNEL(SUFFIX, TARGET, DOT)                                                                   \
    template <int MR, int NG>                                                                                       \
    TARGET __attribute__((noinline)) void sym_kernel_##SUFFIX(const std::int32_t* grp, std::size_t gstride,         \
                                                              const std::int32_t* panel, std::size_t pb,            \
                                                              std::size_t pe, std::int32_t* out) {                  \
        __m512i acc[MR * NG * 2];                                                                                   \
        _Pragma("GCC unroll 32") for (int i = 0; i < MR * NG * 2; ++i) acc[i] = _mm512_setzero_si512();            \
        const std::int32_t* qp = panel + pb * kMrAvx512;                                                            \
        for (std::size_t p = pb; p < pe; ++p, qp += kMrAvx512) {                                                    \
            __m512i r[NG * 2];                                                                                      \
            _Pragma("GCC unroll 16") for (int j = 0; j < NG * 2; ++j) r[j] =                                       \
                _mm512_load_si512(grp + (j / 2) * gstride + p * 32 + (j % 2) * 16);                                 \
            _Pragma("GCC unroll 16") for (int m = 0; m < MR; ++m) {                                                \
                const __m512i b = _mm512_set1_epi32(qp[m]);                                                         \
                _Pragma("GCC unroll 16") for (int j = 0; j < NG * 2; ++j) acc[m * NG * 2 + j] =                    \
                    DOT(acc[m * NG * 2 + j], r[j], b);                                                              \
            }                                                                                                       \
        }                                                                                                           \
        _Pragma("GCC unroll 32") for (int i = 0; i < MR * NG * 2; ++i) _mm512_store_si512(out + i * 16, acc[i]);   \
    }

// VNNI instructions are confined to the kernels made here. The scorer is built for plain AVX-512
// and reaches them through function pointers, which is what lets both tiers share it.
TARNEL_SYM512_KERNEL(vnni, TARNEL_AVX512_VNNI, TARNEL_DOT_VNNI)
TARNEL_SYM512_KERNEL(bw, TARNEL_AVX512, TARNEL_DOT_BW)

using SymKernel512 = void (*)(const std::int32_t*, std::size_t, const std::int32_t*, std::size_t, std::size_t,
                              std::int32_t*);
// The group counts in this table must match groups_per_call_512: the scorer sizes its steps from
// that function but the kernel writes according to NG. If they differed, groups would be skipped
// or `acc` overrun.
#define TARNEL_KERNEL_TABLE(K)                                                                                   \
    {                                                                                                            \
        nullptr, K<1, 6>, K<2, 3>, K<3, 2>, K<4, 1>, K<5, 1>, K<6, 1>, K<7, 1>, K<8, 1>, K<9, 1>, K<10, 1>,      \
            K<11, 1>, K<12, 1>                                                                                   \
    }
// Ends at three queries: with four or more, one group is already the full step and the main table
// is used.
#define TARNEL_KERNEL_TABLE_ONE(K) \
    { nullptr, K<1, 1>, K<2, 1>, K<3, 1> }
constexpr SymKernel512 kSymVnni[] = TARNEL_KERNEL_TABLE(sym_kernel_vnni);
constexpr SymKernel512 kSymVnniOne[] = TARNEL_KERNEL_TABLE_ONE(sym_kernel_vnni);
constexpr SymKernel512 kSymBw[] = TARNEL_KERNEL_TABLE(sym_kernel_bw);
constexpr SymKernel512 kSymBwOne[] = TARNEL_KERNEL_TABLE_ONE(sym_kernel_bw);

// Shared by both symmetric AVX-512 tiers; the kernel tables are the difference.
TARNEL_AVX512 void sym_score_avx512(const SymKernel512* kernels, const SymKernel512* one_group, const SymJob& job,
                                    const void* packed, std::size_t nrows, const void* panel, std::size_t q0,
                                    std::size_t nqb, float* out, std::size_t ld) {
    // The last group is scored whole, so every row of `out` must have room for groups * 32 floats.
    // With nrows = 40 that is two groups and 64 floats, the last 24 coming from padded rows.
    const std::size_t P = job.pairs, groups = (nrows + 31) / 32, gstride = P * 32;
    const auto* pk = static_cast<const std::int32_t*>(packed);
    const __m512 quarter = _mm512_set1_ps(0.25f), scale = _mm512_set1_ps(job.inv_rho_sq);
    // The largest call is 12 queries over one group, 384 sums, which fills the buffer exactly.
    // Calls with one to three queries use 192.
    alignas(64) std::int32_t acc[kMrAvx512 * 32];
    alignas(64) std::int64_t wide[kMrAvx512 * 32];
    for (std::size_t m0 = 0; m0 < nqb; m0 += kMrAvx512) {
        const std::size_t mr = std::min(kMrAvx512, nqb - m0), ng = groups_per_call_512(mr);
        const std::int32_t* block = static_cast<const std::int32_t*>(panel) + m0 * P;
        for (std::size_t g = 0; g < groups;) {
            // Eight groups for one query go as 6, 1, 1; for three queries they go as four steps of
            // 2. `cols` is also the distance between two queries' sums in `acc`.
            const std::size_t take = groups - g >= ng ? ng : 1, cols = take * 32;
            const SymKernel512 kernel = take == ng ? kernels[mr] : one_group[mr];
            const std::int32_t* grp = pk + g * gstride;
            float* o = out + m0 * ld + g * 32;
            if (job.narrow) {
                kernel(grp, gstride, block, 0, P, acc);
                for (std::size_t m = 0; m < mr; ++m)
                    for (std::size_t j = 0; j < cols; j += 16) {
                        const __m512i t = _mm512_load_si512(acc + m * cols + j);
                        // Doubling happens before the conversion to float, in 32 bits, so the
                        // narrow path needs every full sum to stay within half the int32 range.
                        const __m512 sc = _mm512_cvtepi32_ps(_mm512_slli_epi32(t, 1));
                        _mm512_storeu_ps(o + m * ld + j, _mm512_mul_ps(_mm512_mul_ps(sc, quarter), scale));
                    }
            } else {
                // The 64-bit totals belong to one step of groups and must be cleared for each,
                // since every chunk below adds to them.
                std::fill(wide, wide + mr * cols, std::int64_t{0});
                // chunk_pairs has to be positive and small enough that the sum over one chunk fits
                // in 32 bits. The kernel restarts from zero for each chunk, so `acc` holds just
                // that chunk's part.
                for (std::size_t pb = 0; pb < P; pb += job.chunk_pairs) {
                    kernel(grp, gstride, block, pb, std::min(P, pb + job.chunk_pairs), acc);
                    for (std::size_t j = 0; j < mr * cols; j += 16) {
                        const __m512i t = _mm512_load_si512(acc + j);
                        // Sign extension keeps negative sums intact. Lanes 0 to 7 go to wide[j]
                        // and lanes 8 to 15 to wide[j + 8], so the column order is kept.
                        const __m512i lo = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(t));
                        const __m512i hi = _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(t, 1));
                        _mm512_store_si512(wide + j, _mm512_add_epi64(_mm512_load_si512(wide + j), lo));
                        _mm512_store_si512(wide + j + 8, _mm512_add_epi64(_mm512_load_si512(wide + j + 8), hi));
                    }
                }
                // The query number passed on counts from the start of the whole query set: with q0
                // = 24 and m0 = 12, the block's first query is 36.
                for (std::size_t m = 0; m < mr; ++m) finish_wide(job, wide + m * cols, cols, q0 + m0 + m, o + m * ld);
            }
            g += take;
        }
    }
}

void sym_score_vnni(const SymJob& job, const void* packed, const std::uint16_t*, std::size_t nrows,
                    const void* panel, std::size_t q0, std::size_t nqb, float* out, std::size_t ld) {
    sym_score_avx512(kSymVnni, kSymVnniOne, job, packed, nrows, panel, q0, nqb, out, ld);
}

void sym_score_bw(const SymJob& job, const void* packed, const std::uint16_t*, std::size_t nrows, const void* panel,
                  std::size_t q0, std::size_t nqb, float* out, std::size_t ld) {
    sym_score_avx512(kSymBw, kSymBwOne, job, packed, nrows, panel, q0, nqb, out, ld);
}

// Each lane adds its own row's products in coordinate order, with one rounding per step. The loop
// ends at d, so the zero column of an odd dimension is skipped.
template <int MR, int NG>
TARNEL_AVX512 __attribute__((noinline)) void asym_kernel_avx512(const float* grp, std::size_t gstride,
                                                                 const float* panel, std::size_t d, float* out) {
    __m512 acc[MR * NG * 2];
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) acc[i] = _mm512_setzero_ps();
    const float* qp = panel;
    for (std::size_t i = 0; i < d; ++i, qp += kMrAvx512) {
        __m512 r[NG * 2];
#pragma GCC unroll 16
        for (int j = 0; j < NG * 2; ++j) r[j] = _mm512_load_ps(grp + (j / 2) * gstride + i * 32 + (j % 2) * 16);
#pragma GCC unroll 16
        for (int m = 0; m < MR; ++m) {
            const __m512 b = _mm512_set1_ps(qp[m]);
#pragma GCC unroll 16
            for (int j = 0; j < NG * 2; ++j) acc[m * NG * 2 + j] = _mm512_fmadd_ps(r[j], b, acc[m * NG * 2 + j]);
        }
    }
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) _mm512_store_ps(out + i * 16, acc[i]);
}

using AsymKernel512 = void (*)(const float*, std::size_t, const float*, std::size_t, float*);
constexpr AsymKernel512 kAsym512[] = TARNEL_KERNEL_TABLE(asym_kernel_avx512);
constexpr AsymKernel512 kAsym512One[] = TARNEL_KERNEL_TABLE_ONE(asym_kernel_avx512);

// The score is the raw rank-by-query sum, minus that query's mean_f, times inv_rho. The correction
// depends only on the query, so one broadcast serves all of its columns.
TARNEL_AVX512 void asym_score_avx512(const AsymJob& job, const void* packed, const std::uint16_t*,
                                     std::size_t nrows, const void* panel, std::size_t q0, std::size_t nqb,
                                     float* out, std::size_t ld) {
    const std::size_t d = job.dim, groups = (nrows + 31) / 32, gstride = 2 * ((d + 1) / 2) * 32;
    const auto* pk = static_cast<const float*>(packed);
    const __m512 inv_rho = _mm512_set1_ps(job.inv_rho);
    alignas(64) float acc[kMrAvx512 * 32];
    for (std::size_t m0 = 0; m0 < nqb; m0 += kMrAvx512) {
        const std::size_t mr = std::min(kMrAvx512, nqb - m0), ng = groups_per_call_512(mr);
        // m0 is a multiple of 12, so m0 * d is the start of a 12-wide block. A short last block is
        // still read with that width, and only its first mr lanes are used.
        const float* block = static_cast<const float*>(panel) + m0 * d;
        for (std::size_t g = 0; g < groups;) {
            const std::size_t take = groups - g >= ng ? ng : 1, cols = take * 32;
            const AsymKernel512 kernel = take == ng ? kAsym512[mr] : kAsym512One[mr];
            kernel(pk + g * gstride, gstride, block, d, acc);
            for (std::size_t m = 0; m < mr; ++m) {
                const __m512 mf = _mm512_set1_ps(job.mean_f[q0 + m0 + m]);
                for (std::size_t j = 0; j < cols; j += 16)
                    _mm512_storeu_ps(out + (m0 + m) * ld + g * 32 + j,
                                     _mm512_mul_ps(_mm512_sub_ps(_mm512_load_ps(acc + m * cols + j), mf), inv_rho));
            }
            g += take;
        }
    }
}

// Converts two ranks per word inside the loop, once per row vector, and reuses both floats for all
// MR queries. The cost of converting is repeated for each panel block, which is why it suits a few
// queries only.
template <int MR, int NG>
TARNEL_AVX512 __attribute__((noinline)) void asym_pairs_kernel_avx512(const std::int32_t* grp, std::size_t gstride,
                                                                       const float* panel, std::size_t d,
                                                                       float* out) {
    __m512 acc[MR * NG * 2];
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) acc[i] = _mm512_setzero_ps();
    const __m512i low = _mm512_set1_epi32(0xFFFF);
    const std::size_t pairs = (d + 1) / 2;
    const float* qp = panel;
    for (std::size_t p = 0; p < pairs; ++p, qp += 2 * kMrAvx512) {
        // False only on the last pair of an odd d. Without the test, qp[kMrAvx512 + m] would read
        // beyond the d coordinates of the panel.
        const bool second = 2 * p + 1 < d;
#pragma GCC unroll 16
        for (int j = 0; j < NG * 2; ++j) {
            const __m512i w = _mm512_load_si512(grp + (j / 2) * gstride + p * 32 + (j % 2) * 16);
            const __m512 lo = _mm512_cvtepi32_ps(_mm512_and_si512(w, low));
            const __m512 hi = _mm512_cvtepi32_ps(_mm512_srli_epi32(w, 16));
#pragma GCC unroll 16
            for (int m = 0; m < MR; ++m) {
                __m512& a = acc[m * NG * 2 + j];
                // The even coordinate must be added before the odd one. Float sums depend on
                // order, so swapping them could make scores differ from those of
                // asym_kernel_avx512.
                a = _mm512_fmadd_ps(lo, _mm512_set1_ps(qp[m]), a);
                if (second) a = _mm512_fmadd_ps(hi, _mm512_set1_ps(qp[kMrAvx512 + m]), a);
            }
        }
    }
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) _mm512_store_ps(out + i * 16, acc[i]);
}

using AsymPairsKernel512 = void (*)(const std::int32_t*, std::size_t, const float*, std::size_t, float*);
constexpr AsymPairsKernel512 kAsymPairs512[] = {nullptr, asym_pairs_kernel_avx512<1, 6>,
                                                asym_pairs_kernel_avx512<2, 3>, asym_pairs_kernel_avx512<3, 2>};
constexpr AsymPairsKernel512 kAsymPairs512One[] = TARNEL_KERNEL_TABLE_ONE(asym_pairs_kernel_avx512);

// The symmetric store fits here because the kernel wants the same two-rank words; the pair count
// is worked out from dim, as AsymJob is not asked for it.
TARNEL_AVX512 void asym_pairs_pack_avx512(const AsymJob& job, const std::uint16_t* rows, std::size_t nrows,
                                          void* out) {
    pack_tile_avx512<false>(rows, nrows, job.dim, SymStore512{static_cast<std::int32_t*>(out), (job.dim + 1) / 2});
}

TARNEL_AVX512 void asym_pairs_score_avx512(const AsymJob& job, const void* packed, const std::uint16_t*,
                                           std::size_t nrows, const void* panel, std::size_t q0, std::size_t nqb,
                                           float* out, std::size_t ld) {
    const std::size_t d = job.dim, groups = (nrows + 31) / 32, gstride = (d + 1) / 2 * 32;
    const auto* pk = static_cast<const std::int32_t*>(packed);
    const __m512 inv_rho = _mm512_set1_ps(job.inv_rho);
    // One, two and three queries all need 192 floats (6, 3 and 2 groups), so the buffer relies on
    // kFewQueries being at least 3 even for a single query.
    alignas(64) float acc[kFewQueries * 2 * 32];
    // All queries form a single block, so there is no outer loop over the panel. nqb must be at
    // least 1, as entry 0 of the kernel table is null.
    const std::size_t mr = nqb, ng = groups_per_call_512(mr);  // nqb <= kFewQueries
    for (std::size_t g = 0; g < groups;) {
        const std::size_t take = groups - g >= ng ? ng : 1, cols = take * 32;
        const AsymPairsKernel512 kernel = take == ng ? kAsymPairs512[mr] : kAsymPairs512One[mr];
        kernel(pk + g * gstride, gstride, static_cast<const float*>(panel), d, acc);
        for (std::size_t m = 0; m < mr; ++m) {
            const __m512 mf = _mm512_set1_ps(job.mean_f[q0 + m]);
            for (std::size_t j = 0; j < cols; j += 16)
                _mm512_storeu_ps(out + m * ld + g * 32 + j,
                                 _mm512_mul_ps(_mm512_sub_ps(_mm512_load_ps(acc + m * cols + j), mf), inv_rho));
        }
        g += take;
    }
}

}  // namespace

// `vnni` may be true only on a CPU that has those instructions, as nothing here checks it. The
// packed layout is the same either way.
TileOps<SymJob> sym_ops_avx512(const SymJob& job, bool vnni) {
    return {32, job.pairs * 4, kMrAvx512, sym_pack_avx512, vnni ? sym_score_vnni : sym_score_bw};
}

TileOps<AsymJob> asym_ops_avx512(const AsymJob& job) {
    const std::size_t pairs = (job.dim + 1) / 2;
    // The choice rests on the job's total query count, not on the block size, so every tile of a
    // job gets one layout. With dim = 100, a packed row takes 200 bytes as words and 400 as
    // floats.
    if (job.nq <= kFewQueries) return {32, pairs * 4, kMrAvx512, asym_pairs_pack_avx512, asym_pairs_score_avx512};
    return {32, pairs * 8, kMrAvx512, asym_pack_avx512, asym_score_avx512};
}

}  // namespace tarnel::rank_detail
