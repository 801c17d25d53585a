/*
 * Scores prepared queries against stored rank rows, by integer sums (symmetric) or float
 * multiply-adds (asymmetric), and keeps each query's best rows or writes out every score. sym_ops
 * and asym_ops turn a tier into a table of pack, score and filter functions. scan_rows walks the
 * rows in tiles: it packs a tile once, scores blocks of queries from a prebuilt panel against it
 * and passes the scores to a sink. run sits on top and splits the work by query group or by row
 * chunk. A tier's pack, score and table entry must agree on group width and panel width, since the
 * kernels address both by fixed strides.
 */
#include "rank_kernels.hpp"

// GCC 12 flags the deliberately undefined pass-through operand inside its own
// AVX-512 intrinsic headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/parallel.hpp"

// ISA levels are enabled per function, never for the whole file.
#define TARNEL_AVX2 __attribute__((target("avx2,fma")))
// A function compiled for one of these targets may run only after the CPU was found to support it;
// check_tier makes that test before a table with such functions is handed out.
#define TARNEL_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq")))
#define TARNEL_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vnni")))
// GCC inlines an always_inline function only into a caller whose target covers its own, so the
// SIMD helpers and the store functors carry a target attribute as well as this one.
#define TARNEL_INLINE inline __attribute__((always_inline))

namespace tarnel {

// Tests from the most demanding tier down, so the first match is the strongest one the features
// allow. AVX-512 without VNNI gives kAvx512, and AVX2 without FMA falls to the scalar tier.
RankTier rank_search_tier(FeatureSet features) {
    if (has_all(features, kAvx512Core | kAvx512Vnni)) return RankTier::kAvx512Vnni;
    if (has_all(features, kAvx512Core)) return RankTier::kAvx512;
    if (has_all(features, kAvx2 | kFma)) return RankTier::kAvx2;
    return RankTier::kScalar;
}

// The inverse of rank_search_tier: the features a tier's functions rely on. Keep the two in step,
// because check_tier accepts a tier on the strength of this answer.
FeatureSet rank_tier_features(RankTier tier) {
    switch (tier) {
        case RankTier::kAvx512Vnni: return kAvx512Core | kAvx512Vnni;
        case RankTier::kAvx512: return kAvx512Core;
        case RankTier::kAvx2: return kAvx2 | kFma;
        case RankTier::kScalar: break;
    }
    return 0;
}

const char* rank_tier_name(RankTier tier) {
    switch (tier) {
        case RankTier::kAvx512Vnni: return "avx512vnni";
        case RankTier::kAvx512: return "avx512";
        case RankTier::kAvx2: return "avx2";
        case RankTier::kScalar: break;
    }
    return "scalar";
}

// The split depends on the shape and the thread count alone. run reads group_queries as queries
// per group and row_chunks as the pieces the rows are cut into for each group.
RankSearchPlan rank_search_plan(std::size_t nq, std::uint64_t n, std::size_t k_eff, std::size_t threads) {
    // A group of up to 256 queries stays hot in L2 while the rows stream past.
    return plan_scan_split(nq, n, k_eff, threads, 256);
}

namespace rank_detail {

namespace {

// ---------------------------------------------------------------------------
// Buffers and the per-tier operation tables.

template <class T>
class AlignedArray {
public:
    // The 64-byte alignment is what the aligned AVX2 and AVX-512 loads and stores on packed tiles
    // need. A request for 0 elements still allocates one, and the memory is left uninitialised, so
    // callers must write before they read.
    explicit AlignedArray(std::size_t n)
        : p_(static_cast<T*>(::operator new(std::max<std::size_t>(n, 1) * sizeof(T), std::align_val_t{64}))) {}
    // Memory from the aligned operator new must go back through the aligned operator delete, with
    // the same alignment.
    ~AlignedArray() { ::operator delete(p_, std::align_val_t{64}); }
    // The destructor frees p_, so a copy would lead to the same block being freed twice.
    AlignedArray(const AlignedArray&) = delete;
    AlignedArray& operator=(const AlignedArray&) = delete;
    T* get() const noexcept { return p_; }

private:
    T* p_;
};

using FilterFn = void (*)(TopK&, const float*, std::size_t, std::uint64_t);

// What one tier does with a tile of rows: optionally repack it, then score a
// block of queries against it into out[m * ld + r]. SIMD tiers read the
// queries from a panel: blocks of `mr` queries, each block [k][mr] so one
// pointer walks every broadcast.
template <class Job>
struct TileOps {
    std::size_t group_rows;        // lanes per packed group; 1 when rows are read as stored
    std::size_t packed_row_bytes;  // packed bytes per row (0 without packing)
    std::size_t mr;                // queries per panel block (0: no panel)
    // Null when the tier reads the rows as stored; `packed` then carries no data and score uses
    // `rows`.
    void (*pack)(const Job& job, const std::uint16_t* rows, std::size_t nrows, void* out);
    // SIMD versions write whole groups, so out must have room for nrows rounded up to group_rows
    // in each query's line. With groups of 32, scoring 40 rows writes 64 floats per query, of
    // which the first 40 mean something. tile_rows makes ld a multiple of the group width, which
    // keeps the surplus inside the line.
    void (*score)(const Job& job, const void* packed, const std::uint16_t* rows, std::size_t nrows,
                  const void* panel, std::size_t q0, std::size_t nqb, float* out, std::size_t ld);
    FilterFn filter;
};

constexpr std::size_t kQueryBlock = 48;  // queries per score call (a multiple of every tier's block)
constexpr std::size_t kTileBytes = 256 * 1024;
constexpr std::size_t kMaxTileRows = 576;

// ---------------------------------------------------------------------------
// Candidate filters. Until a collector is full everything goes in; after that
// a candidate can only be admitted if its total-order key is at least the
// worst kept one's, and push() makes the exact decision for those.

std::size_t fill_until_full(TopK& top, const float* s, std::size_t n, std::uint64_t base) {
    // Returns how many scores were consumed. If the tile ends before the collector is full the
    // result is n, and the filter loops that follow do not run.
    std::size_t j = 0;
    for (; j < n && !top.full(); ++j) top.push(s[j], base + j);
    return j;
}

void filter_scalar(TopK& top, const float* s, std::size_t n, std::uint64_t base) {
    std::size_t j = fill_until_full(top, s, n, base);
    // The threshold is kept as an integer key, so the loop compares integers and follows the total
    // order of floats, in which -0.0 sorts below +0.0.
    std::int32_t threshold = total_order_key(top.worst_score());
    for (; j < n; ++j) {
        if (total_order_key(s[j]) >= threshold) [[unlikely]] {
            top.push(s[j], base + j);
            // A push may raise the worst kept score, so the threshold is read again; a stale one
            // would still be correct but would let more candidates through to push().
            threshold = total_order_key(top.worst_score());
        }
    }
}

TARNEL_AVX2 TARNEL_INLINE __m256i order_keys_avx2(__m256i v) {
    return _mm256_xor_si256(v, _mm256_srli_epi32(_mm256_srai_epi32(v, 31), 1));
}

TARNEL_AVX2 void filter_avx2(TopK& top, const float* s, std::size_t n, std::uint64_t base) {
    std::size_t j = fill_until_full(top, s, n, base);
    std::int32_t threshold = total_order_key(top.worst_score());
    __m256i thr = _mm256_set1_epi32(threshold);
    for (; j + 8 <= n; j += 8) {
        const __m256i key = order_keys_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j)));
        // AVX2 has no greater-or-equal compare for integers, so the mask of thr > key is inverted;
        // the 0xFF drops the upper bits that the inversion sets.
        unsigned hit = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(thr, key)))) & 0xFFu;
        while (hit) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(hit));
            top.push(s[j + i], base + j + i);
            threshold = total_order_key(top.worst_score());
            thr = _mm256_set1_epi32(threshold);
            // The lane just pushed is cleared, then the rest are tested again against the raised
            // threshold. Lanes are taken from the lowest bit up, so candidates reach the collector
            // in ascending row order.
            hit &= hit - 1;
            hit &= ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(thr, key))));
        }
    }
    // The last n % 8 scores are handled one at a time, with the threshold the vector loop left
    // behind.
    for (; j < n; ++j) {
        if (total_order_key(s[j]) >= threshold) {
            top.push(s[j], base + j);
            threshold = total_order_key(top.worst_score());
        }
    }
}

