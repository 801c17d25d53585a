// Sign packing: tier choice, and every tier this processor runs against the
// scalar reference on values at the edges of "> 0".
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kernels/sign_pack.hpp"

using namespace tarnel;
using tarnel::test_support::expect_cap_only_narrows;
using tarnel::test_support::for_each_cpu_tier;

TEST(SignPackKernels, TierSelection) {
    EXPECT_EQ(select_sign_pack_tier(0), SignPackTier::kScalar);
    EXPECT_EQ(select_sign_pack_tier(kAvx2 | kFma), SignPackTier::kAvx2);
    EXPECT_EQ(select_sign_pack_tier(kAvx2 | kFma | kAvx512Core), SignPackTier::kAvx512);
    expect_cap_only_narrows(kSignPackTiers, select_sign_pack_tier);
}

// Zeros of both signs, the smallest subnormals, the largest finite values
// and ordinary ones, at every bit position of a word; three rows packed in
// one call.
TEST(SignPackKernels, EveryTierMatchesTheReference) {
    const float edge[] = {0.0f, -0.0f, 1e-45f, -1e-45f, std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max(), 1.0f, -1.0f, 0.5f};
    std::mt19937 gen(11);
    const std::size_t rows = 3, dim = 192;
    std::vector<float> x(rows * dim);
    for (auto& v : x) v = edge[gen() % std::size(edge)];
    std::vector<std::uint64_t> want(rows * dim / 64);
    pack_sign_rows(SignPackTier::kScalar, x.data(), rows, dim, want.data());
    for (std::size_t j = 0; j < x.size(); ++j)
        ASSERT_EQ((want[j / 64] >> (j % 64)) & 1u, x[j] > 0.0f ? 1u : 0u) << j;
    for_each_cpu_tier(kSignPackTiers, [&](SignPackTier tier) {
        std::vector<std::uint64_t> got(want.size(), 0xDEADBEEF);
        pack_sign_rows(tier, x.data(), rows, dim, got.data());
        EXPECT_EQ(got, want);
    });
}
