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
//     TARNEL_AVX512        kAvx512Core                      (F, BW, DQ)
//     TARNEL_AVX512_VNNI   kAvx512Core | kAvx512Vnni
//     TARNEL_AVX512_POPCNT kAvx512Core | kAvx512Vpopcntdq
//
// Inline helpers may use a subset of their callers' features.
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
#define TARNEL_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq")))
#define TARNEL_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vnni")))
#define TARNEL_AVX512_POPCNT __attribute__((target("avx512f,avx512bw,avx512dq,avx512vpopcntdq")))
#define TARNEL_INLINE inline __attribute__((always_inline))

namespace tarnel::simd {

inline constexpr FeatureSet kAvx2Mask = kAvx2 | kFma;
inline constexpr FeatureSet kAvx512Mask = kAvx512Core;
inline constexpr FeatureSet kAvx512VnniMask = kAvx512Core | kAvx512Vnni;
inline constexpr FeatureSet kAvx512PopcntMask = kAvx512Core | kAvx512Vpopcntdq;

// Asks for the cache lines of [p, p + bytes) ahead of use.
inline void prefetch_range(const void* p, std::size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(c + off, 0, 3);
}

}  // namespace tarnel::simd