TARNEL_AVX512 void filter_avx512(TopK& top, const float* s, std::size_t n, std::uint64_t base) {
    std::size_t j = fill_until_full(top, s, n, base);
    __m512i thr = _mm512_set1_epi32(total_order_key(top.worst_score()));
    for (; j < n; j += 16) {
        // The final step covers fewer than 16 scores: with 5 left the mask is 0x1F. The masked
        // load does not touch memory past the end, and the same mask keeps the zeroed lanes out of
        // the compare, where a zero could beat a negative threshold.
        const __mmask16 live = n - j >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - j)) - 1);
        const __m512i v = _mm512_castps_si512(_mm512_maskz_loadu_ps(live, s + j));
        const __m512i key = _mm512_xor_si512(v, _mm512_srli_epi32(_mm512_srai_epi32(v, 31), 1));
        __mmask16 hit = _mm512_mask_cmpge_epi32_mask(live, key, thr);
        while (hit) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(hit));
            top.push(s[j + i], base + j + i);
            thr = _mm512_set1_epi32(total_order_key(top.worst_score()));
            // Drops the lowest set bit and retests the remaining lanes in one masked compare
            // against the new threshold.
            hit = _mm512_mask_cmpge_epi32_mask(static_cast<__mmask16>(hit & (hit - 1)), key, thr);
        }
    }
}

// ---------------------------------------------------------------------------
// Scalar tier: the definitions, read straight from the stored rows.

void sym_score_scalar(const SymJob& job, const void*, const std::uint16_t* rows, std::size_t nrows, const void*,
                      std::size_t q0, std::size_t nqb, float* out, std::size_t ld) {
    // Ranks are centred without fractions by doubling: 2a - c is twice a - c/2. With d = 3 and c =
    // 2, query 2, 0, 1 and row 1, 0, 2 give 2 * 0 + (-2) * (-2) + 0 * 2 = 4, and the factor 0.25
    // below brings that back to 1 before the scaling.
    const std::size_t d = job.dim;
    const std::int64_t c = job.c;
    for (std::size_t m = 0; m < nqb; ++m) {
        const std::uint16_t* a = job.a.data() + (q0 + m) * d;
        for (std::size_t r = 0; r < nrows; ++r) {
            const std::uint16_t* b = rows + r * d;
            // The sum needs 64 bits: at d = 65535 it can reach about 2.8e14. Being an integer, it
            // is exact, and rounding first happens in the conversion to float.
            std::int64_t s = 0;
            for (std::size_t i = 0; i < d; ++i) s += (2 * std::int64_t{a[i]} - c) * (2 * std::int64_t{b[i]} - c);
            out[m * ld + r] = static_cast<float>(s) * 0.25f * job.inv_rho_sq;
        }
    }
}

void asym_score_scalar(const AsymJob& job, const void*, const std::uint16_t* rows, std::size_t nrows, const void*,
                       std::size_t q0, std::size_t nqb, float* out, std::size_t ld) {
    // Computes the sum of (b - mean) * u without centring each rank: mean_f holds mean times the
    // sum of u, so one subtraction at the end does it. This works because the mean of a
    // permutation of [0, d) depends on d alone.
    const std::size_t d = job.dim;
    for (std::size_t m = 0; m < nqb; ++m) {
        const float* u = job.u.data() + (q0 + m) * d;
        const float mean_f = job.mean_f[q0 + m];
        for (std::size_t r = 0; r < nrows; ++r) {
            const std::uint16_t* b = rows + r * d;
            float acc = 0.0f;
            for (std::size_t i = 0; i < d; ++i) acc += static_cast<float>(b[i]) * u[i];
            out[m * ld + r] = (acc - mean_f) * job.inv_rho;
        }
    }
}

// Widened symmetric sums to scores: S = mul * T + bias, then the same float
// steps as the scalar tier.
void finish_wide(const SymJob& job, const std::int64_t* t, std::size_t lanes, std::size_t q, float* out) {
    for (std::size_t r = 0; r < lanes; ++r) {
        // For unflipped rows mul is 2 and bias 0: the query terms 2a - c sum to 0 over a
        // permutation, so centring the row changes nothing and S = 2 * sum((2a - c) * b). For
        // flipped rows mul is 4, and bias undoes the 32768 taken from each rank and the rounding
        // in m = c / 2.
        const std::int64_t s = t[r] * job.mul + job.bias[q];
        out[r] = static_cast<float>(s) * 0.25f * job.inv_rho_sq;
    }
}

// ---------------------------------------------------------------------------
// AVX2 tier. Packed groups are 16 rows: for symmetric pair p the 32-bit words
// (two ranks each) of rows 0..15 at [p * 16]; for asymmetric coordinate i the
// ranks as floats at [i * 16].

TARNEL_AVX2 TARNEL_INLINE void transpose8x8_epi32(__m256i r[8]) {
    // Two rounds of unpacking gather four rows' worth of a column inside each 128-bit lane; the
    // final permutes join rows 0..3 with rows 4..7. Selector 0x20 takes the low lanes, giving
    // columns 0..3, and 0x31 the high lanes, giving columns 4..7.
    __m256i t[8], u[8];
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 2; ++i) {
        u[4 * i + 0] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    // u[4i + c], 128-bit lane L: column 4L + c of rows 4i..4i+3.
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) {
        r[c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x20);
        r[4 + c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x31);
    }
}

// Loads 16 ranks from coordinate 2 * b of 8 rows starting at `base` (row
// r0), the top bits flipped when asked. Full blocks of 8 rows take plain
// loads; the end of a row is copied into a zeroed buffer first, and rows past
// the tile are zero.
template <bool Full, bool Flip>
TARNEL_AVX2 TARNEL_INLINE void load8(const std::uint16_t* base, std::size_t d, std::size_t valid, std::size_t e,
                                     __m256i r[8]) {
    // The multiply-add reads signed 16-bit values, so ranks of 32768 and more would come out
    // negative. Flipping the top bit subtracts 32768 instead: rank 40000 (0x9C40) becomes 7232
    // (0x1C40).
    const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) {
        __m256i v;
        if constexpr (Full) {
            v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i * d));
        } else if (i < valid) {
            // A full 32-byte load here could run past the last stored row, so just the e ranks
            // that exist are copied and the rest stay zero.
            alignas(32) std::uint16_t tmp[16] = {};
            std::memcpy(tmp, base + i * d, e * sizeof *base);
            v = _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp));
        } else {
            v = _mm256_setzero_si256();
        }
        // Flipping also turns padding zeros into 0x8000. For an odd dim that is harmless because
        // prepare_symmetric leaves the upper half of the last query word at zero, and lanes of
        // rows past the tile are not read by the scan.
        r[i] = Flip ? _mm256_xor_si256(v, flip) : v;
    }
}

