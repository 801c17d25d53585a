// Row-scan kernels of the RankQuant searches.
//
// Asymmetric scans (query floats against packed codes):
//   - lookup-table scans: the portable one (every width, the reference), a
//     width-1 AVX-512 one that runs the same per-row sums 16 rows to a vector,
//     and the width-8 AVX-512 gather scan;
//   - fused multiply-add scans for widths 2 and 4 (Avx2, Avx512). For more
//     than a few queries a tile of rows is first decoded to floats, each code
//     once, in the lane order of the kernel; then every query of the call
//     multiplies into its own accumulators over those floats, a few queries
//     and rows at a time. With up to six queries (Avx512) codes are decoded
//     into registers and used at once. A query's lanes, FMA order and
//     reduction never depend on how many other queries share the call, so
//     scores are the same for any nq.
// Symmetric scans: for widths 1, 2 and 4 the coordinate-order float sum of
// the LUT is exact, so it is computed as an exact integer (VNNI dot products
// or popcounts) and converted once; width 8 keeps the LUT loop.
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

#include "kernels/simd.hpp"
#include "packing.hpp"

#define TQ_AVX2 __attribute__((target("avx2,fma")))
#define TQ_AVX512 __attribute__((target("avx512f,avx512dq")))
#define TQ_AVX512_GATHER __attribute__((target("avx512f,avx512bw")))
#define TQ_AVX512_CORE __attribute__((target("avx512f,avx512bw,avx512dq")))
#define TQ_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vnni")))
#define TQ_AVX512_POPCNT __attribute__((target("avx512f,avx512bw,avx512dq,avx512vpopcntdq")))
#define TQ_INLINE inline __attribute__((always_inline))

namespace tarnel {

// ---------------------------------------------------------------------------
// Dispatch.

const char* asym_kernel_name(AsymKernel k) {
    switch (k) {
        case AsymKernel::Avx512: return "avx512";
        case AsymKernel::Avx2: return "avx2";
        case AsymKernel::Scalar: break;
    }
    return "scalar";
}

AsymKernel select_asym_kernel(std::uint64_t dim, std::uint8_t bits, FeatureSet features) {
    if (bits != 2 && bits != 4) return AsymKernel::Scalar;
    if (has_all(features, kAvx512F | kAvx512DQ) && dim % 64 == 0) return AsymKernel::Avx512;
    if (has_all(features, kAvx2 | kFma) && dim % (bits == 2 ? 16 : 8) == 0) return AsymKernel::Avx2;
    return AsymKernel::Scalar;
}

bool select_width8_gather(std::uint64_t dim, FeatureSet features) {
    return has_all(features, kAvx512F | kAvx512BW) && dim % 16 == 0;
}

float code_centre(unsigned bits) { return (static_cast<float>(1u << bits) - 1.0f) * 0.5f; }

AsymPlan make_asym_plan(std::size_t dim, unsigned bits, float inv_doc_norm, FeatureSet features) {
    AsymPlan plan;
    plan.dim = dim;
    plan.bits = bits;
    plan.inv_doc_norm = inv_doc_norm;
    plan.kernel = bits <= 8 ? select_asym_kernel(dim, static_cast<std::uint8_t>(bits), features) : AsymKernel::Scalar;
    plan.gather8 = bits == 8 && select_width8_gather(dim, features);
    plan.features = features;
    return plan;
}

namespace {

constexpr const char* kUnreachableWidth = "internal error: entered unreachable code: bits validated in new()";

bool fma_path(const AsymPlan& plan) {
    return (plan.bits == 2 || plan.bits == 4) && plan.kernel != AsymKernel::Scalar;
}

// Avx512 at width 4 reads a 16-coordinate block as one little-endian qword
// broadcast to all lanes: even lanes see its low word (coordinates 0..7),
// odd lanes its high word (8..15). So lane 2p carries coordinate p and lane
// 2p + 1 coordinate 8 + p; the query is stored in that order, and the lanes
// go back to coordinate order (one permute) before the reduction.
bool permuted_lanes(const AsymPlan& plan) { return plan.kernel == AsymKernel::Avx512 && plan.bits == 4; }

std::size_t round_up(std::size_t x, std::size_t m) { return (x + m - 1) / m * m; }

template <std::size_t N, class F>
constexpr std::array<std::int32_t, N> make_table(F f) {
    std::array<std::int32_t, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = f(static_cast<int>(i));
    return a;
}

// Right shifts that bring code t of a big-endian word to bit 0 when the word
// is loaded little-endian (byte t / per_byte sits at bit 8 * (t / per_byte)).
constexpr int shift_w2(int t) { return 8 * (t / 4) + 6 - 2 * (t % 4); }
constexpr int shift_w4(int t) { return 8 * (t / 2) + 4 * (1 - t % 2); }

alignas(64) constexpr auto kShiftW2x16 = make_table<16>([](int l) { return shift_w2(l); });
alignas(64) constexpr auto kShiftW4Pairs = make_table<16>([](int l) { return shift_w4(l / 2); });
alignas(32) constexpr auto kShiftW2Lo = make_table<8>([](int l) { return shift_w2(l); });
alignas(32) constexpr auto kShiftW2Hi = make_table<8>([](int l) { return shift_w2(l + 8); });
alignas(32) constexpr auto kShiftW4x8 = make_table<8>([](int l) { return shift_w4(l); });
// Width 1: the bit of coordinate t of a little-endian loaded word.
alignas(64) constexpr auto kBitW1 = make_table<32>([](int t) {
    return static_cast<std::int32_t>(1u << (8 * (t / 8) + 7 - t % 8));
});

// Asks for the cache lines of [p, p + bytes) ahead of use: a tile's compute
// phase issues no loads of its own, so the next tile is requested first.
void prefetch_range(const std::uint8_t* p, std::size_t bytes) {
    for (std::size_t off = 0; off < bytes; off += 64) _mm_prefetch(reinterpret_cast<const char*>(p + off), _MM_HINT_T0);
}

// The Scratch slots of the scan kernels. Buffers are 64-byte aligned, so
// full-vector stores and loads of scratch rows never straddle cache lines.
enum ScratchSlot : std::size_t {
    kSlotQueryPtrs,    // per-query table or vector pointers
    kSlotQueryCopies,  // aligned copies of the queries
    kSlotRows,         // a tile of unpacked or decoded rows
    kSlotQueryLanes,   // queries laid out for the lanes of a kernel
    kSlotQueryConsts,  // per-query constants of that layout
    kSlotRowSums,      // per-row code sums
};

// ---------------------------------------------------------------------------
// Lookup-table scans.

// S = sum of lut[i * 2^bits + code_i], i ascending from 0.0; out = S * scale.
// Four rows run side by side so that their dependency chains overlap; each
// row's sum is the plain coordinate-order sum.
void lut_scores_portable(const std::uint8_t* rows, std::size_t count, std::size_t dim, unsigned bits,
                         const float* const* luts, std::size_t nq, float scale, float* out, std::size_t out_stride,
                         Scratch& scratch) {
    const std::size_t bpv = dim * bits / 8;
    const std::size_t tile = std::max<std::size_t>(4, 16384 / std::max<std::size_t>(dim, 1)) / 4 * 4;
    for (std::size_t r0 = 0; r0 < count; r0 += tile) {
        const std::size_t tr = std::min(tile, count - r0);
        const std::uint8_t* codes = rows + r0 * bpv;
        if (r0 + tr < count) prefetch_range(codes + tr * bpv, std::min(tile, count - r0 - tr) * bpv);
        if (bits != 8) {
            std::uint8_t* buf = scratch.get<std::uint8_t>(kSlotRows, tile * dim);
            for (std::size_t r = 0; r < tr; ++r) unpack_row(rows + (r0 + r) * bpv, dim, bits, buf + r * dim);
            codes = buf;
        }
        for (std::size_t qi = 0; qi < nq; ++qi) {
            const float* lut = luts[qi];
            float* o = out + qi * out_stride + r0;
            std::size_t r = 0;
            for (; r + 4 <= tr; r += 4) {
                const std::uint8_t* c0 = codes + r * dim;
                const std::uint8_t* c1 = c0 + dim;
                const std::uint8_t* c2 = c1 + dim;
                const std::uint8_t* c3 = c2 + dim;
                float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
                for (std::size_t i = 0; i < dim; ++i) {
                    const float* li = lut + (i << bits);
                    s0 += li[c0[i]];
                    s1 += li[c1[i]];
                    s2 += li[c2[i]];
                    s3 += li[c3[i]];
                }
                o[r] = s0 * scale;
                o[r + 1] = s1 * scale;
                o[r + 2] = s2 * scale;
                o[r + 3] = s3 * scale;
            }
            for (; r < tr; ++r) {
                const std::uint8_t* c = codes + r * dim;
                float s = 0.0f;
                for (std::size_t i = 0; i < dim; ++i) s += lut[(i << bits) + c[i]];
                o[r] = s * scale;
            }
        }
    }
}

// Width 1 on AVX-512: up to 64 rows as four vectors of 16 row lanes. Per
// 32-coordinate word the rows' words are gathered once; per coordinate a bit
// test gives the rows whose code is 1, a blend picks lut[2i] or lut[2i + 1]
// and one add accumulates it: the coordinate-order sum of every row.
template <int QC>
TQ_AVX512_CORE void lut1_block(const std::uint8_t* rows, std::size_t nrows, std::size_t bpv, const float* const* luts,
                               float scale, float* out, std::size_t out_stride) {
    const __m512i offsets = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(static_cast<int>(bpv)));
    __mmask16 valid[4];
    std::size_t lanes[4];
    for (int g = 0; g < 4; ++g) {
        const std::size_t first = 16 * static_cast<std::size_t>(g);
        lanes[g] = nrows > first ? std::min<std::size_t>(16, nrows - first) : 0;
        valid[g] = static_cast<__mmask16>((1u << lanes[g]) - 1);
    }
    __m512 sum[4][QC];
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g)
#pragma GCC unroll 4
        for (int q = 0; q < QC; ++q) sum[g][q] = _mm512_setzero_ps();

