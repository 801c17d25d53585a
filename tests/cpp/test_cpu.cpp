// CPU feature detection, the environment cap and kernel tier selection.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/cpu.hpp"
#include "test_support.hpp"

using namespace tarnel;
using tarnel::test_support::assertion_text;

TEST(CpuFeatures, CapOnlyNarrows) {
    const FeatureSet all = kAvx2 | kFma | kAvx512All;
    EXPECT_EQ(apply_feature_cap(all, ""), all);
    EXPECT_EQ(apply_feature_cap(all, "avx512"), kAvx2 | kFma);
    EXPECT_EQ(apply_feature_cap(all, "avx2"), 0u);
    EXPECT_EQ(apply_feature_cap(all, " avx512 , avx2 "), 0u);
    EXPECT_EQ(apply_feature_cap(all, "sse9,avx512"), kAvx2 | kFma);
    EXPECT_EQ(apply_feature_cap(kAvx2, "avx512"), kAvx2);  // never adds
    // F16C goes with the avx2 tier it is used in, and stays under an avx512 cap.
    EXPECT_EQ(apply_feature_cap(all | kF16c, "avx2"), 0u);
    EXPECT_EQ(apply_feature_cap(all | kF16c, "avx512"), kAvx2 | kFma | kF16c);
    // The cached set is the detected set narrowed by the environment.
    EXPECT_EQ(cpu_features() & ~detect_cpu_features(), 0u);
    std::printf("detected: %s; in use: %s\n", feature_names(detect_cpu_features()).c_str(),
                feature_names(cpu_features()).c_str());
}

TEST(KernelTiers, SelectionTakesTheMostPreferredTierThatFits) {
    enum class T { kScalar, kNarrow, kWide };
    static constexpr auto table = tier_table<T>({{"scalar", 0}, {"narrow", kAvx2 | kFma}, {"wide", kAvx512Core}});
    const FeatureSet all = kAvx2 | kFma | kAvx512All;
    EXPECT_EQ(table.select(all), T::kWide);
    EXPECT_EQ(table.select(kAvx2 | kFma | kAvx512F), T::kNarrow);  // a partial mask is not enough
    EXPECT_EQ(table.select(kAvx2), T::kScalar);
    EXPECT_EQ(table.select(apply_feature_cap(all, "avx512")), T::kNarrow);
    // A shape rule that refuses a tier falls through to the next one.
    EXPECT_EQ(table.select(all, [](T t) { return t != T::kWide; }), T::kNarrow);
    // Entries and names by the family's enum, in the order given.
    static_assert(table.size() == 3 && table[T::kWide].mask == kAvx512Core);
    EXPECT_STREQ(table.name(T::kNarrow), "narrow");
}