// Walks a tile in groups of 16 rows, halves of 8, blocks of 8 pairs, and
// hands each transposed block (r[j] = pair b + j of the 8 rows) to `store`.
template <bool Flip, class Store>
TARNEL_AVX2 TARNEL_INLINE void pack_tile_avx2(const std::uint16_t* rows, std::size_t nrows, std::size_t d,
                                              const Store& store) {
    const std::size_t P = (d + 1) / 2;
    for (std::size_t g = 0; g * 16 < nrows; ++g) {
        for (std::size_t h = 0; h < 2; ++h) {
            const std::size_t r0 = g * 16 + h * 8;
            // With 20 rows the second group has valid = 4 in its first half and 0 in its second.
            // The empty half is still written, as zeros, because the kernels load whole groups.
            const std::size_t valid = r0 < nrows ? std::min<std::size_t>(8, nrows - r0) : 0;
            const std::uint16_t* base = rows + r0 * d;
            // Linear prefetch of the next 8 rows, as in pack_tile_avx512.
            const char* ahead = reinterpret_cast<const char*>(base + 8 * d);
            for (std::size_t b = 0; b < P; b += 8) {
                // A block asks for 256 bytes, so the blocks together cover the 16 * d bytes of 8
                // rows. Near the end of the rows this can point past them, which a prefetch
                // tolerates because it never faults.
                for (std::size_t line = 0; line < 256; line += 64) _mm_prefetch(ahead + b * 32 + line, _MM_HINT_T0);
                __m256i r[8];
                // The number of ranks left in the row, at most 16. For d = 100 the last block
                // starts at pair 48, so e = 4 and two pairs are stored.
                const std::size_t e = std::min<std::size_t>(16, d - 2 * b);
                if (valid == 8 && e == 16) load8<true, Flip>(base + 2 * b, d, 8, 16, r);
                else load8<false, Flip>(base + 2 * b, d, valid, e, r);
                transpose8x8_epi32(r);
                store(g, h, b, std::min<std::size_t>(8, P - b), r);
            }
        }
    }
}

// Keeps the two ranks of a pair together in one 32-bit word, the operand form of the pairwise
// multiply-add.
struct SymStoreAvx2 {
    std::int32_t* out;
    std::size_t pairs;
    TARNEL_AVX2 TARNEL_INLINE void operator()(std::size_t g, std::size_t h, std::size_t b, std::size_t np,
                                              const __m256i* r) const {
        // A group takes pairs * 16 words, a pair 16 of them, and h picks rows 0..7 or 8..15 within
        // those. The test against np below stops the last block from writing past its group, and
        // past the buffer in the last group.
        std::int32_t* dst = out + (g * pairs + b) * 16 + h * 8;
#pragma GCC unroll 8
        for (std::size_t j = 0; j < 8; ++j)
            if (j < np) _mm256_store_si256(reinterpret_cast<__m256i*>(dst + j * 16), r[j]);
    }
};

