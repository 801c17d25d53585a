// Processor feature detection for run-time kernel dispatch.
//
// Features are detected once per process (CPUID plus the XGETBV check that
// the OS saves the wider register state) and cached. The environment variable
// TARNEL_DISABLE_CPU_FEATURES, a comma list of `avx512` and `avx2`, is read at
// the same time and can only remove features, so tests and benchmarks can run
// every kernel tier on one machine. Kernel selectors take a FeatureSet
// argument so they can be tested with made-up feature sets.
#pragma once

#include <cstddef>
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
    kF16c = 1u << 7,  // float16 <-> float32 conversions (vcvtph2ps, vcvtps2ph)
};

// The features every AVX-512 kernel of this library may use (F, BW, DQ).
inline constexpr FeatureSet kAvx512Core = kAvx512F | kAvx512BW | kAvx512DQ;
// Everything that `avx512` in the cap removes.
inline constexpr FeatureSet kAvx512All = kAvx512Core | kAvx512Vpopcntdq | kAvx512Vnni;

inline constexpr bool has_all(FeatureSet have, FeatureSet want) { return (have & want) == want; }

// What this processor and OS support, ignoring the environment cap.
FeatureSet detect_cpu_features();

// Removes the features named in a cap list ("avx512", "avx2", comma-separated,
// surrounding blanks ignored). Removing avx2 also removes AVX-512, FMA and F16C,
// since no kernel may use a wider tier than the narrowest one allowed.
// Unknown names are ignored.
FeatureSet apply_feature_cap(FeatureSet features, std::string_view disable_list);

// Detected features narrowed by TARNEL_DISABLE_CPU_FEATURES; computed once.
FeatureSet cpu_features();

// Human-readable list, e.g. "avx2,fma,avx512f", or "none".
std::string feature_names(FeatureSet features);

// ---------------------------------------------------------------------------
// Kernel tiers.
//
// A kernel family (rank scans, quantised scans, bit counts, ...) runs in a few
// tiers: the scalar reference and one or more SIMD forms, each needing a set
// of features. Every family lists its tiers in one TierTable indexed by its
// own tier enum, scalar first (mask 0), then in ascending preference; dispatch
// picks the most preferred tier the features cover and the family's shape
// rules accept. The choice is a pure function of its inputs, so tests can try
// any feature set; callers pass cpu_features().

struct Tier {
    const char* name;
    FeatureSet mask;  // every feature the tier's code uses
};

// Whether this processor (detected, before the environment cap) can run the
// tier's code.
bool tier_supported(const Tier& tier);

// The guard in front of every kernel entry that takes an explicit tier:
// throws AssertionFailure naming the tier and the missing features unless
// tier_supported(tier). A forced tier can never reach instructions the
// processor lacks.
void require_tier(const Tier& tier);

// require_tier(tiers[i]), after checking that i is one of the n entries
// (AssertionFailure otherwise).
void require_tier_of(const Tier* tiers, std::size_t n, std::size_t i);

// The tiers of a family whose tier enum is E: table[tier] is its Tier,
// table.name(tier) its name, table.select(features[, fits]) the dispatch
// choice, table.require(tier) the guard. Iterates and indexes like an array
// of Tier as well. Built with tier_table.
template <class E, std::size_t N>
struct TierTable {
    Tier tiers[N];

    static constexpr std::size_t size() noexcept { return N; }
    constexpr const Tier* begin() const noexcept { return tiers; }
    constexpr const Tier* end() const noexcept { return tiers + N; }
    constexpr const Tier& operator[](std::size_t i) const { return tiers[i]; }
    constexpr const Tier& operator[](E tier) const { return tiers[static_cast<std::size_t>(tier)]; }
    constexpr const char* name(E tier) const { return (*this)[tier].name; }

    // The most preferred tier whose mask `features` covers and that
    // `fits(tier)` accepts; the scalar tier (entry 0) when none does.
    template <class Fits>
    constexpr E select(FeatureSet features, Fits&& fits) const {
        for (std::size_t i = N; i-- > 1;)
            if (has_all(features, tiers[i].mask) && fits(static_cast<E>(i))) return static_cast<E>(i);
        return static_cast<E>(0);
    }
    constexpr E select(FeatureSet features) const {
        return select(features, [](E) { return true; });
    }

    // The guard of an entry that takes an explicit tier (require_tier).
    void require(E tier) const { require_tier_of(tiers, N, static_cast<std::size_t>(tier)); }
};

// A family's table from its tiers in enum order; a first tier that is not
// the scalar one (mask 0) does not compile.
template <class E, std::size_t N>
consteval TierTable<E, N> tier_table(const Tier (&tiers)[N]) {
    if (tiers[0].mask != 0) throw "the first tier of a family is its scalar one, with no features";
    TierTable<E, N> table{};
    for (std::size_t i = 0; i < N; ++i) table.tiers[i] = tiers[i];
    return table;
}

}  // namespace tarnel
