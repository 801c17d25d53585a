// Evaluation-search scans: tier choice, and every tier this processor runs
// against an independent spelling of the unfused coordinate-order sum, bit
// for bit.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <random>
#include <vector>

#include "kernels/quant_eval.hpp"

using namespace tarnel;
using namespace tarnel::test_support;

namespace {

// s = -0.0; s = round(s + round(q * c)) in coordinate order: each float
// product is exact in double and rounded once, and each sum of two floats
// here (magnitudes below 2^40, no finer than 2^-60 apart in scale) is exact
// in double and rounded once, so this is the float loop with no fused
// multiply-add and no reordering.
float reference_sum(const float* qc, const std::uint8_t* codes, std::size_t dim, const float* centre) {
    float s = -0.0f;
    for (std::size_t i = 0; i < dim; ++i) {
        const auto p = static_cast<float>(static_cast<double>(qc[i]) * static_cast<double>(centre[codes[i]]));
        s = static_cast<float>(static_cast<double>(s) + static_cast<double>(p));
    }
    return s;
}

}  // namespace

TEST(QuantEvalKernels, TierSelection) {
    EXPECT_EQ(select_eval_tier(kAvx2 | kFma | kAvx512All), EvalTier::kAvx512);
    EXPECT_EQ(select_eval_tier(kAvx512Core), EvalTier::kAvx512);
    EXPECT_EQ(select_eval_tier(kAvx2 | kFma | kAvx512F), EvalTier::kAvx2);  // BW, DQ missing
    EXPECT_EQ(select_eval_tier(kAvx2), EvalTier::kScalar);
    EXPECT_EQ(select_eval_tier(0), EvalTier::kScalar);
    expect_cap_only_narrows(kEvalTiers, [](FeatureSet f) { return select_eval_tier(f); });
}

// Arbitrary float query values make every product inexact, so a fused
// multiply-add or a reordered sum shows up in the low bits. Query counts 1..6
// hit every query-block remainder, block counts 1..3 the odd last block.
TEST(QuantEvalKernels, EveryTierMatchesTheOrderedSumBitForBit) {
    std::mt19937 gen(7);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (unsigned bits = 1; bits <= 8; ++bits) {
        const float t = (static_cast<float>(1u << bits) - 1.0f) * 0.5f;
        std::vector<float> centre(std::size_t{1} << bits);
        for (std::size_t m = 0; m < centre.size(); ++m) centre[m] = static_cast<float>(m) - t;
        for (std::size_t dim : {std::size_t{2}, std::size_t{7}, std::size_t{1} << bits, (std::size_t{1} << bits) + 3,
                                std::size_t{300}}) {
            for (std::size_t nblocks = 1; nblocks <= 3; ++nblocks) {
                const std::size_t rows = nblocks * kEvalLanes;
                std::vector<std::uint8_t> codes(rows * dim);  // row-major
                for (auto& c : codes) c = static_cast<std::uint8_t>(gen() % centre.size());
                std::vector<std::uint8_t> blocks(rows * dim);
                for (std::size_t r = 0; r < rows; ++r)
                    for (std::size_t i = 0; i < dim; ++i)
                        blocks[((r / kEvalLanes) * dim + i) * kEvalLanes + r % kEvalLanes] = codes[r * dim + i];
                const std::size_t nq = 6;
                std::vector<float> qc(nq * dim);
                for (auto& x : qc) x = normal(gen);
                const EvalArgs args{dim, centre.data(), bits, 0.37f};
                for_each_cpu_tier(kEvalTiers, [&](EvalTier tier) {
                    for (std::size_t q_count = 1; q_count <= nq; ++q_count) {
                        const std::size_t stride = rows + 5;
                        std::vector<float> out(q_count * stride, 99.0f);
                        eval_scores(tier, args, blocks.data(), nblocks, qc.data(), dim, q_count, out.data(), stride);
                        for (std::size_t q = 0; q < q_count; ++q)
                            for (std::size_t r = 0; r < rows; ++r) {
                                const float want = reference_sum(qc.data() + q * dim, codes.data() + r * dim, dim,
                                                                 centre.data()) * args.inv_norm_sq;
                                ASSERT_TRUE(bits_equal(out[q * stride + r], want))
                                    << "bits " << bits << " dim " << dim << " nq " << q_count << " q " << q << " row "
                                    << r << ": " << out[q * stride + r] << " vs " << want;
                            }
                        for (std::size_t q = 0; q < q_count; ++q)  // nothing past the rows is written
                            for (std::size_t r = rows; r < stride; ++r) ASSERT_EQ(out[q * stride + r], 99.0f);
                    }
                });
            }
        }
    }
}