// Widens ranks to floats while packing, so the kernel does no conversion. coords is the even count
// 2 * pairs: with an odd dim each group ends in a slot of zeros that the kernel does not read.
struct AsymStoreAvx2 {
    float* out;
    std::size_t coords;
    TARNEL_AVX2 TARNEL_INLINE void operator()(std::size_t g, std::size_t h, std::size_t b, std::size_t np,
                                              const __m256i* r) const {
        // On x86 the lower-numbered rank of a pair sits in the low 16 bits, so the mask yields
        // coordinate 2 * (b + j) and the shift the one after it. Both results are non-negative and
        // below 2^16, hence exact as floats.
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

TARNEL_AVX2 void sym_pack_avx2(const SymJob& job, const std::uint16_t* rows, std::size_t nrows, void* out) {
    // The flip is a template argument, chosen once per tile, so the load loop has no run-time test
    // for it. It must follow job.row_flip, because the job's query values, mul and bias are built
    // for that same choice.
    const SymStoreAvx2 store{static_cast<std::int32_t*>(out), job.pairs};
    if (job.row_flip) pack_tile_avx2<true>(rows, nrows, job.dim, store);
    else pack_tile_avx2<false>(rows, nrows, job.dim, store);
}

TARNEL_AVX2 void asym_pack_avx2(const AsymJob& job, const std::uint16_t* rows, std::size_t nrows, void* out) {
    // No flip is needed: the ranks are widened as unsigned values, so the sign bit of a 16-bit
    // lane plays no part.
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
constexpr std::size_t kMrAsymAvx2 = 6;

// Gives 6 or 8 accumulator vectors for one to four queries. With six queries a single group
// already takes 12 accumulators, plus 2 row vectors and 1 broadcast, 15 of the 16 AVX2 registers.
constexpr std::size_t groups_per_call_avx2(std::size_t mr) { return mr == 1 ? 3 : mr == 2 ? 2 : 1; }

// Sums pairs [pb, pe) in 32 bits without any overflow check, so the caller must keep the range
// within job.chunk_pairs or have job.narrow set. grp and out must be 32-byte aligned.
template <int MR, int NG>
TARNEL_AVX2 __attribute__((noinline)) void sym_kernel_avx2(const std::int32_t* grp, std::size_t gstride,
                                                            const std::int32_t* panel, std::size_t pb,
                                                            std::size_t pe, std::int32_t* out) {
    __m256i acc[MR * NG * 2];
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) acc[i] = _mm256_setzero_si256();
    // The panel advances by the full block width whatever MR is, because a block with fewer
    // queries is padded to kMrSymAvx2 slots.
    const std::int32_t* qp = panel + pb * kMrSymAvx2;
    for (std::size_t p = pb; p < pe; ++p, qp += kMrSymAvx2) {
        __m256i r[NG * 2];
#pragma GCC unroll 8
        for (int j = 0; j < NG * 2; ++j)
            r[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(grp + (j / 2) * gstride + p * 16 + (j % 2) * 8));
#pragma GCC unroll 16
        for (int m = 0; m < MR; ++m) {
            // One panel word holds the query's two values for pair p, so madd adds q0 * r0 + q1 *
            // r1 into each row's 32-bit lane.
            const __m256i b = _mm256_set1_epi32(qp[m]);
#pragma GCC unroll 8
            for (int j = 0; j < NG * 2; ++j)
                acc[m * NG * 2 + j] = _mm256_add_epi32(acc[m * NG * 2 + j], _mm256_madd_epi16(r[j], b));
        }
    }
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(out + i * 8), acc[i]);
}

// One accumulator lane belongs to one query and one row. Float sums depend on order, so the loop
// over coordinates must stay sequential; splitting a row over several accumulators would change
// scores.
template <int MR, int NG>
TARNEL_AVX2 __attribute__((noinline)) void asym_kernel_avx2(const float* grp, std::size_t gstride,
                                                             const float* panel, std::size_t d, float* out) {
    __m256 acc[MR * NG * 2];
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) acc[i] = _mm256_setzero_ps();
    const float* qp = panel;
    // Runs to d and not to the padded coordinate count, since the panel has d steps per block.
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
// Used when fewer than ng groups are left. For three and four queries ng is already 1, so those
// entries equal the ones in kSymAvx2.
constexpr SymKernelAvx2 kSymAvx2One[] = {nullptr, sym_kernel_avx2<1, 1>, sym_kernel_avx2<2, 1>,
                                         sym_kernel_avx2<3, 1>, sym_kernel_avx2<4, 1>};
constexpr AsymKernelAvx2 kAsymAvx2[] = {nullptr,
                                        asym_kernel_avx2<1, 3>,
                                        asym_kernel_avx2<2, 2>,
                                        asym_kernel_avx2<3, 1>,
                                        asym_kernel_avx2<4, 1>,
                                        asym_kernel_avx2<5, 1>,
                                        asym_kernel_avx2<6, 1>};
// Ends at two queries: from three on, groups_per_call_avx2 is 1, so take equals ng and the main
// table is chosen. Raising it for larger mr would need more entries here.
constexpr AsymKernelAvx2 kAsymAvx2One[] = {nullptr, asym_kernel_avx2<1, 1>, asym_kernel_avx2<2, 1>};

TARNEL_AVX2 void sym_score_avx2(const SymJob& job, const void* packed, const std::uint16_t*, std::size_t nrows,
                                const void* panel, std::size_t q0, std::size_t nqb, float* out, std::size_t ld) {
    // The last group may be partly padding; its surplus lanes are computed and stored like the
    // others. gstride has to equal the group size that SymStoreAvx2 writes.
    const std::size_t P = job.pairs, groups = (nrows + 15) / 16, gstride = P * 16;
    const auto* pk = static_cast<const std::int32_t*>(packed);
    const __m256 quarter = _mm256_set1_ps(0.25f), scale = _mm256_set1_ps(job.inv_rho_sq);
    // Room for four queries by two groups. The largest use is 64 values, from two queries by two
    // groups or four queries by one, and one query by three groups takes 48.
    alignas(32) std::int32_t acc[kMrSymAvx2 * 16 * 2];
    alignas(32) std::int64_t wide[kMrSymAvx2 * 16 * 2];
    for (std::size_t m0 = 0; m0 < nqb; m0 += kMrSymAvx2) {
        const std::size_t mr = std::min(kMrSymAvx2, nqb - m0), ng = groups_per_call_avx2(mr);
        // m0 is a multiple of the block width, so block m0 / kMrSymAvx2 starts at word m0 * P of
        // the panel.
        const std::int32_t* block = static_cast<const std::int32_t*>(panel) + m0 * P;
        for (std::size_t g = 0; g < groups;) {
            // Takes ng groups while that many remain, then single ones: 5 groups with one query go
            // as 3, 1, 1. Full tiles hold a multiple of six groups, so singles arise just in the
            // last tile of a range.
            const std::size_t take = groups - g >= ng ? ng : 1, cols = take * 16;
            const SymKernelAvx2 kernel = take == ng ? kSymAvx2[mr] : kSymAvx2One[mr];
            const std::int32_t* grp = pk + g * gstride;
            float* o = out + m0 * ld + g * 16;
            // prepare_symmetric sets narrow when even the doubled sum fits 32 bits, which holds up
            // to dim 1290: 2 * 1289 * 832050 = 2145024900. The shift by one then stands for mul =
            // 2, and bias is 0 because narrow excludes flipped rows.
            if (job.narrow) {
                kernel(grp, gstride, block, 0, P, acc);
                for (std::size_t m = 0; m < mr; ++m)
                    for (std::size_t j = 0; j < cols; j += 8) {
                        const __m256i t = _mm256_load_si256(reinterpret_cast<const __m256i*>(acc + m * cols + j));
                        const __m256 sc = _mm256_cvtepi32_ps(_mm256_slli_epi32(t, 1));
                        // The two multiplications stay separate and in the order of the scalar
                        // tier, so equal integer sums give equal floats.
                        _mm256_storeu_ps(o + m * ld + j, _mm256_mul_ps(_mm256_mul_ps(sc, quarter), scale));
                    }
            } else {
                std::fill(wide, wide + mr * cols, std::int64_t{0});
                // A chunk is as many pairs as can be summed without overflowing 32 bits. At dim
                // 2048 a pair adds at most 2 * 2047 * 2047 = 8380418, so a chunk has 256 pairs and
                // the 1024 pairs take four kernel calls.
                for (std::size_t pb = 0; pb < P; pb += job.chunk_pairs) {
                    kernel(grp, gstride, block, pb, std::min(P, pb + job.chunk_pairs), acc);
                    for (std::size_t j = 0; j < mr * cols; j += 8) {
                        const __m256i t = _mm256_load_si256(reinterpret_cast<const __m256i*>(acc + j));
                        auto* w = reinterpret_cast<__m256i*>(wide + j);
                        // The eight 32-bit sums are sign-extended into two vectors of four 64-bit
                        // totals, low half first, so wide keeps the row order of acc.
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
    // The stride counts the padded, even number of coordinates, as AsymStoreAvx2 lays them out,
    // while the panel below is stepped by d itself.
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
                // mean_f is indexed by the query's number in the whole job, unlike `panel` and
                // `out`, which start at this call's first query.
                const __m256 mf = _mm256_set1_ps(job.mean_f[q0 + m0 + m]);
                for (std::size_t j = 0; j < cols; j += 8)
                    _mm256_storeu_ps(out + (m0 + m) * ld + g * 16 + j,
                                     _mm256_mul_ps(_mm256_sub_ps(_mm256_load_ps(acc + m * cols + j), mf), inv_rho));
            }
            g += take;
        }
    }
}

// Asymmetric search for a few queries: the tile keeps the symmetric layout
// (two ranks per word) and each pair becomes floats where it is used, which
// saves the float tile's conversion pass and its doubled bytes. The
// multiply-adds are the same, in the same order, as asym_kernel_*.
constexpr std::size_t kFewQueries = 3;

// For each pair the low rank is added before the high one, which keeps the coordinates of a row in
// ascending order as in the float-tile kernel. Loops over groups and queries can be nested either
// way, since they touch separate accumulators.
template <int MR, int NG>
TARNEL_AVX2 __attribute__((noinline)) void asym_pairs_kernel_avx2(const std::int32_t* grp, std::size_t gstride,
                                                                   const float* panel, std::size_t d, float* out) {
    __m256 acc[MR * NG * 2];
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) acc[i] = _mm256_setzero_ps();
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    const std::size_t pairs = (d + 1) / 2;
    const float* qp = panel;
    // A pair covers two coordinates, and the panel has one step of kMrAsymAvx2 floats per
    // coordinate, hence the double step.
    for (std::size_t p = 0; p < pairs; ++p, qp += 2 * kMrAsymAvx2) {
        // False for the last pair of an odd dim. The panel has no step for that missing
        // coordinate, so reading it would leave the block.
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
// Indexed by the query count, one to kFewQueries; a larger kFewQueries needs more entries in this
// table and the next.
constexpr AsymPairsKernelAvx2 kAsymPairsAvx2[] = {nullptr, asym_pairs_kernel_avx2<1, 3>,
                                                  asym_pairs_kernel_avx2<2, 2>, asym_pairs_kernel_avx2<3, 1>};
constexpr AsymPairsKernelAvx2 kAsymPairsAvx2One[] = {nullptr, asym_pairs_kernel_avx2<1, 1>,
                                                     asym_pairs_kernel_avx2<2, 1>, asym_pairs_kernel_avx2<3, 1>};

TARNEL_AVX2 void asym_pairs_pack_avx2(const AsymJob& job, const std::uint16_t* rows, std::size_t nrows, void* out) {
    // Reuses the symmetric store with the flip off, because the kernel widens the ranks as
    // unsigned values.
    pack_tile_avx2<false>(rows, nrows, job.dim, SymStoreAvx2{static_cast<std::int32_t*>(out), (job.dim + 1) / 2});
}

TARNEL_AVX2 void asym_pairs_score_avx2(const AsymJob& job, const void* packed, const std::uint16_t*,
                                       std::size_t nrows, const void* panel, std::size_t q0, std::size_t nqb,
                                       float* out, std::size_t ld) {
    const std::size_t d = job.dim, groups = (nrows + 15) / 16, gstride = (d + 1) / 2 * 16;
    const auto* pk = static_cast<const std::int32_t*>(packed);
    const __m256 inv_rho = _mm256_set1_ps(job.inv_rho);
    alignas(32) float acc[kFewQueries * 3 * 16];
    // asym_ops picks this function by the job's total query count, so the bound holds for each
    // call. The queries then fit in the panel's first block, which is why there is no loop over
    // blocks.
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

// ---------------------------------------------------------------------------
// AVX-512 tiers. Packed groups are 32 rows (two vectors per coordinate or
// pair): symmetric pair p at [p * 32], asymmetric coordinate i at [i * 32].

TARNEL_AVX512 TARNEL_INLINE void transpose16x16_epi32(__m512i r[16]) {
    // Works like the 8x8 version with one more round. Selectors 0x44 and 0xEE pair up the lower
    // and upper two lanes of their inputs, then 0x88 and 0xDD pick the even and odd lanes. So r[c]
    // gets lane 0 of u[c], u[4 + c], u[8 + c] and u[12 + c], which is column c of rows 0..15 in
    // order.
    __m512i t[16], u[16];
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
        u[4 * i + 0] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    // u[4i + c], 128-bit lane L: column 4L + c of rows 4i..4i+3.
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) {
        const __m512i x0 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x44);
        const __m512i x1 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xEE);
        const __m512i y0 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x44);
        const __m512i y1 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xEE);
        r[c] = _mm512_shuffle_i32x4(x0, y0, 0x88);
        r[4 + c] = _mm512_shuffle_i32x4(x0, y0, 0xDD);
        r[8 + c] = _mm512_shuffle_i32x4(x1, y1, 0x88);
        r[12 + c] = _mm512_shuffle_i32x4(x1, y1, 0xDD);
    }
}

