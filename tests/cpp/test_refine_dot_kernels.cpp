// The refinement dot kernels: the half conversions against the binary16
// definition, and every tier this processor (and the environment cap)
// allows against a double-precision dot, up to float rounding, over tail
// dims, both row kinds, and random row lists.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/refine_dot.hpp"
#include "test_support.hpp"

using namespace tarnel;
using tarnel::test_support::assertion_text;
using tarnel::test_support::for_each_cpu_tier;

namespace {

// The value of a finite half by its definition.
double half_value(std::uint16_t h) {
    const int exp = (h >> 10) & 0x1F;
    const int mant = h & 0x3FF;
    const double v = exp == 0 ? std::ldexp(mant, -24) : std::ldexp(1024 + mant, exp - 25);
    return (h & 0x8000) ? -v : v;
}

// A float16 row and an int8 row (codes, then the scale) of random values.
struct Rows {
    std::size_t dim, n;
    std::vector<std::uint8_t> f16, i8;
    std::vector<double> f16_values, i8_values;  // decoded, row-major
};

Rows random_rows(std::size_t dim, std::size_t n, std::mt19937& gen) {
    std::normal_distribution<float> normal;
    Rows r{dim, n, std::vector<std::uint8_t>(n * 2 * dim), std::vector<std::uint8_t>(n * (dim + 4)), {}, {}};
    for (std::size_t j = 0; j < n; ++j) {
        const float scale = 0.001f * static_cast<float>(j + 1);
        for (std::size_t i = 0; i < dim; ++i) {
            const std::uint16_t h = float_to_half(normal(gen));
            std::memcpy(&r.f16[j * 2 * dim + 2 * i], &h, 2);
            r.f16_values.push_back(half_value(h));
            const auto c = static_cast<std::int8_t>(static_cast<int>(gen() % 255) - 127);
            r.i8[j * (dim + 4) + i] = static_cast<std::uint8_t>(c);
            r.i8_values.push_back(static_cast<double>(c) * scale);
        }
        std::memcpy(&r.i8[j * (dim + 4) + dim], &scale, 4);
    }
    return r;
}

// |got - want| within what summing `dim` products in float may lose.
void expect_close(float got, const float* q, const double* x, std::size_t dim) {
    double want = 0.0, mag = 0.0;
    for (std::size_t i = 0; i < dim; ++i) {
        want += double{q[i]} * x[i];
        mag += std::fabs(double{q[i]} * x[i]);
    }
    EXPECT_NEAR(got, want, static_cast<double>(dim + 4) * 0x1p-24 * mag + 1e-30) << "dim " << dim;
}

}  // namespace

TEST(RefineHalf, ConvertsEveryHalfAndRoundsToNearestEven) {
    for (std::uint32_t u = 0; u < 0x10000; ++u) {
        const auto h = static_cast<std::uint16_t>(u);
        const float f = half_to_float(h);
        if ((h & 0x7C00) == 0x7C00) {
            EXPECT_EQ(std::isnan(f), (h & 0x3FF) != 0) << u;
            if (std::isnan(f)) EXPECT_EQ(float_to_half(f) & 0x7E00, 0x7E00) << u;
            else EXPECT_EQ(float_to_half(f), h) << u;
            continue;
        }
        ASSERT_EQ(double{f}, half_value(h)) << u;
        ASSERT_EQ(float_to_half(f), h) << u;
        if ((h & 0x7FFF) == 0x7BFF) continue;  // the largest half: its neighbour above is infinity
        // Halfway to the next half away from zero: ties to the even one, and
        // a float either side of the tie goes to its side.
        const auto up = static_cast<std::uint16_t>(h + 1);
        const float mid = static_cast<float>((half_value(h) + half_value(up)) / 2);
        const std::uint16_t even = (h & 1) ? up : h;
        ASSERT_EQ(float_to_half(mid), even) << u;
        ASSERT_EQ(float_to_half(std::nextafter(mid, 0.0f)), h) << u;
        ASSERT_EQ(float_to_half(std::nextafter(mid, 2.0f * mid)), up) << u;
    }
    // Past the largest half (65504): up to the tie at 65520 it stays, from there infinity.
    EXPECT_EQ(float_to_half(65519.996f), 0x7BFF);
    EXPECT_EQ(float_to_half(65520.0f), 0x7C00);
    EXPECT_EQ(float_to_half(-1e30f), 0xFC00);
    EXPECT_EQ(float_to_half(0x1p-25f), 0x0000);              // tie between 0 and the smallest half: 0
    EXPECT_EQ(float_to_half(std::nextafter(0x1p-25f, 1.0f)), 0x0001);
    EXPECT_EQ(float_to_half(-1e-30f), 0x8000);
}