    const std::size_t words = bpv / 4;
    const std::size_t tail = bpv % 4;
    for (std::size_t w = 0; w <= words; ++w) {
        if (w == words && tail == 0) break;
        __m512i word[4];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            const std::uint8_t* base = rows + 16 * static_cast<std::size_t>(g) * bpv + 4 * w;
            if (w < words) {
                word[g] = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), valid[g], offsets, base, 1);
            } else {
                alignas(64) std::uint32_t t[16] = {};
                for (std::size_t l = 0; l < lanes[g]; ++l) std::memcpy(&t[l], base + l * bpv, tail);
                word[g] = _mm512_load_si512(t);
            }
        }
        const int ncoords = w < words ? 32 : static_cast<int>(8 * tail);
        for (int t = 0; t < ncoords; ++t) {
            const std::size_t i = 32 * w + static_cast<std::size_t>(t);
            const __m512i bit = _mm512_set1_epi32(kBitW1[t]);
            __mmask16 one[4];
#pragma GCC unroll 4
            for (int g = 0; g < 4; ++g) one[g] = _mm512_test_epi32_mask(word[g], bit);
#pragma GCC unroll 4
            for (int q = 0; q < QC; ++q) {
                const __m512 l0 = _mm512_set1_ps(luts[q][2 * i]);
                const __m512 l1 = _mm512_set1_ps(luts[q][2 * i + 1]);
#pragma GCC unroll 4
                for (int g = 0; g < 4; ++g) sum[g][q] = _mm512_add_ps(sum[g][q], _mm512_mask_blend_ps(one[g], l0, l1));
            }
        }
    }
    const __m512 vs = _mm512_set1_ps(scale);
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
#pragma GCC unroll 4
        for (int q = 0; q < QC; ++q) {
            alignas(64) float t[16];
            _mm512_store_ps(t, _mm512_mul_ps(sum[g][q], vs));
            float* o = out + q * out_stride + 16 * static_cast<std::size_t>(g);
            for (std::size_t l = 0; l < lanes[g]; ++l) o[l] = t[l];
        }
    }
}

TQ_AVX512_CORE void lut1_scores_avx512(const std::uint8_t* rows, std::size_t count, std::size_t dim,
                                       const float* const* luts, std::size_t nq, float scale, float* out,
                                       std::size_t out_stride) {
    const std::size_t bpv = dim / 8;
    for (std::size_t r0 = 0; r0 < count; r0 += 64) {
        const std::size_t n = std::min<std::size_t>(64, count - r0);
        const std::uint8_t* r = rows + r0 * bpv;
        for (std::size_t q0 = 0; q0 < nq;) {
            const std::size_t qc = std::min<std::size_t>(4, nq - q0);
            float* o = out + q0 * out_stride + r0;
            switch (qc) {
                case 1: lut1_block<1>(r, n, bpv, luts + q0, scale, o, out_stride); break;
                case 2: lut1_block<2>(r, n, bpv, luts + q0, scale, o, out_stride); break;
                case 3: lut1_block<3>(r, n, bpv, luts + q0, scale, o, out_stride); break;
                default: lut1_block<4>(r, n, bpv, luts + q0, scale, o, out_stride); break;
            }
            q0 += qc;
        }
    }
}