// Loads 32 ranks from coordinate 2 * b of 16 rows starting at `base` (row
// r0), the top bits flipped when asked. Full blocks of 16 rows take plain
// loads; at the end of a row or of the tile the load is masked, and rows past
// the tile are zero.
template <bool Full, bool Flip>
TARNEL_AVX512 TARNEL_INLINE void load16(const std::uint16_t* base, std::size_t d, std::size_t valid,
                                        __mmask32 mask, __m512i r[16]) {
    // Same role as in load8: it moves ranks into signed range for the 16-bit multiply-add, and is
    // applied after loading, to padding as well.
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
            // Rows of this half that exist. A tile of 40 rows gives 16 and 16 for its first group,
            // then 8 and 0 for its second.
            const std::size_t valid = r0 < nrows ? std::min<std::size_t>(16, nrows - r0) : 0;
            const std::uint16_t* base = rows + r0 * d;
            // The 16 rows are 16 interleaved streams, which the hardware
            // prefetchers follow poorly: fetch the next 16 rows linearly
            // instead, a KiB per block (the blocks cover 32 * d bytes).
            const char* ahead = reinterpret_cast<const char*>(base + 16 * d);
            for (std::size_t b = 0; b < P; b += 16) {
                for (std::size_t line = 0; line < 1024; line += 64) _mm_prefetch(ahead + b * 64 + line, _MM_HINT_T0);
                __m512i r[16];
                // Ranks left in the row, at most 32. At d = 100 the last block starts at pair 48,
                // so e = 4 and the mask below is 0xF.
                const std::size_t e = std::min<std::size_t>(32, d - 2 * b);
                if (valid == 16 && e == 32) {
                    // The mask argument is ignored by the Full version, so 0 is passed.
                    load16<true, Flip>(base + 2 * b, d, 16, 0, r);
                } else {
                    // A full row needs its own case, since shifting a 32-bit 1 by 32 is undefined.
                    // Masked-out elements are not read, so the load cannot fault past the last
                    // row.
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
    std::int32_t* out;
    std::size_t pairs;
    TARNEL_AVX512 TARNEL_INLINE void operator()(std::size_t g, std::size_t h, std::size_t b, std::size_t np,
                                                const __m512i* r) const {
        // Groups are pairs * 32 words long; h selects the first or second 16 lanes of each pair.
        // Blocks past the last pair are cut by np so that nothing lands outside the group.
        std::int32_t* dst = out + (g * pairs + b) * 32 + h * 16;
#pragma GCC unroll 16
        for (std::size_t j = 0; j < 16; ++j)
            if (j < np) _mm512_store_si512(dst + j * 32, r[j]);
    }
};

// Asymmetric groups: coordinate i of the 32 rows at [i * 32], as floats.
struct AsymStore512 {
    float* out;
    std::size_t coords;  // 2 * pairs
    TARNEL_AVX512 TARNEL_INLINE void operator()(std::size_t g, std::size_t h, std::size_t b, std::size_t np,
                                                const __m512i* r) const {
        // Splits each word into its two ranks, low half first, and converts them as non-negative
        // integers, so no rank above 32767 turns negative.
        const __m512i low = _mm512_set1_epi32(0xFFFF);
        float* dst = out + (g * coords + 2 * b) * 32 + h * 16;
#pragma GCC unroll 16
        for (std::size_t j = 0; j < 16; ++j) {
            if (j >= np) break;
            _mm512_store_ps(dst + (2 * j) * 32, _mm512_cvtepi32_ps(_mm512_and_si512(r[j], low)));
            _mm512_store_ps(dst + (2 * j + 1) * 32, _mm512_cvtepi32_ps(_mm512_srli_epi32(r[j], 16)));
        }
    }
};

TARNEL_AVX512 void sym_pack_avx512(const SymJob& job, const std::uint16_t* rows, std::size_t nrows, void* out) {
    // As in the AVX2 tier, the flip has to match the query values, mul and bias held in the job.
    const SymStore512 store{static_cast<std::int32_t*>(out), job.pairs};
    if (job.row_flip) pack_tile_avx512<true>(rows, nrows, job.dim, store);
    else pack_tile_avx512<false>(rows, nrows, job.dim, store);
}

TARNEL_AVX512 void asym_pack_avx512(const AsymJob& job, const std::uint16_t* rows, std::size_t nrows, void* out) {
    pack_tile_avx512<false>(rows, nrows, job.dim, AsymStore512{static_cast<float*>(out), 2 * ((job.dim + 1) / 2)});
}

// Twelve queries by one group need 24 accumulators, 2 row vectors and 1 broadcast, 27 of the 32
// AVX-512 registers. It must divide kQueryBlock, so that each score call starts on a block
// boundary of the panel.
constexpr std::size_t kMrAvx512 = 12;

// Gives 12 accumulator vectors for one, two and three queries; from four on, a single group gives
// at least 8.
constexpr std::size_t groups_per_call_512(std::size_t mr) { return mr == 1 ? 6 : mr == 2 ? 3 : mr == 3 ? 2 : 1; }

// The symmetric AVX-512 kernels differ only in the pairwise multiply-add:
// VNNI's vpdpwssd, or vpmaddwd plus vpaddd.
#define TARNEL_DOT_VNNI(acc, a, b) _mm512_dpwssd_epi32(acc, a, b)
// Both forms wrap rather than saturate and add the same products, so the two tiers agree on the
// integer sums for as long as those fit 32 bits.
#define TARNEL_DOT_BW(acc, a, b) _mm512_add_epi32(acc, _mm512_madd_epi16(a, b))

// Defines a kernel that sums pairs [pb, pe) into 32-bit lanes, with the contract of
// sym_kernel_avx2 but 32 rows per group, 12 queries per panel step and 64-byte alignment for grp
// and out. The target is a parameter because the VNNI instruction may be emitted just in functions
// enabled for it.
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

TARNEL_SYM512_KERNEL(vnni, TARNEL_AVX512_VNNI, TARNEL_DOT_VNNI)
TARNEL_SYM512_KERNEL(bw, TARNEL_AVX512, TARNEL_DOT_BW)

using SymKernel512 = void (*)(const std::int32_t*, std::size_t, const std::int32_t*, std::size_t, std::size_t,
                              std::int32_t*);
// Indexed by mr, 0 to kMrAvx512. The second template argument must equal groups_per_call_512(mr),
// because the caller works out its output stride from that function.
#define TARNEL_KERNEL_TABLE(K)                                                                                   \
    {                                                                                                            \
        nullptr, K<1, 6>, K<2, 3>, K<3, 2>, K<4, 1>, K<5, 1>, K<6, 1>, K<7, 1>, K<8, 1>, K<9, 1>, K<10, 1>,      \
            K<11, 1>, K<12, 1>                                                                                   \
    }
// Stops at three queries, the last count for which groups_per_call_512 exceeds 1; beyond that the
// main table is always the one used.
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
    // Groups are counted with the last one rounded up, and the stride matches SymStore512.
    const std::size_t P = job.pairs, groups = (nrows + 31) / 32, gstride = P * 32;
    const auto* pk = static_cast<const std::int32_t*>(packed);
    const __m512 quarter = _mm512_set1_ps(0.25f), scale = _mm512_set1_ps(job.inv_rho_sq);
    // Twelve queries by 32 rows fill this completely. One, two or three queries with 6, 3 or 2
    // groups use 192 values, so changing groups_per_call_512 means checking this size.
    alignas(64) std::int32_t acc[kMrAvx512 * 32];
    alignas(64) std::int64_t wide[kMrAvx512 * 32];
    for (std::size_t m0 = 0; m0 < nqb; m0 += kMrAvx512) {
        const std::size_t mr = std::min(kMrAvx512, nqb - m0), ng = groups_per_call_512(mr);
        const std::int32_t* block = static_cast<const std::int32_t*>(panel) + m0 * P;
        for (std::size_t g = 0; g < groups;) {
            // With one query and 8 groups this takes 6, then 1, then 1. cols is also the distance
            // between two queries' sums in acc.
            const std::size_t take = groups - g >= ng ? ng : 1, cols = take * 32;
            const SymKernel512 kernel = take == ng ? kernels[mr] : one_group[mr];
            const std::int32_t* grp = pk + g * gstride;
            float* o = out + m0 * ld + g * 32;
            if (job.narrow) {
                kernel(grp, gstride, block, 0, P, acc);
                for (std::size_t m = 0; m < mr; ++m)
                    for (std::size_t j = 0; j < cols; j += 16) {
                        const __m512i t = _mm512_load_si512(acc + m * cols + j);
                        // Doubling in place is the mul = 2 of the unflipped form; narrow
                        // guarantees that the doubled sum still fits 32 bits.
                        const __m512 sc = _mm512_cvtepi32_ps(_mm512_slli_epi32(t, 1));
                        _mm512_storeu_ps(o + m * ld + j, _mm512_mul_ps(_mm512_mul_ps(sc, quarter), scale));
                    }
            } else {
                std::fill(wide, wide + mr * cols, std::int64_t{0});
                // The 32-bit sums are emptied into 64-bit totals after each chunk, before they
                // could overflow. At dim 32768 a single pair can reach 2147352578, so a chunk is
                // then one pair.
                for (std::size_t pb = 0; pb < P; pb += job.chunk_pairs) {
                    kernel(grp, gstride, block, pb, std::min(P, pb + job.chunk_pairs), acc);
                    for (std::size_t j = 0; j < mr * cols; j += 16) {
                        const __m512i t = _mm512_load_si512(acc + j);
                        const __m512i lo = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(t));
                        const __m512i hi = _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(t, 1));
                        // Lanes 0..7 go to wide + j and lanes 8..15 to wide + j + 8, which keeps
                        // finish_wide reading rows in order.
                        _mm512_store_si512(wide + j, _mm512_add_epi64(_mm512_load_si512(wide + j), lo));
                        _mm512_store_si512(wide + j + 8, _mm512_add_epi64(_mm512_load_si512(wide + j + 8), hi));
                    }
                }
                for (std::size_t m = 0; m < mr; ++m) finish_wide(job, wide + m * cols, cols, q0 + m0 + m, o + m * ld);
            }
            g += take;
        }
    }
}

