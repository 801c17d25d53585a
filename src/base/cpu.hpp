// Processor feature detection for run-time kernel dispatch.
//
// Features are detected once per process (CPUID plus the XGETBV check that
// the OS saves the wider register state) and cached. The environment variable
// TARNEL_DISABLE_CPU_FEATURES, a comma list of `avx512` and `avx2`, is read at
// the same time and can only remove features, so tests and benchmarks can run
// every kernel tier on one machine. Kernel selectors take a FeatureSet
// argument so they can be tested with made-up feature sets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel {

using FeatureSet = std::uint32_t;

enum Feature : FeatureSet {
    kAvx2 = 1u << 0,
    kFma = 1u << 1,
    kAvx512F = 1u << 2,
    kAvx512BW = 1u << 3,
    kAvx512DQ = 1u << 4,
    kAvx512Vpopcntdq = 1u << 5,
    kAvx512Vnni = 1u << 6,
};

// The features every AVX-512 kernel of this library may use (F, BW, DQ).
inline constexpr FeatureSet kAvx512Core = kAvx512F | kAvx512BW | kAvx512DQ;
// Everything that `avx512` in the cap removes.
inline constexpr FeatureSet kAvx512All = kAvx512Core | kAvx512Vpopcntdq | kAvx512Vnni;

inline constexpr bool has_all(FeatureSet have, FeatureSet want) { return (have & want) == want; }

// What this processor and OS support, ignoring the environment cap.
FeatureSet detect_cpu_features();

// Removes the features named in a cap list ("avx512", "avx2", comma-separated,
// surrounding blanks ignored). Removing avx2 also removes AVX-512 and FMA,
// since no kernel may use a wider tier than the narrowest one allowed.
// Unknown names are ignored.
FeatureSet apply_feature_cap(FeatureSet features, std::string_view disable_list);

// Detected features narrowed by TARNEL_DISABLE_CPU_FEATURES; computed once.
FeatureSet cpu_features();

// Human-readable list, e.g. "avx2,fma,avx512f", or "none".
std::string feature_names(FeatureSet features);

}  // namespace tarnel
