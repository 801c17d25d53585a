// Asymmetric scans, AVX-512 tier (F, BW, DQ): the width-1 table scan 16 rows
// to a vector, the width-8 gather scan, and the multiply-add scans of widths
// 2 and 4.
//
// Multiply-add lanes: float 64s + 16w + l of a decoded row is lane l of
// accumulator A_w at step s, and the query (qk) is in the same order. For
// more than kFmaDirectQueries queries a tile of rows is first decoded to
// floats, each code once; then every query multiplies into its own
// accumulators over those floats, a few queries and rows at a time. With
// fewer, codes are decoded into registers and used at once. A query's lanes,
// FMA order and reduction never depend on how many other queries share the
// call, so scores are the same for any nq.
#include <algorithm>
#include <cstring>

#include "kernels/quant_asym.hpp"
#include "kernels/quant_asym_impl.hpp"
#include "kernels/simd.hpp"

namespace tarnel::quant_impl {

static_assert(kAsymTiers[AsymTier::kAvx512].mask == simd::kAvx512Mask);

namespace {

alignas(64) constexpr auto kShiftW2x16 = make_table<16>([](int l) { return shift_w2(l); });
alignas(64) constexpr auto kShiftW4Pairs = make_table<16>([](int l) { return shift_w4(l / 2); });
// Width 1: the bit of coordinate t of a little-endian loaded word.
alignas(64) constexpr auto kBitW1 = make_table<32>([](int t) {
    return static_cast<std::int32_t>(1u << (8 * (t / 8) + 7 - t % 8));
});

// Width 1 on AVX-512: up to 64 rows as four vectors of 16 row lanes. Per
// 32-coordinate word the rows' words are gathered once; per coordinate a bit
// test gives the rows whose code is 1, a blend picks lut[2i] or lut[2i + 1]
// and one add accumulates it: the coordinate-order sum of every row.
template <int QC>
TARNEL_AVX512 void lut1_block(const std::uint8_t* rows, std::size_t nrows, std::size_t bpv, const float* const* luts,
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

}  // namespace

TARNEL_AVX512 void lut1_scores_avx512(const std::uint8_t* rows, std::size_t count, std::size_t dim,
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

namespace {

// The lane reduction of every avx512 scan: z = (A3 + A2) + (A1 + A0);
// y[l] = z[l] + z[l+8]; x[l] = y[l] + y[l+4]; D = (x0 + x2) + (x1 + x3).
TARNEL_INLINE TARNEL_AVX512 float reduce_16x4(__m512 a0, __m512 a1, __m512 a2, __m512 a3) {
    const __m512 z = _mm512_add_ps(_mm512_add_ps(a3, a2), _mm512_add_ps(a1, a0));
    const __m256 zhi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(z), 1));
    const __m256 y = _mm256_add_ps(_mm512_castps512_ps256(z), zhi);
    const __m128 x = _mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1));
    const __m128 t = _mm_add_ps(x, _mm_movehl_ps(x, x));  // x0 + x2, x1 + x3
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// The same reduction for four sets at once, z_k = (A3 + A2) + (A1 + A0)
// already formed: D_k lands in lane 4k, each by exactly the additions above.
TARNEL_INLINE TARNEL_AVX512 __m512 reduce_z4(__m512 z0, __m512 z1, __m512 z2, __m512 z3) {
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
// Paired: then the z lanes are in the paired order of width 4 (coordinate
// l < 8 of a block in lane 2l, 8 + l in lane 2l + 1), which the first step
// reads directly, so no permute back to coordinate order is needed.
template <bool Paired>
TARNEL_INLINE TARNEL_AVX512 __m512 reduce_z16(const __m512* z) {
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

// Lanes of the paired order back to coordinate order:
// coordinate l < 8 sits in lane 2l, coordinate 8 + l in lane 2l + 1.
alignas(64) constexpr auto kPairedToNatural = make_table<16>([](int l) { return l < 8 ? 2 * l : 2 * (l - 8) + 1; });

// Width-8 gather scan of one row: block b (16 coordinates) gathers
// lut[(16b + l) * 256 + code[16b + l]] into lane l; blocks go four at a time
// into A0..A3, leftovers in order into A0.
TARNEL_AVX512 float gather8_row(const std::uint8_t* row, std::size_t blocks, const float* lut) {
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

}  // namespace

TARNEL_AVX512 void gather8_scores_avx512(const std::uint8_t* rows, std::size_t count, std::size_t dim,
                                         const float* const* luts, std::size_t nq, float scale, float* out,
                                         std::size_t out_stride) {
    for (std::size_t j = 0; j < count; ++j) {
        const std::uint8_t* row = rows + j * dim;
        for (std::size_t qi = 0; qi < nq; ++qi) out[qi * out_stride + j] = gather8_row(row, dim / 16, luts[qi]) * scale;
    }
}

namespace {

// The packed codes of coordinates i .. i + 15 in every lane: one 32-bit word
// at width 2, one qword at width 4 (Paired).
template <bool Paired>
TARNEL_INLINE TARNEL_AVX512 __m512i broadcast_codes(const std::uint8_t* row, std::size_t i) {
    if constexpr (Paired) {
        std::uint64_t w;
        std::memcpy(&w, row + i / 2, 8);
        return _mm512_set1_epi64(static_cast<long long>(w));
    } else {
        std::uint32_t w;
        std::memcpy(&w, row + i / 4, 4);
        return _mm512_set1_epi32(static_cast<int>(w));
    }
}

// One row's codes as floats in lane order.
template <bool Paired>
TARNEL_AVX512 void decode_avx512(const std::uint8_t* row, std::size_t dim, float* out) {
    const __m512i shifts = _mm512_load_si512(Paired ? kShiftW4Pairs.data() : kShiftW2x16.data());
    const __m512 table = _mm512_load_ps(Paired ? kCodeFloatsW4 : kCodeFloatsW2);
    for (std::size_t i = 0; i < dim; i += 16) {
        const __m512i c = _mm512_srlv_epi32(broadcast_codes<Paired>(row, i), shifts);
        _mm512_storeu_ps(out + i, _mm512_permutexvar_ps(c, table));
    }
}

// z in coordinate order (the paired order of width 4 permuted back).
template <bool Paired>
TARNEL_INLINE TARNEL_AVX512 __m512 natural_order(__m512 z) {
    return Paired ? _mm512_permutexvar_ps(_mm512_load_si512(kPairedToNatural.data()), z) : z;
}

// d[k] = D_k * inv for the N sets z[0 .. N) (N a multiple of four, zero sets
// as padding), reduced four at a time.
template <int N>
TARNEL_INLINE TARNEL_AVX512 void reduce_sets4(const __m512* z, __m512 vinv, float* d) {
    const __m512i pick = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
#pragma GCC unroll 8
    for (int k = 0; k < N; k += 4) {
        const __m512 dk = _mm512_mul_ps(reduce_z4(z[k], z[k + 1], z[k + 2], z[k + 3]), vinv);
        _mm_store_ps(d + k, _mm512_castps512_ps128(_mm512_permutexvar_ps(pick, dk)));
    }
}

// The score of pair (row r, query g), d[r * G + g], to out[g * out_stride + r].
template <int G, int R>
TARNEL_INLINE void store_pairs(const float* d, float* out, std::size_t out_stride) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
            out[static_cast<std::size_t>(g) * out_stride + static_cast<std::size_t>(r)] = d[r * G + g];
}

// R decoded rows (stride dim) times G queries. The four accumulators of a
// (row, query) pair are independent chains, each over its own coordinates in
// ascending order, so they are computed one after the other: only one per
// pair is live, which leaves registers for R x G pairs and lets every loaded
// vector feed several FMAs. Then z = (A3 + A2) + (A1 + A0) and the lane
// reduction, sixteen pairs at a time while sixteen are left, then four.
template <bool Paired, int G, int R>
TARNEL_AVX512 void fma_avx512_block(const float* codes, std::size_t dim, const float* const* qk, float inv, float* out,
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
        for (int k = k16; k < kPairs; ++k) z[k - k16] = natural_order<Paired>(_mm512_add_ps(high[k], low[k]));
#pragma GCC unroll 4
        for (int k = kPairs; k < kSets; ++k) z[k - k16] = _mm512_setzero_ps();
        reduce_sets4<kSets - k16>(z, vinv, d + k16);
    }
    store_pairs<G, R>(d, out, out_stride);
}

// For up to six queries the decode is not worth a trip through memory:
// R packed rows are decoded straight into registers and each code vector
// feeds the FMAs of the G queries. Same lanes, FMA order and reduction as
// fma_avx512_block.
template <bool Paired, int G, int R>
TARNEL_AVX512 void fma_avx512_direct(const std::uint8_t* rows, std::size_t bpv, std::size_t dim, const float* const* qk,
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
                const __m512i word = broadcast_codes<Paired>(rows + static_cast<std::size_t>(r) * bpv, off);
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
        for (int g = 0; g < G; ++g)
            z[r * G + g] = natural_order<Paired>(_mm512_add_ps(_mm512_add_ps(acc[r][g][3], acc[r][g][2]),
                                                               _mm512_add_ps(acc[r][g][1], acc[r][g][0])));
#pragma GCC unroll 4
    for (int k = kPairs; k < kSets; ++k) z[k] = _mm512_setzero_ps();
    alignas(16) float d[kSets];
    reduce_sets4<kSets>(z, _mm512_set1_ps(inv), d);
    store_pairs<G, R>(d, out, out_stride);
}

// The decoded tile as a Block of query_groups: four queries times four rows
// give sixteen pairs, reduced together (the rows of a tile are a multiple of
// 24 where possible).
template <bool Paired>
struct DecodedBlock {
    const float* codes;
    std::size_t dim;
    float inv;
    std::size_t out_stride;

    template <int G, int R>
    TARNEL_AVX512 void run(std::size_t r, const float* const* qk, float* out) const {
        fma_avx512_block<Paired, G, R>(codes + r * dim, dim, qk, inv, out, out_stride);
    }
};

// The packed tile as a Block, decoded into registers.
template <bool Paired>
struct PackedBlock {
    const std::uint8_t* rows;
    std::size_t bpv;
    std::size_t dim;
    float inv;
    std::size_t out_stride;
    const std::uint8_t* end;  // prefetches stay below

    template <int G, int R>
    TARNEL_AVX512 void run(std::size_t r, const float* const* qk, float* out) const {
        const std::uint8_t* at = rows + r * bpv;
        const std::uint8_t* ahead = at + kPrefetchAhead;
        if (ahead < end)
            simd::prefetch_range_outer(ahead, std::min<std::size_t>(R * bpv, static_cast<std::size_t>(end - ahead)));
        fma_avx512_direct<Paired, G, R>(at, bpv, dim, qk, inv, out, out_stride);
    }
};

// At most kFmaDirectQueries queries, all in one group.
template <bool Paired>
void direct_tile(const PackedBlock<Paired>& block, std::size_t tr, const float* const* qk, std::size_t nq,
                 float* out) {
    switch (nq) {
        case 1: block_rows<1, 6>(block, tr, qk, out); break;
        case 2: block_rows<2, 3>(block, tr, qk, out); break;
        case 3: block_rows<3, 2>(block, tr, qk, out); break;
        case 4: block_rows<4, 1>(block, tr, qk, out); break;
        case 5: block_rows<5, 1>(block, tr, qk, out); break;
        default: block_rows<6, 1>(block, tr, qk, out); break;
    }
}

}  // namespace

void fma_tile_avx512(unsigned bits, const std::uint8_t* rows, std::size_t tr, std::size_t dim, const float* const* qk,
                     std::size_t nq, float inv, float* decoded, float* out, std::size_t out_stride,
                     const std::uint8_t* end) {
    static_assert(kFmaDirectQueries == 6);
    const std::size_t bpv = dim * bits / 8;
    const bool paired = bits == 4;
    if (!decoded) {
        if (paired) {
            direct_tile(PackedBlock<true>{rows, bpv, dim, inv, out_stride, end}, tr, qk, nq, out);
        } else {
            direct_tile(PackedBlock<false>{rows, bpv, dim, inv, out_stride, end}, tr, qk, nq, out);
        }
        return;
    }
    if (paired) {
        for (std::size_t r = 0; r < tr; ++r) decode_avx512<true>(rows + r * bpv, dim, decoded + r * dim);
        query_groups<8, 6, 6, 4>(DecodedBlock<true>{decoded, dim, inv, out_stride}, tr, qk, nq, out, out_stride);
    } else {
        for (std::size_t r = 0; r < tr; ++r) decode_avx512<false>(rows + r * bpv, dim, decoded + r * dim);
        query_groups<8, 6, 6, 4>(DecodedBlock<false>{decoded, dim, inv, out_stride}, tr, qk, nq, out, out_stride);
    }
}

}  // namespace tarnel::quant_impl