// Fits the TileOps signature by dropping the stored rows, which packed tiers do not need, and
// binds the VNNI kernels. Its pack step is the one shared with the BW tier, as both read the same
// layout.
void sym_score_vnni(const SymJob& job, const void* packed, const std::uint16_t*, std::size_t nrows,
                    const void* panel, std::size_t q0, std::size_t nqb, float* out, std::size_t ld) {
    sym_score_avx512(kSymVnni, kSymVnniOne, job, packed, nrows, panel, q0, nqb, out, ld);
}

void sym_score_bw(const SymJob& job, const void* packed, const std::uint16_t*, std::size_t nrows, const void* panel,
                  std::size_t q0, std::size_t nqb, float* out, std::size_t ld) {
    sym_score_avx512(kSymBw, kSymBwOne, job, packed, nrows, panel, q0, nqb, out, ld);
}

// The 32-row counterpart of asym_kernel_avx2: each lane adds its row's products in coordinate
// order, so neither MR nor NG affects a score.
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

TARNEL_AVX512 void asym_score_avx512(const AsymJob& job, const void* packed, const std::uint16_t*,
                                     std::size_t nrows, const void* panel, std::size_t q0, std::size_t nqb,
                                     float* out, std::size_t ld) {
    // gstride uses the padded coordinate count written by AsymStore512. Using d here would
    // misplace every group after the first when the dim is odd.
    const std::size_t d = job.dim, groups = (nrows + 31) / 32, gstride = 2 * ((d + 1) / 2) * 32;
    const auto* pk = static_cast<const float*>(packed);
    const __m512 inv_rho = _mm512_set1_ps(job.inv_rho);
    alignas(64) float acc[kMrAvx512 * 32];
    for (std::size_t m0 = 0; m0 < nqb; m0 += kMrAvx512) {
        const std::size_t mr = std::min(kMrAvx512, nqb - m0), ng = groups_per_call_512(mr);
        const float* block = static_cast<const float*>(panel) + m0 * d;
        for (std::size_t g = 0; g < groups;) {
            const std::size_t take = groups - g >= ng ? ng : 1, cols = take * 32;
            const AsymKernel512 kernel = take == ng ? kAsym512[mr] : kAsym512One[mr];
            kernel(pk + g * gstride, gstride, block, d, acc);
            for (std::size_t m = 0; m < mr; ++m) {
                // The mean term is taken off once per query after the kernel, so the kernel can
                // multiply raw ranks.
                const __m512 mf = _mm512_set1_ps(job.mean_f[q0 + m0 + m]);
                for (std::size_t j = 0; j < cols; j += 16)
                    _mm512_storeu_ps(out + (m0 + m) * ld + g * 32 + j,
                                     _mm512_mul_ps(_mm512_sub_ps(_mm512_load_ps(acc + m * cols + j), mf), inv_rho));
            }
            g += take;
        }
    }
}

// Reads the two-ranks-per-word tile and converts at the point of use. Each conversion is shared by
// the MR queries, low rank first, to keep the coordinate order.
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
        // With an odd dim the last word's upper half is padding and the panel has no matching
        // step, so the second multiply-add is skipped.
        const bool second = 2 * p + 1 < d;
#pragma GCC unroll 16
        for (int j = 0; j < NG * 2; ++j) {
            const __m512i w = _mm512_load_si512(grp + (j / 2) * gstride + p * 32 + (j % 2) * 16);
            const __m512 lo = _mm512_cvtepi32_ps(_mm512_and_si512(w, low));
            const __m512 hi = _mm512_cvtepi32_ps(_mm512_srli_epi32(w, 16));
#pragma GCC unroll 16
            for (int m = 0; m < MR; ++m) {
                __m512& a = acc[m * NG * 2 + j];
                a = _mm512_fmadd_ps(lo, _mm512_set1_ps(qp[m]), a);
                if (second) a = _mm512_fmadd_ps(hi, _mm512_set1_ps(qp[kMrAvx512 + m]), a);
            }
        }
    }
#pragma GCC unroll 32
    for (int i = 0; i < MR * NG * 2; ++i) _mm512_store_ps(out + i * 16, acc[i]);
}

