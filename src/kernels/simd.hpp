// What every SIMD kernel file includes: the intrinsics header, one target
// macro per tier feature mask, and the small register helpers several kernel
// families share.
//
// ISA code is enabled per function with a target attribute, never for a whole
// file, so nothing compiled here runs before dispatch has checked the
// processor. A function marked with a macro below may only be reached from a
// tier whose mask (base/cpu.hpp) is the macro's feature set:
//
//     TARNEL_AVX2          kAvx2 | kFma
//     TARNEL_AVX2_F16C     kAvx2 | kFma | kF16c
//     TARNEL_AVX512        kAvx512Core                      (F, BW, DQ)
//     TARNEL_AVX512_VNNI   kAvx512Core | kAvx512Vnni
//     TARNEL_AVX512_POPCNT kAvx512Core | kAvx512Vpopcntdq
//
// Inline helpers may use a subset of their callers' features. A tier's table
// mask is the macro's set exactly, which each kernel file checks with a
// static_assert beside its functions.
#pragma once

// GCC 12's AVX-512 headers read a deliberately undefined pass-through operand
// in some intrinsics; the warning is about the header, not about our code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"

#define TARNEL_AVX2 __attribute__((target("avx2,fma")))
#define TARNEL_AVX2_F16C __attribute__((target("avx2,fma,f16c")))
#define TARNEL_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq")))
#define TARNEL_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vnni")))
#define TARNEL_AVX512_POPCNT __attribute__((target("avx512f,avx512bw,avx512dq,avx512vpopcntdq")))
#define TARNEL_INLINE inline __attribute__((always_inline))

namespace tarnel::simd {

inline constexpr FeatureSet kAvx2Mask = kAvx2 | kFma;
inline constexpr FeatureSet kAvx2F16cMask = kAvx2 | kFma | kF16c;
inline constexpr FeatureSet kAvx512Mask = kAvx512Core;
inline constexpr FeatureSet kAvx512VnniMask = kAvx512Core | kAvx512Vnni;
inline constexpr FeatureSet kAvx512PopcntMask = kAvx512Core | kAvx512Vpopcntdq;

// Asks for the cache lines of [p, p + bytes) ahead of use.
inline void prefetch_range(const void* p, std::size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(c + off, 0, 3);
}

// The same into the outer caches only: for a stream read once, far enough
// ahead that the first-level fill buffers are better left to the loads.
inline void prefetch_range_outer(const void* p, std::size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(c + off, 0, 1);
}

// 8 x 8 transpose of 32-bit elements, in place: r[j] lane i = r[i] lane j
// before.
TARNEL_AVX2 TARNEL_INLINE void transpose8x8_epi32(__m256i r[8]) {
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

// 16 x 16 transpose of 32-bit elements: out[j] lane i = in[i] lane j.
// Unpacks within 128-bit lanes, then a 4 x 4 transpose of the 128-bit chunks.
TARNEL_INLINE TARNEL_AVX512 void transpose16(const __m512* in, __m512* out) {
    __m512 t[16], u[16];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(in[2 * i], in[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(in[2 * i], in[2 * i + 1]);
    }
    // u[4g + c], 128-bit lane k: element 4k + c of rows 4g .. 4g + 3.
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
        u[4 * g] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
        const __m512 a0 = _mm512_shuffle_f32x4(u[c], u[4 + c], _MM_SHUFFLE(1, 0, 1, 0));
        const __m512 a1 = _mm512_shuffle_f32x4(u[c], u[4 + c], _MM_SHUFFLE(3, 2, 3, 2));
        const __m512 a2 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], _MM_SHUFFLE(1, 0, 1, 0));
        const __m512 a3 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], _MM_SHUFFLE(3, 2, 3, 2));
        out[c] = _mm512_shuffle_f32x4(a0, a2, _MM_SHUFFLE(2, 0, 2, 0));
        out[4 + c] = _mm512_shuffle_f32x4(a0, a2, _MM_SHUFFLE(3, 1, 3, 1));
        out[8 + c] = _mm512_shuffle_f32x4(a1, a3, _MM_SHUFFLE(2, 0, 2, 0));
        out[12 + c] = _mm512_shuffle_f32x4(a1, a3, _MM_SHUFFLE(3, 1, 3, 1));
    }
}

// Writes a 16 x 16 block of 32-bit values held row by row (stage[r * 16 + c],
// 64-byte aligned) as columns: column c of rows 0 .. nrows-1 goes to
// out + c * out_stride, for c < ncols. Kernels that keep one row's results
// for several queries in a register use it to write query-major outputs.
template <class T>
TARNEL_INLINE TARNEL_AVX512 void store_transposed16(const T* stage, std::size_t nrows, std::size_t ncols, T* out,
                                                    std::size_t out_stride) {
    static_assert(sizeof(T) == 4);
    __m512 rows[16], cols[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) rows[i] = _mm512_load_ps(reinterpret_cast<const float*>(stage) + 16 * i);
    transpose16(rows, cols);
    const auto mask = static_cast<__mmask16>(nrows >= 16 ? 0xFFFF : (1u << nrows) - 1);
    for (std::size_t c = 0; c < ncols; ++c)
        _mm512_mask_storeu_ps(reinterpret_cast<float*>(out + c * out_stride), mask, cols[c]);
}

}  // namespace tarnel::simd