// Lane reductions of the Avx512 kernels (F only, so every AVX-512 path can
// use them): z = (A3 + A2) + (A1 + A0); y[l] = z[l] + z[l+8];
// x[l] = y[l] + y[l+4]; D = (x0 + x2) + (x1 + x3).
TQ_INLINE __attribute__((target("avx512f"))) float reduce_16x4(__m512 a0, __m512 a1, __m512 a2, __m512 a3) {
    const __m512 z = _mm512_add_ps(_mm512_add_ps(a3, a2), _mm512_add_ps(a1, a0));
    const __m256 zhi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(z), 1));
    const __m256 y = _mm256_add_ps(_mm512_castps512_ps256(z), zhi);
    const __m128 x = _mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1));
    const __m128 t = _mm_add_ps(x, _mm_movehl_ps(x, x));  // x0 + x2, x1 + x3
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// The same reduction for four sets at once, z_k = (A3 + A2) + (A1 + A0)
// already formed: D_k lands in lane 4k, each by exactly the additions above.
TQ_INLINE __attribute__((target("avx512f"))) __m512 reduce_z4(__m512 z0, __m512 z1, __m512 z2, __m512 z3) {
    // [y0 lanes 0-3 | y0 lanes 4-7 | y1 lanes 0-3 | y1 lanes 4-7], y[l] = z[l] + z[l+8]
    const __m512 y01 = _mm512_add_ps(_mm512_shuffle_f32x4(z0, z1, _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_f32x4(z0, z1, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512 y23 = _mm512_add_ps(_mm512_shuffle_f32x4(z2, z3, _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_f32x4(z2, z3, _MM_SHUFFLE(3, 2, 3, 2)));
    // [x0 | x1 | x2 | x3], x[l] = y[l] + y[l+4]
    const __m512 x = _mm512_add_ps(_mm512_shuffle_f32x4(y01, y23, _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm512_shuffle_f32x4(y01, y23, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512 t = _mm512_add_ps(x, _mm512_permute_ps(x, _MM_SHUFFLE(1, 0, 3, 2)));  // x0 + x2, x1 + x3
    return _mm512_add_ps(t, _mm512_permute_ps(t, _MM_SHUFFLE(2, 3, 0, 1)));
}

// The same reduction for sixteen sets z_0..z_15 as a transpose tree: every
// lane addition of the tree is one of the additions above, paired as above.
// D_k lands in lane kReduced16Natural[k], or kReduced16Paired[k] with
// Paired: then the z lanes are in the order of permuted_lanes() (coordinate
// l < 8 in lane 2l, 8 + l in lane 2l + 1), which the first step reads
// directly, so no permute back to coordinate order is needed.
template <bool Paired>
TQ_INLINE __attribute__((target("avx512f"))) __m512 reduce_z16(const __m512* z) {
    __m512 y[8];
    for (int i = 0; i < 8; ++i) {
        const __m512 a = z[2 * i], b = z[2 * i + 1];
        if (Paired) {  // per 128-bit lane j: [ya(2j), ya(2j+1), yb(2j), yb(2j+1)]
            y[i] = _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        } else {  // [ya 0-7 | yb 0-7]
            y[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
        }
    }
    __m512 x[4];
    for (int i = 0; i < 4; ++i) {
        const __m512 a = y[2 * i], b = y[2 * i + 1];
        if (Paired) {  // 128-bit lanes [x0 x1 of z4i, z4i+1 | x2 x3 of those | same for z4i+2, z4i+3]
            x[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
        } else {  // 128-bit lane m: x0..x3 of z_{4i+m}
            x[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
    if (Paired) {
        // 128-bit lane m of t[i]: x0 + x2, x1 + x3 of z_{8i+2m}, then of z_{8i+2m+1}
        __m512 t[2];
        for (int i = 0; i < 2; ++i)
            t[i] = _mm512_add_ps(_mm512_shuffle_f32x4(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_f32x4(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(3, 1, 3, 1)));
        return _mm512_add_ps(_mm512_shuffle_ps(t[0], t[1], _MM_SHUFFLE(2, 0, 2, 0)),
                             _mm512_shuffle_ps(t[0], t[1], _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // lane 4m + e of t01: x0 + x2, x1 + x3 of z_m, then of z_{4+m}; t23 likewise
    const __m512 t01 = _mm512_add_ps(_mm512_shuffle_ps(x[0], x[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_ps(x[0], x[1], _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512 t23 = _mm512_add_ps(_mm512_shuffle_ps(x[2], x[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_ps(x[2], x[3], _MM_SHUFFLE(3, 2, 3, 2)));
    return _mm512_add_ps(_mm512_shuffle_ps(t01, t23, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_ps(t01, t23, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Lane of D_k in the result of reduce_z16: as a permutexvar index it brings
// D_k to lane k.
alignas(64) constexpr auto kReduced16Natural = make_table<16>([](int k) { return 4 * (k % 4) + k / 4; });
alignas(64) constexpr auto kReduced16Paired = make_table<16>([](int k) {
    const int hi = k / 8, m = (k % 8) / 2, e = k % 2;
    return 4 * m + 2 * hi + e;
});

// Lanes of the permuted order of permuted_lanes() back to coordinate order:
// coordinate l < 8 sits in lane 2l, coordinate 8 + l in lane 2l + 1.
alignas(64) constexpr auto kPairedToNatural = make_table<16>([](int l) { return l < 8 ? 2 * l : 2 * (l - 8) + 1; });

// Width-8 gather scan of one row: block b (16 coordinates) gathers
// lut[(16b + l) * 256 + code[16b + l]] into lane l; blocks go four at a time
// into A0..A3, leftovers in order into A0.
TQ_AVX512_GATHER float gather8_row(const std::uint8_t* row, std::size_t blocks, const float* lut) {
    const __m512i lane = _mm512_setr_epi32(0, 256, 512, 768, 1024, 1280, 1536, 1792, 2048, 2304, 2560, 2816, 3072, 3328,
                                           3584, 3840);
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    std::size_t b = 0;
    for (; b + 4 <= blocks; b += 4) {
#pragma GCC unroll 4
        for (int s = 0; s < 4; ++s) {
            const std::size_t blk = b + static_cast<std::size_t>(s);
            const __m512i codes = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * blk)));
            const __m512i idx =
                _mm512_add_epi32(codes, _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(4096 * blk))));
            acc[s] = _mm512_add_ps(acc[s], _mm512_i32gather_ps(idx, lut, 4));
        }
    }
    for (; b < blocks; ++b) {
        const __m512i codes = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * b)));
        const __m512i idx = _mm512_add_epi32(codes, _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(4096 * b))));
        acc[0] = _mm512_add_ps(acc[0], _mm512_i32gather_ps(idx, lut, 4));
    }
    return reduce_16x4(acc[0], acc[1], acc[2], acc[3]);
}

TQ_AVX512_GATHER void gather8_scores(const std::uint8_t* rows, std::size_t count, std::size_t dim,
                                     const float* const* luts, std::size_t nq, float scale, float* out,
                                     std::size_t out_stride) {
    for (std::size_t j = 0; j < count; ++j) {
        const std::uint8_t* row = rows + j * dim;
        for (std::size_t qi = 0; qi < nq; ++qi) out[qi * out_stride + j] = gather8_row(row, dim / 16, luts[qi]) * scale;
    }
}

// ---------------------------------------------------------------------------
// Fused multiply-add scans (widths 2 and 4).
//
// Rows are decoded into floats in kernel lane order: for Avx512, float
// 64s + 16w + l is lane l of accumulator A_w at step s; for Avx2 width 2,
// float 16s + 8h + l is lane l of A_h; for Avx2 width 4, float 8s + l is lane
// l of A0. The query (qk) is in the same order.

// Codes become floats through a permute: vpermps reads only the low 4 bits
// (3 for the 8-lane form) of each index lane, so after the shift no mask or
// conversion is needed; width 2 lanes carry the next code in bits 2-3, which
// the table ignores (entry k = float(k & 3)).
alignas(64) constexpr float kCodeFloatsW2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
alignas(64) constexpr float kCodeFloatsW4[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TQ_AVX512 void decode_avx512_w2(const std::uint8_t* row, std::size_t dim, float* out) {
    const __m512i shifts = _mm512_load_si512(kShiftW2x16.data());
    const __m512 table = _mm512_load_ps(kCodeFloatsW2);
    for (std::size_t i = 0; i < dim; i += 16) {
        std::uint32_t w;
        std::memcpy(&w, row + i / 4, 4);
        const __m512i c = _mm512_srlv_epi32(_mm512_set1_epi32(static_cast<int>(w)), shifts);
        _mm512_storeu_ps(out + i, _mm512_permutexvar_ps(c, table));
    }
}

TQ_AVX512 void decode_avx512_w4(const std::uint8_t* row, std::size_t dim, float* out) {
    const __m512i shifts = _mm512_load_si512(kShiftW4Pairs.data());
    const __m512 table = _mm512_load_ps(kCodeFloatsW4);
    for (std::size_t i = 0; i < dim; i += 16) {
        std::uint64_t w;
        std::memcpy(&w, row + i / 2, 8);
        const __m512i c = _mm512_srlv_epi32(_mm512_set1_epi64(static_cast<long long>(w)), shifts);
        _mm512_storeu_ps(out + i, _mm512_permutexvar_ps(c, table));
    }
}

TQ_AVX2 void decode_avx2_w2(const std::uint8_t* row, std::size_t dim, float* out) {
    const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(kShiftW2Lo.data()));
    const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(kShiftW2Hi.data()));
    const __m256 table = _mm256_load_ps(kCodeFloatsW2);
    for (std::size_t i = 0; i < dim; i += 16) {
        std::uint32_t w;
        std::memcpy(&w, row + i / 4, 4);
        const __m256i v = _mm256_set1_epi32(static_cast<int>(w));
        _mm256_storeu_ps(out + i, _mm256_permutevar8x32_ps(table, _mm256_srlv_epi32(v, lo)));
        _mm256_storeu_ps(out + i + 8, _mm256_permutevar8x32_ps(table, _mm256_srlv_epi32(v, hi)));
    }
}

TQ_AVX2 void decode_avx2_w4(const std::uint8_t* row, std::size_t dim, float* out) {
    const __m256i shifts = _mm256_load_si256(reinterpret_cast<const __m256i*>(kShiftW4x8.data()));
    const __m256i mask = _mm256_set1_epi32(15);
    for (std::size_t i = 0; i < dim; i += 8) {
        std::uint32_t w;
        std::memcpy(&w, row + i / 2, 4);
        const __m256i c = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(w)), shifts), mask);
        _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(c));
    }
}

// R decoded rows (stride dim) times G queries. The four accumulators of a
// (row, query) pair are independent chains, each over its own coordinates in
// ascending order, so they are computed one after the other: only one per
// pair is live, which leaves registers for R x G pairs and lets every loaded
// vector feed several FMAs. Then z = (A3 + A2) + (A1 + A0) and the lane
// reduction, sixteen pairs at a time while sixteen are left, then four.
template <bool Paired, int G, int R>
TQ_AVX512 void fma_avx512_block(const float* codes, std::size_t dim, const float* const* qk, float inv, float* out,
                                std::size_t out_stride) {
    constexpr int kPairs = R * G;
    __m512 low[kPairs], high[kPairs];  // A1 + A0 and A3 + A2
    for (int a = 0; a < 4; ++a) {
        __m512 acc[R][G];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) acc[r][g] = _mm512_setzero_ps();
        for (std::size_t off = 16 * static_cast<std::size_t>(a); off < dim; off += 64) {
            __m512 c[R];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) c[r] = _mm512_load_ps(codes + static_cast<std::size_t>(r) * dim + off);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const __m512 q = _mm512_load_ps(qk[g] + off);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) acc[r][g] = _mm512_fmadd_ps(c[r], q, acc[r][g]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                __m512& slot = a < 2 ? low[r * G + g] : high[r * G + g];
                slot = a % 2 == 0 ? acc[r][g] : _mm512_add_ps(acc[r][g], slot);
            }
    }
    constexpr int k16 = kPairs / 16 * 16;  // pairs reduced sixteen at a time
    constexpr int kRest = kPairs - k16;
    constexpr int kSets = k16 + (kRest + 3) / 4 * 4;
    alignas(64) float d[kSets];
    const __m512 vinv = _mm512_set1_ps(inv);
    if constexpr (k16 > 0) {
        const __m512i order = _mm512_load_si512(Paired ? kReduced16Paired.data() : kReduced16Natural.data());
#pragma GCC unroll 4
        for (int k = 0; k < k16; k += 16) {
            __m512 z[16];
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j) z[j] = _mm512_add_ps(high[k + j], low[k + j]);
            const __m512 dk = _mm512_mul_ps(reduce_z16<Paired>(z), vinv);
            _mm512_store_ps(d + k, _mm512_permutexvar_ps(order, dk));
        }
    }
    if constexpr (kRest > 0) {
        __m512 z[kSets - k16];
#pragma GCC unroll 8
        for (int k = k16; k < kPairs; ++k) {
            const __m512 zz = _mm512_add_ps(high[k], low[k]);
            z[k - k16] = Paired ? _mm512_permutexvar_ps(_mm512_load_si512(kPairedToNatural.data()), zz) : zz;
        }
#pragma GCC unroll 4
        for (int k = kPairs; k < kSets; ++k) z[k - k16] = _mm512_setzero_ps();
        const __m512i pick = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
#pragma GCC unroll 8
        for (int k = 0; k < kSets - k16; k += 4) {
            const __m512 dk = _mm512_mul_ps(reduce_z4(z[k], z[k + 1], z[k + 2], z[k + 3]), vinv);
            _mm_store_ps(d + k16 + k, _mm512_castps512_ps128(_mm512_permutexvar_ps(pick, dk)));
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
            out[static_cast<std::size_t>(g) * out_stride + static_cast<std::size_t>(r)] = d[r * G + g];
}

template <bool Paired, int G, int R>
TQ_AVX512 void fma_avx512_rows(const float* codes, std::size_t tr, std::size_t dim, const float* const* qk, float inv,
                               float* out, std::size_t out_stride) {
    std::size_t r = 0;
    for (; r + R <= tr; r += R) fma_avx512_block<Paired, G, R>(codes + r * dim, dim, qk, inv, out + r, out_stride);
    for (; r < tr; ++r) fma_avx512_block<Paired, G, 1>(codes + r * dim, dim, qk, inv, out + r, out_stride);
}

// For up to six queries the decode is not worth a trip through memory:
// R packed rows are decoded straight into registers and each code vector
// feeds the FMAs of the G queries. Same lanes, FMA order and reduction as
// fma_avx512_block.
template <bool Paired, int G, int R>
TQ_AVX512 void fma_avx512_direct(const std::uint8_t* rows, std::size_t bpv, std::size_t dim, const float* const* qk,
                                 float inv, float* out, std::size_t out_stride) {
    constexpr int kPairs = R * G;
    constexpr int kSets = (kPairs + 3) / 4 * 4;
    const __m512i shifts = _mm512_load_si512(Paired ? kShiftW4Pairs.data() : kShiftW2x16.data());
    const __m512 table = _mm512_load_ps(Paired ? kCodeFloatsW4 : kCodeFloatsW2);
    __m512 acc[R][G][4];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
            for (int a = 0; a < 4; ++a) acc[r][g][a] = _mm512_setzero_ps();
    for (std::size_t s = 0; s < dim; s += 64) {
#pragma GCC unroll 4
        for (int a = 0; a < 4; ++a) {
            const std::size_t off = s + 16 * static_cast<std::size_t>(a);
            __m512 q[G];
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) q[g] = _mm512_load_ps(qk[g] + off);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const std::uint8_t* row = rows + static_cast<std::size_t>(r) * bpv;
                __m512i word;
                if (Paired) {
                    std::uint64_t w;
                    std::memcpy(&w, row + off / 2, 8);
                    word = _mm512_set1_epi64(static_cast<long long>(w));
                } else {
                    std::uint32_t w;
                    std::memcpy(&w, row + off / 4, 4);
                    word = _mm512_set1_epi32(static_cast<int>(w));
                }
                const __m512 c = _mm512_permutexvar_ps(_mm512_srlv_epi32(word, shifts), table);
#pragma GCC unroll 8
                for (int g = 0; g < G; ++g) acc[r][g][a] = _mm512_fmadd_ps(c, q[g], acc[r][g][a]);
            }
        }
    }
    __m512 z[kSets];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const __m512 zz = _mm512_add_ps(_mm512_add_ps(acc[r][g][3], acc[r][g][2]),
                                            _mm512_add_ps(acc[r][g][1], acc[r][g][0]));
            z[r * G + g] = Paired ? _mm512_permutexvar_ps(_mm512_load_si512(kPairedToNatural.data()), zz) : zz;
        }
#pragma GCC unroll 4
    for (int k = kPairs; k < kSets; ++k) z[k] = _mm512_setzero_ps();
    alignas(16) float d[kSets];
    const __m512 vinv = _mm512_set1_ps(inv);
    const __m512i pick = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
#pragma GCC unroll 8
    for (int k = 0; k < kSets; k += 4) {
        const __m512 dk = _mm512_mul_ps(reduce_z4(z[k], z[k + 1], z[k + 2], z[k + 3]), vinv);
        _mm_store_ps(d + k, _mm512_castps512_ps128(_mm512_permutexvar_ps(pick, dk)));
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
            out[static_cast<std::size_t>(g) * out_stride + static_cast<std::size_t>(r)] = d[r * G + g];
}

template <bool Paired, int G, int R>
TQ_AVX512 void fma_avx512_direct_rows(const std::uint8_t* rows, std::size_t tr, std::size_t bpv, std::size_t dim,
                                      const float* const* qk, float inv, float* out, std::size_t out_stride) {
    std::size_t r = 0;
    for (; r + R <= tr; r += R)
        fma_avx512_direct<Paired, G, R>(rows + r * bpv, bpv, dim, qk, inv, out + r, out_stride);
    for (; r < tr; ++r) fma_avx512_direct<Paired, G, 1>(rows + r * bpv, bpv, dim, qk, inv, out + r, out_stride);
}

template <bool Paired>
TQ_AVX512 void fma_avx512_direct_tile(const std::uint8_t* rows, std::size_t tr, std::size_t bpv, std::size_t dim,
                                      const float* const* qk, std::size_t nq, float inv, float* out,
                                      std::size_t out_stride) {
    switch (nq) {
        case 1: fma_avx512_direct_rows<Paired, 1, 6>(rows, tr, bpv, dim, qk, inv, out, out_stride); break;
        case 2: fma_avx512_direct_rows<Paired, 2, 3>(rows, tr, bpv, dim, qk, inv, out, out_stride); break;
        case 3: fma_avx512_direct_rows<Paired, 3, 2>(rows, tr, bpv, dim, qk, inv, out, out_stride); break;
        case 4: fma_avx512_direct_rows<Paired, 4, 1>(rows, tr, bpv, dim, qk, inv, out, out_stride); break;
        case 5: fma_avx512_direct_rows<Paired, 5, 1>(rows, tr, bpv, dim, qk, inv, out, out_stride); break;
        default: fma_avx512_direct_rows<Paired, 6, 1>(rows, tr, bpv, dim, qk, inv, out, out_stride); break;
    }
}

// Query groups of up to four, with as many rows per block as the registers
// allow: a full group of four queries times four rows gives sixteen pairs,
// reduced together (the rows of a tile are a multiple of 24 where possible).
template <bool Paired>
TQ_AVX512 void fma_avx512_tile(const float* codes, std::size_t tr, std::size_t dim, const float* const* qk,
                               std::size_t nq, float inv, float* out, std::size_t out_stride) {
    for (std::size_t g0 = 0; g0 < nq;) {
        const std::size_t g = std::min<std::size_t>(4, nq - g0);
        const float* const* q = qk + g0;
        float* o = out + g0 * out_stride;
        switch (g) {
            case 1: fma_avx512_rows<Paired, 1, 8>(codes, tr, dim, q, inv, o, out_stride); break;
            case 2: fma_avx512_rows<Paired, 2, 6>(codes, tr, dim, q, inv, o, out_stride); break;
            case 3: fma_avx512_rows<Paired, 3, 6>(codes, tr, dim, q, inv, o, out_stride); break;
            default: fma_avx512_rows<Paired, 4, 4>(codes, tr, dim, q, inv, o, out_stride); break;
        }
        g0 += g;
    }
}

// Avx2 reductions. Width 2: y = A1 + A0; x[l] = y[l] + y[l+4];
// D = (x0 + x1) + (x2 + x3). Width 4: the same from x[l] = A0[l] + A0[l+4].
TQ_INLINE TQ_AVX2 float reduce_8(__m256 y) {
    const __m128 x = _mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1));
    const __m128 t = _mm_add_ps(x, _mm_movehdup_ps(x));  // x0 + x1 in lane 0, x2 + x3 in lane 2
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehl_ps(t, t)));
}

// Avx2 counterpart of fma_avx512_block: accumulators A0 (and A1 at width 2)
// one after the other, R x G pairs at a time.
template <int NACC, int G, int R>
TQ_AVX2 void fma_avx2_block(const float* codes, std::size_t dim, const float* const* qk, float inv, float* out,
                            std::size_t out_stride) {
    __m256 y[R][G];  // A0, then A1 + A0
    for (int a = 0; a < NACC; ++a) {
        __m256 acc[R][G];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) acc[r][g] = _mm256_setzero_ps();
        for (std::size_t off = 8 * static_cast<std::size_t>(a); off < dim; off += 8 * NACC) {
            __m256 c[R];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) c[r] = _mm256_load_ps(codes + static_cast<std::size_t>(r) * dim + off);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const __m256 q = _mm256_load_ps(qk[g] + off);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) acc[r][g] = _mm256_fmadd_ps(c[r], q, acc[r][g]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) y[r][g] = a == 0 ? acc[r][g] : _mm256_add_ps(acc[r][g], y[r][g]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
            out[static_cast<std::size_t>(g) * out_stride + static_cast<std::size_t>(r)] = reduce_8(y[r][g]) * inv;
}

template <int NACC, int G, int R>
TQ_AVX2 void fma_avx2_rows(const float* codes, std::size_t tr, std::size_t dim, const float* const* qk, float inv,
                           float* out, std::size_t out_stride) {
    std::size_t r = 0;
    for (; r + R <= tr; r += R) fma_avx2_block<NACC, G, R>(codes + r * dim, dim, qk, inv, out + r, out_stride);
    for (; r < tr; ++r) fma_avx2_block<NACC, G, 1>(codes + r * dim, dim, qk, inv, out + r, out_stride);
}

TQ_AVX2 void fma_avx2_tile_w2(const float* codes, std::size_t tr, std::size_t dim, const float* const* qk,
                              std::size_t nq, float inv, float* out, std::size_t out_stride) {
    for (std::size_t g0 = 0; g0 < nq;) {
        const std::size_t g = std::min<std::size_t>(4, nq - g0);
        const float* const* q = qk + g0;
        float* o = out + g0 * out_stride;
        switch (g) {
            case 1: fma_avx2_rows<2, 1, 8>(codes, tr, dim, q, inv, o, out_stride); break;
            case 2: fma_avx2_rows<2, 2, 4>(codes, tr, dim, q, inv, o, out_stride); break;
            case 3: fma_avx2_rows<2, 3, 3>(codes, tr, dim, q, inv, o, out_stride); break;
            default: fma_avx2_rows<2, 4, 3>(codes, tr, dim, q, inv, o, out_stride); break;
        }
        g0 += g;
    }
}

TQ_AVX2 void fma_avx2_tile_w4(const float* codes, std::size_t tr, std::size_t dim, const float* const* qk,
                              std::size_t nq, float inv, float* out, std::size_t out_stride) {
    for (std::size_t g0 = 0; g0 < nq;) {
        const std::size_t g = std::min<std::size_t>(4, nq - g0);
        const float* const* q = qk + g0;
        float* o = out + g0 * out_stride;
        switch (g) {
            case 1: fma_avx2_rows<1, 1, 8>(codes, tr, dim, q, inv, o, out_stride); break;
            case 2: fma_avx2_rows<1, 2, 4>(codes, tr, dim, q, inv, o, out_stride); break;
            case 3: fma_avx2_rows<1, 3, 3>(codes, tr, dim, q, inv, o, out_stride); break;
            default: fma_avx2_rows<1, 4, 3>(codes, tr, dim, q, inv, o, out_stride); break;
        }
        g0 += g;
    }
}

void fma_scores(const AsymPlan& plan, const std::uint8_t* rows, std::size_t count, const AsymQuery* queries,
                std::size_t nq, float* out, std::size_t out_stride, Scratch& scratch) {
    const std::size_t dim = plan.dim;
    const bool w2 = plan.bits == 2;
    const bool avx512 = plan.kernel == AsymKernel::Avx512;
    if (avx512) {
        TARNEL_ASSERT(dim % 64 == 0, w2 ? "b=2 AVX-512 path needs dim % 64 == 0 for 4-way unroll"
                                        : "b=4 AVX-512 path needs dim % 64 == 0 for 4-way unroll");
    } else if (w2) {
        TARNEL_ASSERT(dim % 16 == 0, "b=2 AVX2 path needs dim % 16 == 0");
    } else {
        TARNEL_ASSERT(dim % 8 == 0, "b=4 AVX2 path needs dim % 8 == 0");
    }
    const bool paired = permuted_lanes(plan);
    for (std::size_t i = 0; i < nq; ++i) {
        if (paired) TARNEL_ASSERT_EQ(queries[i].qk.size(), dim);
    }
    if (count == 0 || nq == 0) return;

    // The kernels load the query with aligned full-vector loads: queries not
    // on a 64-byte boundary are copied once per call.
    const float** qk = scratch.get<const float*>(kSlotQueryPtrs, nq);
    float* aligned = scratch.get<float>(kSlotQueryCopies, nq * dim);
    for (std::size_t i = 0; i < nq; ++i) {
        const float* src = paired ? queries[i].qk.data() : queries[i].qn;
        if (reinterpret_cast<std::uintptr_t>(src) % 64 != 0) {
            std::memcpy(aligned + i * dim, src, dim * sizeof(float));
            src = aligned + i * dim;
        }
        qk[i] = src;
    }

    // About 36 KiB of decoded rows per tile, a multiple of 24 rows when
    // there is room (every block height used above divides 24).
    std::size_t tile = std::max<std::size_t>(1, 9216 / std::max<std::size_t>(dim, 1));
    if (tile >= 24) tile = tile / 24 * 24;
    const bool direct = avx512 && nq <= 6;
    float* codes = direct ? nullptr : scratch.get<float>(kSlotRows, tile * dim);
    const std::size_t bpv = dim * plan.bits / 8;
    const float inv = plan.inv_doc_norm;
    for (std::size_t r0 = 0; r0 < count; r0 += tile) {
        const std::size_t tr = std::min(tile, count - r0);
        const std::uint8_t* src = rows + r0 * bpv;
        if (r0 + tr < count) prefetch_range(src + tr * bpv, std::min(tile, count - r0 - tr) * bpv);
        float* o = out + r0;
        if (direct) {
            if (paired) {
                fma_avx512_direct_tile<true>(src, tr, bpv, dim, qk, nq, inv, o, out_stride);
            } else {
                fma_avx512_direct_tile<false>(src, tr, bpv, dim, qk, nq, inv, o, out_stride);
            }
        } else if (avx512) {
            for (std::size_t r = 0; r < tr; ++r) {
                if (w2) {
                    decode_avx512_w2(src + r * bpv, dim, codes + r * dim);
                } else {
                    decode_avx512_w4(src + r * bpv, dim, codes + r * dim);
                }
            }
            if (paired) {
                fma_avx512_tile<true>(codes, tr, dim, qk, nq, inv, o, out_stride);
            } else {
                fma_avx512_tile<false>(codes, tr, dim, qk, nq, inv, o, out_stride);
            }
        } else if (w2) {
            for (std::size_t r = 0; r < tr; ++r) decode_avx2_w2(src + r * bpv, dim, codes + r * dim);
            fma_avx2_tile_w2(codes, tr, dim, qk, nq, inv, o, out_stride);
        } else {
            for (std::size_t r = 0; r < tr; ++r) decode_avx2_w4(src + r * bpv, dim, codes + r * dim);
            fma_avx2_tile_w4(codes, tr, dim, qk, nq, inv, o, out_stride);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Asymmetric entry points.

void prepare_asym_query(const AsymPlan& plan, const float* qn, AsymQuery& q) {
    const std::size_t dim = plan.dim;
    q.qn = qn;
    q.qk.clear();
    if (plan.bits > 8) {  // no path runs; asym_scores reports the width
        q.offset = 0.0f;
        q.lut.clear();
        return;
    }
    const float c = code_centre(plan.bits);
    if (fma_path(plan)) {
        float f = -0.0f;
        for (std::size_t i = 0; i < dim; ++i) f += qn[i];
        q.offset = (f * -c) * plan.inv_doc_norm;
        q.lut.clear();
        if (permuted_lanes(plan)) {
            q.qk.resize(dim);
            for (std::size_t b = 0; b + 16 <= dim; b += 16) {
                for (std::size_t p = 0; p < 8; ++p) {
                    q.qk[b + 2 * p] = qn[b + p];
                    q.qk[b + 2 * p + 1] = qn[b + 8 + p];
                }
            }
        }
        return;
    }
    q.offset = 0.0f;
    const std::size_t levels = std::size_t{1} << plan.bits;
    q.lut.resize(dim * levels);
    for (std::size_t i = 0; i < dim; ++i) {
        for (std::size_t m = 0; m < levels; ++m) q.lut[i * levels + m] = (static_cast<float>(m) - c) * qn[i];
    }
}

void asym_scores(const AsymPlan& plan, const std::uint8_t* rows, std::size_t count, const AsymQuery* queries,
                 std::size_t nq, float* out, std::size_t out_stride, Scratch& scratch) {
    const std::size_t dim = plan.dim;
    if (plan.bits == 8) {
        const float** luts = scratch.get<const float*>(kSlotQueryPtrs, nq);
        for (std::size_t i = 0; i < nq; ++i) {
            TARNEL_ASSERT(queries[i].lut.size() == dim * 256, "b=8 LUT must be dim * 256 entries");
            luts[i] = queries[i].lut.data();
        }
        if (plan.gather8) {
            TARNEL_ASSERT(dim % 16 == 0, "b=8 AVX-512 gather path needs dim % 16 == 0");
            if (count != 0) gather8_scores(rows, count, dim, luts, nq, plan.inv_doc_norm, out, out_stride);
        } else {
            lut_scores_portable(rows, count, dim, 8, luts, nq, plan.inv_doc_norm, out, out_stride, scratch);
        }
        return;
    }
    if (fma_path(plan)) {
        fma_scores(plan, rows, count, queries, nq, out, out_stride, scratch);
        return;
    }
    // The scalar lookup-table path.
    if (!is_code_width(plan.bits)) fail_assert(kUnreachableWidth);  // width 8 returned above
    const float** luts = scratch.get<const float*>(kSlotQueryPtrs, nq);
    for (std::size_t i = 0; i < nq; ++i) {
        TARNEL_ASSERT_EQ(queries[i].lut.size(), dim << plan.bits);
        luts[i] = queries[i].lut.data();
    }
    if (count == 0) return;
    if (plan.bits == 1 && has_all(plan.features, kAvx512Core)) {
        lut1_scores_avx512(rows, count, dim, luts, nq, plan.inv_doc_norm, out, out_stride);
    } else {
        lut_scores_portable(rows, count, dim, plan.bits, luts, nq, plan.inv_doc_norm, out, out_stride, scratch);
    }
}

void asym_scan(const AsymPlan& plan, const std::uint8_t* rows, std::size_t count, const AsymQuery& q,
               TopK& collector, Scratch& scratch) {
    constexpr std::size_t kChunk = 512;
    float scores[kChunk];
    const std::size_t bpv = plan.dim * plan.bits / 8;
    for (std::size_t r0 = 0; r0 < count; r0 += kChunk) {
        const std::size_t n = std::min(kChunk, count - r0);
        asym_scores(plan, rows + r0 * bpv, n, &q, 1, scores, n, scratch);
        for (std::size_t j = 0; j < n; ++j) collector.push(scores[j], r0 + j);
    }
}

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

enum class SymTier { kLut, kScalar, kAvx2, kAvx512Vnni, kAvx512Popcnt };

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
    const std::size_t tail_bytes = (dim % 32) * bits / 8;
    alignas(16) std::uint8_t pad[16] = {};
    if (tail_bytes != 0) std::memcpy(pad, row + full * chunk_bytes, tail_bytes);
    const std::size_t chunks = full + (tail_bytes != 0 ? 1 : 0);
    if (bits == 2) {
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
        const __m512i shifts = _mm512_setr_epi64(6, 6, 4, 4, 2, 2, 0, 0);
        const __m512i mask = _mm512_set1_epi8(3);
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint8_t* src = c < full ? row + c * chunk_bytes : pad;
            const __m512i b = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
            const __m512i v = _mm512_and_si512(_mm512_srlv_epi64(b, shifts), mask);
            _mm512_storeu_si512(out + 64 * c, v);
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
    return static_cast<std::int32_t>(_mm512_reduce_add_epi64(sum));
}

TQ_INLINE float sym_value(std::int32_t four_s, float inv_norm_sq) {
    return (static_cast<float>(four_s) * 0.25f) * inv_norm_sq;
}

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
        const std::size_t words = round_up(bpv, 8) / 8;
        std::uint8_t* buf = scratch.get<std::uint8_t>(kSlotRows, words * 8);
        for (std::size_t j = 0; j < count; ++j) {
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
                a.out[qi * a.out_stride + j] = sym_value(static_cast<std::int32_t>(dim) - 2 * static_cast<std::int32_t>(h), a.inv);
            }
        }
        return;
    }
    std::uint8_t* codes = scratch.get<std::uint8_t>(kSlotRows, dim);
    for (std::size_t j = 0; j < count; ++j) {
        unpack_row(rows + j * bpv, dim, a.bits, codes);
        for (std::size_t qi = 0; qi < a.nq; ++qi) {
            const std::int8_t* ka = reinterpret_cast<const std::int8_t*>(a.queries[qi].kq.data());
            std::int32_t dot = 0;
            for (std::size_t i = 0; i < dim; ++i) dot += static_cast<std::int32_t>(ka[i]) * codes[i];
            a.out[qi * a.out_stride + j] = sym_value(2 * dot - a.l1 * a.queries[qi].ksum, a.inv);
        }
    }
}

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
        const std::size_t padded = round_up(bpv, 32);
        std::uint8_t* buf = scratch.get<std::uint8_t>(kSlotRows, padded);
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
                    const __m256i n = _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, _mm256_and_si256(x, low)),
                                                      _mm256_shuffle_epi8(nibble_counts,
                                                                          _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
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
TQ_INLINE TQ_AVX512_VNNI __m512i dpbusd_broadcast(__m512i acc, __m512i u8, const std::uint8_t* p) {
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
TQ_AVX512_VNNI void sym_vnni_qlanes_rows(const std::uint8_t* codes, std::size_t padded, const std::int32_t* sum_m,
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

TQ_AVX512_VNNI void sym_vnni(const SymArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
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
        if (r0 + tr < count) prefetch_range(rows + (r0 + tr) * bpv, std::min(tile, count - r0 - tr) * bpv);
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
        _mm256_store_ps(stage + 16 * r, _mm256_mul_ps(_mm256_mul_ps(four_s, quarter), vinv));
    }
}

TQ_AVX512_POPCNT void sym_popcnt(const SymArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
    const std::size_t bpv = a.dim / 8;
    const std::size_t words = round_up(bpv, 8) / 8;
    const std::size_t blocks = (a.nq + 7) / 8;
    std::uint64_t* qv = scratch.get<std::uint64_t>(kSlotQueryLanes, blocks * words * 8);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint64_t* blk = qv + b * words * 8;
        for (std::size_t l = 0; l < 8; ++l) {
            const std::size_t qi = 8 * b + l;
            for (std::size_t w = 0; w < words; ++w) {
                std::uint64_t x = 0;
                if (qi < a.nq) std::memcpy(&x, a.queries[qi].kq.data() + 8 * w, 8);
                blk[8 * w + l] = x;
            }
        }
    }
    constexpr std::size_t kRowBlock = 8;
    const auto dim = static_cast<std::int32_t>(a.dim);
    alignas(64) float stage[256];
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint64_t* blk = qv + b * words * 8;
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
    q.lut.resize(dim * levels);
    for (std::size_t i = 0; i < dim; ++i) {
        const float qc = static_cast<float>(qb[i]) - c;
        for (std::size_t m = 0; m < levels; ++m) q.lut[i * levels + m] = (static_cast<float>(m) - c) * qc;
    }
    const SymTier tier = sym_tier(bits, plan.features);
    q.kchunk = sym_chunk(tier);
    q.ksum = 0;
    if (bits == 1) {
        q.kq.assign(round_up(dim / 8, 64), 0);
        pack_row(qb, dim - dim % 8, 1, q.kq.data());
    } else if (bits == 2 || bits == 4) {
        const auto l1 = static_cast<std::int32_t>(levels - 1);
        const std::size_t padded = round_up(dim, 64);
        q.kq.assign(padded, 0);
        for (std::size_t u = 0; u < padded; ++u) {
            const std::size_t i = sym_coord(u, bits, q.kchunk);
            if (i >= dim) continue;
            const std::int32_t ai = 2 * static_cast<std::int32_t>(qb[i]) - l1;
            q.kq[u] = static_cast<std::uint8_t>(static_cast<std::int8_t>(ai));
            q.ksum += ai;
        }
    } else {
        q.kq.clear();
    }
}

void sym_scores(const SymPlan& plan, const std::uint8_t* rows, std::size_t count, const SymQuery* queries,
                std::size_t nq, float* out, std::size_t out_stride, Scratch& scratch) {
    const SymTier tier = sym_tier(plan.bits, plan.features);
    const std::size_t levels = plan.bits <= 8 ? std::size_t{1} << plan.bits : 0;
    for (std::size_t i = 0; i < nq; ++i) {
        TARNEL_ASSERT_EQ(queries[i].qb.size(), plan.dim);
        TARNEL_ASSERT_EQ(queries[i].lut.size(), plan.dim * levels);
        if (tier != SymTier::kLut) TARNEL_ASSERT_EQ(queries[i].kchunk, sym_chunk(tier));
    }
    if (count == 0 || nq == 0) return;
    if (tier == SymTier::kLut) {
        TARNEL_ASSERT(plan.bits == 8, kUnreachableWidth);
        const float** luts = scratch.get<const float*>(kSlotQueryPtrs, nq);
        for (std::size_t i = 0; i < nq; ++i) luts[i] = queries[i].lut.data();
        lut_scores_portable(rows, count, plan.dim, 8, luts, nq, plan.inv_norm_sq, out, out_stride, scratch);
        return;
    }
    const SymArgs args{plan.dim, plan.bits, static_cast<std::int32_t>(levels - 1), plan.inv_norm_sq, queries, nq,
                       out, out_stride};
    switch (tier) {
        case SymTier::kAvx512Vnni: sym_vnni(args, rows, count, scratch); break;
        case SymTier::kAvx512Popcnt: sym_popcnt(args, rows, count, scratch); break;
        case SymTier::kAvx2: sym_avx2(args, rows, count, scratch); break;
        default: sym_scalar(args, rows, count, scratch); break;
    }
}

float sym_score_reference(const SymPlan& plan, const std::uint8_t* row, const SymQuery& q) {
    const unsigned bits = plan.bits;
    TARNEL_ASSERT(is_code_width(bits), kUnreachableWidth);
    TARNEL_ASSERT_EQ(q.lut.size(), plan.dim << bits);
    float s = 0.0f;
    for (std::size_t i = 0; i < plan.dim; ++i) s += q.lut[(i << bits) + code_at(row, i, bits)];
    return s * plan.inv_norm_sq;
}

}  // namespace tarnel