using AsymPairsKernel512 = void (*)(const std::int32_t*, std::size_t, const float*, std::size_t, float*);
// The group counts 6, 3 and 2 follow groups_per_call_512 for one, two and three queries.
constexpr AsymPairsKernel512 kAsymPairs512[] = {nullptr, asym_pairs_kernel_avx512<1, 6>,
                                                asym_pairs_kernel_avx512<2, 3>, asym_pairs_kernel_avx512<3, 2>};
constexpr AsymPairsKernel512 kAsymPairs512One[] = TARNEL_KERNEL_TABLE_ONE(asym_pairs_kernel_avx512);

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
    // Filled exactly by each allowed shape: 1 query by 192 rows, 2 by 96 and 3 by 64.
    alignas(64) float acc[kFewQueries * 2 * 32];
    // mr indexes the kernel tables directly, so a call with more than kFewQueries queries would
    // read past them.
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

// ---------------------------------------------------------------------------
// Tier tables.

void check_tier(RankTier tier) {
    // The CPU is probed on the first call and the answer kept; the initialisation of a local
    // static is thread-safe.
    static const FeatureSet have = detect_cpu_features();
    // Callers can name a tier explicitly, so it is checked against the processor itself. Without
    // this, an unsupported tier would stop at an illegal instruction in the middle of a scan.
    TARNEL_ASSERT(has_all(have, rank_tier_features(tier)),
                  cat("tarnel: the ", rank_tier_name(tier), " kernels need CPU features this processor lacks"));
}

TileOps<SymJob> sym_ops(RankTier tier, const SymJob& job) {
    check_tier(tier);
    // A pair of ranks stays 4 bytes: dim 1023 has 512 pairs and so 2048 packed bytes per row.
    const std::size_t packed = job.pairs * 4;
    switch (tier) {
        case RankTier::kAvx512Vnni:
            return {32, packed, kMrAvx512, sym_pack_avx512, sym_score_vnni, filter_avx512};
        case RankTier::kAvx512: return {32, packed, kMrAvx512, sym_pack_avx512, sym_score_bw, filter_avx512};
        case RankTier::kAvx2: return {16, packed, kMrSymAvx2, sym_pack_avx2, sym_score_avx2, filter_avx2};
        case RankTier::kScalar: break;
    }
    // Reached for kScalar. Width 0 means no panel is built, and the null pack makes the scan pass
    // rows as stored.
    return {1, 0, 0, nullptr, sym_score_scalar, filter_scalar};
}

TileOps<AsymJob> asym_ops(RankTier tier, const AsymJob& job) {
    check_tier(tier);
    // Bytes per row for the two layouts: two floats per pair, or two 16-bit ranks per pair. At dim
    // 1024 that is 4096 against 2048.
    const std::size_t packed = (job.dim + 1) / 2 * 8, pairs = (job.dim + 1) / 2 * 4;
    // Decided on the whole job's query count and not on a block's, because the tile layout and the
    // score function must fit together for the entire scan.
    if (job.nq <= kFewQueries) {
        switch (tier) {
            case RankTier::kAvx512Vnni:
            case RankTier::kAvx512:
                return {32, pairs, kMrAvx512, asym_pairs_pack_avx512, asym_pairs_score_avx512, filter_avx512};
            case RankTier::kAvx2:
                return {16, pairs, kMrAsymAvx2, asym_pairs_pack_avx2, asym_pairs_score_avx2, filter_avx2};
            case RankTier::kScalar: break;
        }
    }
    switch (tier) {
        // Both AVX-512 tiers share these functions, as VNNI offers integer dot products and this
        // path multiplies floats.
        case RankTier::kAvx512Vnni:
        case RankTier::kAvx512:
            return {32, packed, kMrAvx512, asym_pack_avx512, asym_score_avx512, filter_avx512};
        case RankTier::kAvx2: return {16, packed, kMrAsymAvx2, asym_pack_avx2, asym_score_avx2, filter_avx2};
        case RankTier::kScalar: break;
    }
    return {1, 0, 0, nullptr, asym_score_scalar, filter_scalar};
}

// Query panels for [qa, qb): block b holds queries qa + b * mr + m at
// [b * K * mr + k * mr + m], zero past qb (K = pairs or coordinates).
template <class T>
void fill_panel(const T* src, std::size_t row_len, std::size_t qa, std::size_t qb, std::size_t mr, T* panel) {
    // Rounds up, so 5 queries at width 4 make two blocks; the second holds query 4 in slot 0 and
    // zeros in slots 1 to 3.
    const std::size_t blocks = (qb - qa + mr - 1) / mr;
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t m = 0; m < mr; ++m) {
            const std::size_t q = qa + b * mr + m;
            T* dst = panel + b * row_len * mr + m;
            // Consecutive coordinates of one query lie mr apart, which puts the mr values a kernel
            // broadcasts for step k side by side.
            for (std::size_t k = 0; k < row_len; ++k) dst[k * mr] = q < qb ? src[q * row_len + k] : T{};
        }
}

std::size_t panel_len(std::size_t row_len, std::size_t count, std::size_t mr) {
    // The count is rounded up to whole blocks before multiplying: 5 queries at width 4 with rows
    // of 3 need 8 * 3 = 24 elements. Width 0 would divide by zero, so it returns 0 first.
    return mr == 0 ? 0 : (count + mr - 1) / mr * mr * row_len;
}

void build_panel(const SymJob& job, std::size_t qa, std::size_t qb, std::size_t mr, void* out) {
    // The panel buffer is allocated as 32-bit words for both jobs; int32_t here and float in the
    // other overload have that same size, so one length serves both.
    fill_panel(job.qpairs.data(), job.pairs, qa, qb, mr, static_cast<std::int32_t*>(out));
}

void build_panel(const AsymJob& job, std::size_t qa, std::size_t qb, std::size_t mr, void* out) {
    fill_panel(job.u.data(), job.dim, qa, qb, mr, static_cast<float*>(out));
}

// Must return the row length that build_panel uses, since scan_rows sizes the panel and finds its
// blocks with it.
std::size_t panel_row_len(const SymJob& job) { return job.pairs; }
std::size_t panel_row_len(const AsymJob& job) { return job.dim; }

// ---------------------------------------------------------------------------
// The scan.

// Rows per tile: about kTileBytes packed, in whole steps of six groups (a
// multiple of every kernel's groups per call), at most kMaxTileRows unless
// one step is larger.
template <class Job>
std::size_t tile_rows(const TileOps<Job>& ops, std::size_t dim) {
    const std::size_t row_bytes = ops.pack ? ops.packed_row_bytes : 2 * dim;
    const std::size_t step = 6 * ops.group_rows;
    // Both quotients round down and the first can be 0. At dim 1024 with groups of 32, a step of
    // 192 rows takes 393216 bytes, so the result is one step, 192 rows; at dim 128 five steps
    // would fit, but the row cap allows three, 576 rows.
    const std::size_t steps = std::min(kTileBytes / (row_bytes * step), kMaxTileRows / step);
    return std::max<std::size_t>(steps, 1) * step;
}

