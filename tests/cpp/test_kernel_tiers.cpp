// The guard in front of the kernel entries: a tier whose features this
// processor lacks is refused before any of its instructions can run, however
// the tier was named (an explicit tier, or a plan or feature set that selects
// it). The kernel families' own tier choices are tested with their kernels.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <iterator>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "base/scratch.hpp"
#include "kernels/bits.hpp"
#include "kernels/float_dot.hpp"
#include "kernels/quant_asym.hpp"
#include "kernels/quant_eval.hpp"
#include "kernels/quant_sym.hpp"
#include "kernels/rank.hpp"
#include "kernels/sign_pack.hpp"

using namespace tarnel;
using tarnel::test_support::assertion_text;

namespace {

constexpr const char* kLacks = "kernels need CPU features this processor lacks";

bool refused(const std::string& message) { return message.find(kLacks) != std::string::npos; }

}  // namespace

TEST(KernelTiers, RequireTierRefusesFeaturesNoProcessorHas) {
    const Tier fake{"fake", FeatureSet{1} << 31};  // a bit no feature uses
    EXPECT_FALSE(tier_supported(fake));
    EXPECT_EQ(assertion_text([&] { require_tier(fake); }),
              "tarnel: the fake kernels need CPU features this processor lacks (none)");
    const Tier scalar{"scalar", 0};
    EXPECT_TRUE(tier_supported(scalar));
    EXPECT_EQ(assertion_text([&] { require_tier(scalar); }), "<no assertion>");
    // The environment cap narrows selection only: what the processor has stays usable.
    EXPECT_EQ(assertion_text([] { require_tier({"detected", detect_cpu_features()}); }), "<no assertion>");
    // A family table's guard: the same refusal, and a value outside the table
    // is refused before it can index past it.
    enum class E { kScalar, kFake };
    static constexpr auto table = tier_table<E>({{"scalar", 0}, {"fake", FeatureSet{1} << 31}});
    EXPECT_EQ(assertion_text([&] { table.require(E::kScalar); }), "<no assertion>");
    EXPECT_EQ(assertion_text([&] { table.require(E::kFake); }),
              "tarnel: the fake kernels need CPU features this processor lacks (none)");
    EXPECT_EQ(assertion_text([&] { table.require(static_cast<E>(2)); }), "internal error: no tier 2 in a table of 2");
}

// Every entry of every family, for each tier this processor cannot run
// (detected features: the environment cap does not count here). On a
// processor that runs every tier there is nothing to refuse.
TEST(KernelTiers, EntriesRefuseTiersThisProcessorLacks) {
    Scratch scratch;
    const std::vector<std::uint8_t> rows(256, 0x5A);
    const std::vector<float> qn(64, 0.125f);
    std::vector<float> out(64);
    std::vector<std::uint32_t> counts(64);
    const std::uint32_t ids[] = {1, 0};
    std::size_t checked = 0;

    for (std::size_t t = 0; t < std::size(kBitsTiers); ++t) {
        if (tier_supported(kBitsTiers[t])) continue;
        SCOPED_TRACE(kBitsTiers[t].name);
        const auto tier = static_cast<BitsTier>(t);
        const BitRows r{rows.data(), 2, 64};
        EXPECT_TRUE(refused(assertion_text(
            [&] { popcount_rows(BitOp::kXor, tier, rows.data(), r, counts.data(), scratch); })));
        EXPECT_TRUE(refused(assertion_text(
            [&] { popcount_subset(BitOp::kAnd, tier, rows.data(), r, ids, 2, counts.data(), scratch); })));
        EXPECT_TRUE(refused(assertion_text(
            [&] { popcount_batch(BitOp::kXor, tier, rows.data(), 2, r, counts.data(), 2, scratch); })));
        ++checked;
    }
    for (std::size_t t = 0; t < std::size(kSignPackTiers); ++t) {
        if (tier_supported(kSignPackTiers[t])) continue;
        SCOPED_TRACE(kSignPackTiers[t].name);
        std::uint64_t word = 0;
        EXPECT_TRUE(refused(assertion_text(
            [&] { pack_sign_rows(static_cast<SignPackTier>(t), qn.data(), 1, 64, &word); })));
        ++checked;
    }
    for (std::size_t t = 0; t < std::size(kAsymTiers); ++t) {
        if (tier_supported(kAsymTiers[t])) continue;
        SCOPED_TRACE(kAsymTiers[t].name);
        const AsymPlan plan = make_asym_plan(64, 2, 0.1f, kAsymTiers[t].mask);
        ASSERT_EQ(plan.tier, static_cast<AsymTier>(t));
        AsymQuery q;
        prepare_asym_query(plan, qn.data(), q);
        EXPECT_TRUE(refused(assertion_text([&] { asym_scores(plan, rows.data(), 4, &q, 1, out.data(), 4, scratch); })));
        TopK top(1, nullptr, 0, q.offset);
        EXPECT_TRUE(refused(assertion_text([&] { asym_scan(plan, rows.data(), 4, q, top, scratch); })));
        ++checked;
    }
    for (std::size_t t = 0; t < std::size(kSymTiers); ++t) {
        if (tier_supported(kSymTiers[t])) continue;
        SCOPED_TRACE(kSymTiers[t].name);
        const auto tier = static_cast<SymTier>(t);
        const SymPlan plan{64, tier == SymTier::kAvx512Vnni ? 2u : 1u, 0.1f, kSymTiers[t].mask};
        ASSERT_EQ(select_sym_tier(plan.bits, plan.features), tier);
        const std::vector<std::uint8_t> qb(64, 1);
        SymQuery q;
        prepare_sym_query(plan, qb.data(), q);
        EXPECT_TRUE(refused(assertion_text([&] { sym_scores(plan, rows.data(), 2, &q, 1, out.data(), 2, scratch); })));
        ++checked;
    }
    for (RankTier t : kRankTiers) {
        if (tier_supported(rank_tier(t))) continue;
        SCOPED_TRACE(rank_tier_name(t));
        const rank_detail::SymJob sym;
        const rank_detail::AsymJob asym;
        EXPECT_TRUE(refused(assertion_text([&] { rank_detail::sym_ops(t, sym); })));
        EXPECT_TRUE(refused(assertion_text([&] { rank_detail::asym_ops(t, asym); })));
        ++checked;
    }
    for (std::size_t t = 0; t < std::size(kEvalTiers); ++t) {
        if (tier_supported(kEvalTiers[t])) continue;
        SCOPED_TRACE(kEvalTiers[t].name);
        const float centre[2] = {-0.5f, 0.5f};
        const EvalArgs args{4, centre, 1, 1.0f};
        const std::vector<std::uint8_t> blocks(4 * kEvalLanes, 1);
        EXPECT_TRUE(refused(assertion_text([&] {
            eval_scores(static_cast<EvalTier>(t), args, blocks.data(), 1, qn.data(), 4, 1, out.data(), 64);
        })));
        ++checked;
    }
    for (std::size_t t = 0; t < std::size(kFloatDotTiers); ++t) {
        if (tier_supported(kFloatDotTiers[t])) continue;
        SCOPED_TRACE(kFloatDotTiers[t].name);
        EXPECT_TRUE(refused(assertion_text([&] {
            float_dots(static_cast<FloatDotTier>(t), qn.data(), 2, qn.data(), 2, 8, out.data(), 2);
        })));
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "this processor runs every kernel tier";
}