class RefineDotTiers : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RefineDotTiers, EveryTierMatchesTheDoubleDot) {
    const std::size_t dim = GetParam();
    std::mt19937 gen(static_cast<unsigned>(dim + 1));
    const std::size_t n = 9;
    const Rows rows = random_rows(dim, n, gen);
    std::normal_distribution<float> normal;
    std::vector<float> q(dim);
    for (float& x : q) x = normal(gen);
    // Rows at random, repeats included, as candidate lists come.
    std::vector<std::uint32_t> ids(23);
    for (auto& id : ids) id = static_cast<std::uint32_t>(gen() % n);

    for_each_cpu_tier(kRefineDotTiers, [&](RefineDotTier tier) {
        for (std::size_t j = 0; j < n; ++j) {
            const auto* h = reinterpret_cast<const std::uint16_t*>(rows.f16.data() + j * 2 * dim);
            expect_close(refine_dot_f16(tier, q.data(), h, dim), q.data(), rows.f16_values.data() + j * dim, dim);
            const std::uint8_t* r = rows.i8.data() + j * (dim + 4);
            expect_close(refine_dot_i8(tier, q.data(), reinterpret_cast<const std::int8_t*>(r), refine_row_scale(r, dim),
                                       dim),
                         q.data(), rows.i8_values.data() + j * dim, dim);
        }
        for (const RefineKind kind : {RefineKind::kFloat16, RefineKind::kInt8}) {
            const bool half = kind == RefineKind::kFloat16;
            const RefineRows store{half ? rows.f16.data() : rows.i8.data(), dim, kind};
            std::vector<float> out(ids.size() + 1, -7.0f);
            refine_scores(tier, store, q.data(), ids.data(), ids.size(), out.data());
            for (std::size_t j = 0; j < ids.size(); ++j)
                expect_close(out[j], q.data(), (half ? rows.f16_values : rows.i8_values).data() + ids[j] * dim, dim);
            EXPECT_EQ(out.back(), -7.0f) << "past count";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Dims, RefineDotTiers,
                         ::testing::Values(0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 384u, 385u, 1031u),
                         [](const auto& info) { return cat("d", info.param); });

TEST(RefineDotKernels, TierChoiceFollowsTheFeatures) {
    EXPECT_EQ(select_refine_dot_tier(0), RefineDotTier::kScalar);
    EXPECT_EQ(select_refine_dot_tier(kAvx2 | kFma), RefineDotTier::kScalar);  // no F16C
    EXPECT_EQ(select_refine_dot_tier(kAvx2 | kFma | kF16c), RefineDotTier::kAvx2);
    test_support::expect_cap_only_narrows(kRefineDotTiers, [](FeatureSet f) { return select_refine_dot_tier(f); });
    EXPECT_STREQ(refine_dot_tier_name(RefineDotTier::kAvx512), "avx512");
    std::printf("refine dot tiers run here: %s\n", test_support::cpu_tier_names(kRefineDotTiers).c_str());
}

TEST(RefineDotKernels, RefusesTiersThisProcessorLacks) {
    const std::vector<float> q(16, 1.0f);
    const std::vector<std::uint8_t> row(40, 0);
    std::size_t checked = 0;
    for (std::size_t t = 0; t < std::size(kRefineDotTiers); ++t) {
        if (tier_supported(kRefineDotTiers[t])) continue;
        const auto tier = static_cast<RefineDotTier>(t);
        const std::uint32_t id = 0;
        float out = 0;
        for (const std::string& text :
             {assertion_text([&] { refine_dot_f16(tier, q.data(), reinterpret_cast<const std::uint16_t*>(row.data()), 16); }),
              assertion_text([&] { refine_dot_i8(tier, q.data(), reinterpret_cast<const std::int8_t*>(row.data()), 1.0f, 16); }),
              assertion_text([&] { refine_scores(tier, {row.data(), 16, RefineKind::kInt8}, q.data(), &id, 1, &out); })})
            EXPECT_NE(text.find("kernels need CPU features this processor lacks"), std::string::npos) << text;
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "this processor runs every refine dot tier";
}