// Scores queries [qa, qb) against rows [lo, hi) tile by tile and hands each
// query's scores for a tile to sink(q, first_row, scores, count), tiles in
// ascending row order.
template <class Job, class Sink>
void scan_rows(const Job& job, const TileOps<Job>& ops, const RankRows& rows, std::size_t lo, std::size_t hi,
               std::size_t qa, std::size_t qb, Sink&& sink) {
    if (lo >= hi || qa >= qb) return;
    const std::size_t tr = tile_rows(ops, rows.dim);
    AlignedArray<unsigned char> packed(ops.pack ? tr * ops.packed_row_bytes : 0);
    // One line of tr floats per query of a block. tr is a whole number of groups, which leaves
    // room for the padding lanes that score writes.
    AlignedArray<float> scores(kQueryBlock * tr);
    const std::size_t row_len = panel_row_len(job);
    AlignedArray<std::uint32_t> panel(panel_len(row_len, qb - qa, ops.mr));
    // Built once and reused for every tile, since the queries do not change during the scan.
    if (ops.mr) build_panel(job, qa, qb, ops.mr, panel.get());
    for (std::size_t t = lo; t < hi; t += tr) {
        const std::size_t nrows = std::min(tr, hi - t);
        const std::uint16_t* src = rows.ranks + t * rows.dim;
        // Packing happens once per tile and is shared by all the query blocks that follow, so its
        // cost is spread over the queries.
        if (ops.pack) ops.pack(job, src, nrows, packed.get());
        for (std::size_t q0 = qa; q0 < qb; q0 += kQueryBlock) {
            const std::size_t nqb = std::min(kQueryBlock, qb - q0);
            // q0 - qa is a multiple of 48, hence of each panel width (4, 6 and 12), so this offset
            // always lands on the start of a block.
            const std::uint32_t* block = panel.get() + (q0 - qa) * row_len;
            ops.score(job, packed.get(), src, nrows, block, q0, nqb, scores.get(), tr);
            // Just nrows scores per query are passed on, which cuts off the padding lanes of a
            // partial last group.
            for (std::size_t m = 0; m < nqb; ++m) sink(q0 + m, t, scores.get() + m * tr, nrows);
        }
    }
}

template <class Job>
void scan_top_k(const Job& job, const TileOps<Job>& ops, const RankRows& rows, std::size_t lo, std::size_t hi,
                std::size_t qa, std::size_t qb, std::vector<TopK>& tops) {
    // tops is indexed from the first query of this call, and row0 turns positions within a tile
    // into row ids of the whole store.
    scan_rows(job, ops, rows, lo, hi, qa, qb, [&](std::size_t q, std::size_t row0, const float* s, std::size_t n) {
        ops.filter(tops[q - qa], s, n, row0);
    });
}

template <class Job>
void run(const Job& job, const TileOps<Job>& ops, const RankRows& rows, std::size_t k_eff, SearchResult* result,
         float* all_scores) {
    const std::size_t nq = job.nq;
    const std::size_t n = static_cast<std::size_t>(rows.n);
    // In this mode the scan runs on the calling thread, and k_eff and result are not used, so
    // result may be null.
    if (all_scores != nullptr) {
        scan_rows(job, ops, rows, 0, n, 0, nq, [&](std::size_t q, std::size_t row0, const float* s, std::size_t c) {
            std::memcpy(all_scores + q * n + row0, s, c * sizeof *s);
        });
        return;
    }

    const RankSearchPlan plan = rank_search_plan(nq, n, k_eff, pool_threads());
    const std::size_t group = plan.group_queries;
    const std::size_t groups = (nq + group - 1) / group;
    float* out_scores = result->scores.data();
    std::int64_t* out_ids = result->ids.data();

    auto make_tops = [](std::size_t count, std::size_t k) {
        std::vector<TopK> tops;
        tops.reserve(count);
        for (std::size_t i = 0; i < count; ++i) tops.emplace_back(k);
        return tops;
    };

    if (plan.row_chunks <= 1) {
        // Whole groups per task: each query's collector sees every row in order.
        parallel_for(0, groups, 1, [&](std::size_t glo, std::size_t ghi) {
            std::vector<TopK::Entry> scratch;
            for (std::size_t g = glo; g < ghi; ++g) {
                // Each task writes the result rows of its own queries, k_eff entries from q *
                // k_eff, so tasks share no output and need no lock.
                const std::size_t qa = g * group, qb = std::min(nq, qa + group);
                std::vector<TopK> tops = make_tops(qb - qa, k_eff);
                scan_top_k(job, ops, rows, 0, n, qa, qb, tops);
                for (std::size_t q = qa; q < qb; ++q)
                    tops[q - qa].write_row(scratch, out_scores + q * k_eff, out_ids + q * k_eff, k_eff);
            }
        });
        return;
    }

    // Row chunks per group, each keeping its own best k_eff per query. The
    // kept set of a collector is the first k_eff candidates in (score desc,
    // id asc) order whatever the push order, so the union of the chunks'
    // sets pushed into a fresh collector keeps exactly what one pass over all
    // rows would.
    const std::size_t chunks = plan.row_chunks;
    std::vector<std::size_t> bound(chunks + 1);
    // Bounds are rounded down to multiples of 64: 1000 rows in 3 chunks split at 320 and 640. With
    // few rows some chunks are empty, as 100 rows in 4 chunks give 0, 0, 0, 64, 100; scan_rows
    // returns at once for those.
    for (std::size_t c = 0; c < chunks; ++c) bound[c] = (n * c / chunks) & ~std::size_t{63};
    bound[chunks] = n;
    // One line of k_eff entries per chunk and query, reused by every query group. Distinct chunks
    // write distinct lines, so the parallel tasks do not collide.
    std::vector<float> chunk_scores(chunks * group * k_eff);
    std::vector<std::int64_t> chunk_ids(chunks * group * k_eff);
    std::vector<TopK::Entry> scratch;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t qa = g * group, qb = std::min(nq, qa + group), gq = qb - qa;
        parallel_for(0, chunks, 1, [&](std::size_t clo, std::size_t chi) {
            std::vector<TopK::Entry> local;
            for (std::size_t c = clo; c < chi; ++c) {
                const std::size_t r0 = bound[c], r1 = bound[c + 1];
                // A chunk cannot supply more candidates than it has rows, so its collectors are no
                // larger than that, though each still owns a full line of k_eff entries.
                std::vector<TopK> tops = make_tops(gq, std::min(k_eff, r1 - r0));
                scan_top_k(job, ops, rows, r0, r1, qa, qb, tops);
                for (std::size_t i = 0; i < gq; ++i) {
                    const std::size_t at = (c * group + i) * k_eff;
                    tops[i].write_row(local, chunk_scores.data() + at, chunk_ids.data() + at, k_eff);
                }
            }
        });
        // Runs after the chunks of this group are finished and before the next group overwrites
        // the buffers.
        for (std::size_t i = 0; i < gq; ++i) {
            TopK top(k_eff);
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::size_t at = (c * group + i) * k_eff;
                // The line ends at the first negative id, which is how a chunk with fewer than
                // k_eff entries is recognised.
                for (std::size_t j = 0; j < k_eff && chunk_ids[at + j] >= 0; ++j)
                    top.push(chunk_scores[at + j], static_cast<std::uint64_t>(chunk_ids[at + j]));
            }
            top.write_row(scratch, out_scores + (qa + i) * k_eff, out_ids + (qa + i) * k_eff, k_eff);
        }
    }
}

}  // namespace

// Picks the tier's functions and runs the scan. If all_scores is non-null it receives nq * n
// scores; otherwise result must already be sized for nq * k_eff scores and ids, because run writes
// through their data pointers without resizing.
void run_symmetric(const SymJob& job, const RankRows& rows, RankTier tier, std::size_t k_eff, SearchResult* result,
                   float* all_scores) {
    run(job, sym_ops(tier, job), rows, k_eff, result, all_scores);
}

// Follows the same output contract as run_symmetric; the query count in the job also decides which
// tile layout asym_ops selects.
void run_asymmetric(const AsymJob& job, const RankRows& rows, RankTier tier, std::size_t k_eff,
                    SearchResult* result, float* all_scores) {
    run(job, asym_ops(tier, job), rows, k_eff, result, all_scores);
}

}  // namespace rank_detail

}  // namespace tarnel
