// The float inner-product kernels: every tier this processor allows agrees
// with the scalar reference up to float rounding over shapes that hit every
// tile and vector tail, and a pair's product does not depend on where the
// pair falls in the call.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernels/float_dot.hpp"
#include "normal_test_support.hpp"
#include "test_support.hpp"

using namespace tarnel;
using tarnel::test_support::bits_equal;
using tarnel::test_support::for_each_cpu_tier;

class FloatDotTiers : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FloatDotTiers, EveryTierMatchesTheReference) {
    const std::size_t dim = GetParam();
    std::mt19937 gen(static_cast<unsigned>(dim));
    const std::size_t na = 9, nb = 101;  // past the avx2 block of b at dim 384 and every tile tail
    const std::vector<float> a = test_support::normal_floats(na * dim, gen);
    const std::vector<float> b = test_support::normal_floats(nb * dim, gen);
    std::vector<float> want(na * nb);
    float_dots(FloatDotTier::kScalar, a.data(), na, b.data(), nb, dim, want.data(), nb);
    // The reference is the coordinate-order float sum.
    float s = 0.0f;
    for (std::size_t c = 0; c < dim; ++c) s += a[c] * b[dim + c];
    ASSERT_TRUE(bits_equal(want[1], s));

    for_each_cpu_tier(kFloatDotTiers, [&](FloatDotTier tier) {
        const std::size_t stride = nb + 5;
        std::vector<float> got(na * stride, -7.0f);
        float_dots(tier, a.data(), na, b.data(), nb, dim, got.data(), stride);
        for (std::size_t i = 0; i < na; ++i) {
            for (std::size_t j = 0; j < nb; ++j) {
                double mag = 0.0;
                for (std::size_t c = 0; c < dim; ++c) mag += std::fabs(double{a[i * dim + c]} * b[j * dim + c]);
                ASSERT_NEAR(got[i * stride + j], want[i * nb + j], 1e-6 * dim * mag + 1e-30) << i << " " << j;
            }
            for (std::size_t j = nb; j < stride; ++j) ASSERT_EQ(got[i * stride + j], -7.0f) << "past nb";
        }
        // Any sub-block of rows and columns gives each pair bit for bit the same.
        for (auto [i0, ni, j0, nj] : {std::array<std::size_t, 4>{3, 1, 50, 7}, {1, 5, 2, 1}, {8, 1, 0, 101}, {0, 4, 99, 2}}) {
            std::vector<float> part(ni * nj);
            float_dots(tier, a.data() + i0 * dim, ni, b.data() + j0 * dim, nj, dim, part.data(), nj);
            for (std::size_t i = 0; i < ni; ++i)
                for (std::size_t j = 0; j < nj; ++j)
                    ASSERT_TRUE(bits_equal(part[i * nj + j], got[(i0 + i) * stride + j0 + j])) << i0 + i << " " << j0 + j;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Dims, FloatDotTiers, ::testing::Values(1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 384u, 385u),
                         [](const auto& info) { return cat("d", info.param); });

TEST(FloatDotKernels, DispatchTakesTheBestTierTheFeaturesCover) {
    EXPECT_EQ(select_float_dot_tier(0), FloatDotTier::kScalar);
    EXPECT_EQ(select_float_dot_tier(kAvx2), FloatDotTier::kScalar);
    EXPECT_EQ(select_float_dot_tier(kAvx2 | kFma), FloatDotTier::kAvx2);
    EXPECT_EQ(select_float_dot_tier(kAvx2 | kFma | kAvx512Core), FloatDotTier::kAvx512);
    test_support::expect_cap_only_narrows(kFloatDotTiers, select_float_dot_tier);
}
