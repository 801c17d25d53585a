// Symmetric RankQuant scans: the integer kernels against the
// coordinate-order LUT sum (bit for bit) on every tier.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/cpu.hpp"
#include "quant_kernels.hpp"
#include "rank.hpp"
#include "base/buffer.hpp"
#include "base/checks.hpp"
#include "base/scan.hpp"

using namespace tarnel;
using tarnel::test_support::assertion_text;
using tarnel::test_support::arbitrary_codes;
using tarnel::test_support::bits_equal;
using tarnel::test_support::permutation_row;

namespace {

// A feature set to put into a plan, with a label for failure traces.
struct FeatureTier {
    const char* name;
    FeatureSet features;
};

// Feature sets that force each kernel tier, limited to what this CPU runs.
std::vector<FeatureTier> cpu_tiers() {
    // The first entry asks for no features, so it passes the filter on every processor and the
    // returned list is never empty.
    const FeatureTier all[] = {
        {"none", 0},
        {"avx2", kAvx2 | kFma},
        {"avx512", kAvx2 | kFma | kAvx512Core},
        {"avx512+vnni+vpopcntdq", kAvx2 | kFma | kAvx512All},
    };
    std::vector<FeatureTier> out;
    for (const FeatureTier& t : all)
        if (has_all(cpu_features(), t.features)) out.push_back(t);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Symmetric scoring.

namespace {

// The queries are prepared from this plan, so the two must be passed to sym_scores together.
struct SymSetup {
    SymPlan plan;
    std::vector<SymQuery> queries;
};

// Centred codes of a constant-composition row have the squared norm dim * (4^bits - 1) / 12: dim 8
// at 2 bits gives 8 * 15 / 12 = 10. The root is rounded to float before it is squared again, so
// the result can differ from the plain reciprocal in the last bits.
float inv_norm_sq(std::size_t dim, unsigned bits) {
    const double levels = std::ldexp(1.0, static_cast<int>(bits));
    const auto norm = static_cast<float>(std::sqrt(static_cast<double>(dim) * (levels * levels - 1.0) / 12.0));
    return 1.0f / (norm * norm);
}

// Each plan field is set before the first prepare_sym_query call, which reads the plan. qbs holds
// one unpacked code per byte, dim codes for each query.
SymSetup sym_setup(std::size_t dim, unsigned bits, FeatureSet features, const std::vector<std::vector<std::uint8_t>>& qbs) {
    SymSetup s;
    s.plan.dim = dim;
    s.plan.bits = bits;
    s.plan.inv_norm_sq = inv_norm_sq(dim, bits);
    s.plan.features = features;
    s.queries.resize(qbs.size());
    for (std::size_t k = 0; k < qbs.size(); ++k) prepare_sym_query(s.plan, qbs[k].data(), s.queries[k]);
    return s;
}

}  // namespace

// Pins the fallbacks: 1 bit needs vpopcntdq and 2 or 4 bits need vnni for the AVX-512 kernels, and
// without them the choice drops to avx2. AVX2 does not need FMA, and 8 bits uses the table
// whatever the features.
TEST(QuantSymKernels, KernelNames) {
    const FeatureSet full = kAvx2 | kFma | kAvx512All;
    const struct {
        unsigned bits;
        FeatureSet features;
        const char* want;
    } cases[] = {
        {1, full, "avx512vpopcntdq"}, {1, full & ~kAvx512Vpopcntdq, "avx2"}, {1, 0, "scalar"},
        {2, full, "avx512vnni"},      {4, full & ~kAvx512Vnni, "avx2"},      {4, kAvx2, "avx2"},
        {2, 0, "scalar"},             {8, full, "lut"},                       {8, 0, "lut"},
    };
    for (const auto& c : cases) {
        SymPlan plan;
        plan.dim = 64;
        plan.bits = c.bits;
        plan.features = c.features;
        EXPECT_STREQ(sym_kernel_name(plan), c.want) << "bits " << c.bits << " " << feature_names(c.features);
    }
}

class QuantSymExact : public ::testing::TestWithParam<std::tuple<unsigned, std::size_t>> {};

// Integer kernels against the coordinate-order LUT sum, bit for bit: rows are
// bucketed permutations, the queries' own bucketings and their mirrors, and
// codes with no constant composition; query blocks of 21, 9, 6 and 1 cover
// both the query-lane and the coordinate-lane kernels and their partial blocks.
TEST_P(QuantSymExact, IntegerKernelsMatchLutSum) {
    Scratch scratch;
    const auto [bits, dim] = GetParam();
    std::mt19937 gen(static_cast<unsigned>(dim * 7 + bits));
    const std::size_t nq = 21;
    // Keeps the work per width roughly level: dim 8 gets the maximum of 37 rows, dim 768 gets 18,
    // and dim 65520 divides down to 0 and is raised to 3. The minimum of 3 guarantees the copy,
    // the mirror and one arbitrary row below.
    const std::size_t count = std::clamp<std::size_t>(300000 / (dim * nq), 3, 37);
    const std::size_t levels = std::size_t{1} << bits;
    // Bytes per packed row, used to step through rows. The division is exact for the widths listed
    // below; 100 codes at 2 bits give 25 bytes.
    const std::size_t bpv = dim * bits / 8;

    std::vector<std::vector<std::uint8_t>> qbs(nq);
    for (std::size_t k = 0; k < nq; ++k) {
        // The last query lacks constant composition, so the kernels cannot rely on a fixed code
        // sum on the query side either.
        if (k == nq - 1) {
            qbs[k] = arbitrary_codes(dim, bits, gen);
        } else {
            permutation_row(dim, bits, gen, &qbs[k]);
        }
    }
    std::vector<std::uint8_t> rows;
    for (std::size_t j = 0; j < count; ++j) {
        std::vector<std::uint8_t> codes;
        // A copy of query 0 gives the largest sum a constant-composition pair can reach, which
        // puts the most load on the integer accumulators.
        if (j == 0) {
            codes = qbs[0];
        } else if (j == 1) {
            // Mirroring x to levels - 1 - x negates each centred code: at 2 bits, 3 becomes 0 and
            // 1.5 becomes -1.5. The sum against query 0 is then the most negative one.
            codes = qbs[0];
            for (auto& x : codes) x = static_cast<std::uint8_t>(levels - 1 - x);
        } else if (j % 3 == 2) {
            codes = arbitrary_codes(dim, bits, gen);
        } else {
            permutation_row(dim, bits, gen, &codes);
        }
        const auto packed = pack_buckets(codes.data(), dim, static_cast<std::uint8_t>(bits));
        rows.insert(rows.end(), packed.begin(), packed.end());
    }

    for (const FeatureTier& tier : cpu_tiers()) {
        const SymSetup s = sym_setup(dim, bits, tier.features, qbs);
        SCOPED_TRACE(std::string(tier.name) + " -> " + sym_kernel_name(s.plan));
        std::vector<float> want(nq * count);
        // The reference scores one pair at a time, so block size and position cannot influence the
        // expected values.
        for (std::size_t k = 0; k < nq; ++k)
            for (std::size_t j = 0; j < count; ++j)
                want[k * count + j] = sym_score_reference(s.plan, rows.data() + j * bpv, s.queries[k]);
        for (std::size_t block : {nq, std::size_t{9}, std::size_t{6}, std::size_t{1}}) {
            // Leaves two spare slots after each query's scores. They keep the fill value, and a
            // write beyond count shows up in the first of them.
            const std::size_t stride = count + 2;
            std::vector<float> out(nq * stride, -5.0f);
            for (std::size_t q0 = 0; q0 < nq; q0 += block) {
                // The last block takes what is left: 21 queries in blocks of 9 run as 9, 9 and 3,
                // and in blocks of 6 they end with 3.
                const std::size_t nb = std::min(block, nq - q0);
                // One scratch serves all tiers and block sizes, so leftovers from an earlier,
                // larger call must not leak into these scores.
                sym_scores(s.plan, rows.data(), count, s.queries.data() + q0, nb, out.data() + q0 * stride, stride, scratch);
            }
            for (std::size_t k = 0; k < nq; ++k) {
                for (std::size_t j = 0; j < count; ++j)
                    ASSERT_TRUE(bits_equal(out[k * stride + j], want[k * count + j]))
                        << "block " << block << " query " << k << " row " << j << ": " << out[k * stride + j]
                        << " vs " << want[k * count + j];
                ASSERT_EQ(out[k * stride + count], -5.0f);
            }
        }
    }
}

// The dims mix whole vector widths with awkward tails, such as 72 codes at 1 bit (9 bytes) and 100
// at 2 bits (25 bytes). New dims must fill whole bytes and be a multiple of 2^bits, as the
// permutation rows need.
INSTANTIATE_TEST_SUITE_P(
    Widths, QuantSymExact,
    ::testing::Values(std::make_tuple(1u, 8ul), std::make_tuple(1u, 16ul), std::make_tuple(1u, 48ul),
                      std::make_tuple(1u, 64ul), std::make_tuple(1u, 72ul), std::make_tuple(1u, 384ul),
                      std::make_tuple(1u, 768ul), std::make_tuple(1u, 4096ul), std::make_tuple(1u, 65520ul),
                      std::make_tuple(2u, 8ul), std::make_tuple(2u, 16ul), std::make_tuple(2u, 48ul),
                      std::make_tuple(2u, 64ul), std::make_tuple(2u, 100ul), std::make_tuple(2u, 384ul),
                      std::make_tuple(2u, 768ul), std::make_tuple(2u, 4096ul), std::make_tuple(2u, 65520ul),
                      std::make_tuple(4u, 16ul), std::make_tuple(4u, 48ul), std::make_tuple(4u, 64ul),
                      std::make_tuple(4u, 80ul), std::make_tuple(4u, 384ul), std::make_tuple(4u, 768ul),
                      std::make_tuple(4u, 4096ul), std::make_tuple(4u, 65520ul), std::make_tuple(8u, 256ul),
                      std::make_tuple(8u, 512ul)),
    [](const auto& info) { return cat("b", std::get<0>(info.param), "_d", std::get<1>(info.param)); });

TEST(QuantSymKernels, StoredVectorAgainstItselfAndItsNegation) {
    Scratch scratch;
    // The values are distinct, so negation exactly reverses the ranks: r becomes 7 - r, and each
    // code c becomes 2^bits - 1 - c.
    const float v[8] = {0.5f, -1.0f, 2.0f, 0.0f, 3.0f, 1.0f, -2.0f, 0.25f};
    float neg[8];
    for (int i = 0; i < 8; ++i) neg[i] = -v[i];
    for (const FeatureTier& tier : cpu_tiers()) {
        SCOPED_TRACE(tier.name);
        for (unsigned bits : {1u, 2u}) {
            const auto b = static_cast<std::uint8_t>(bits);
            const auto rv = rank_transform(v, 8);
            const auto rn = rank_transform(neg, 8);
            const auto codes = bucket_ranks(rv.data(), 8, b);
            const auto row = pack_buckets(codes.data(), 8, b);
            const SymSetup s = sym_setup(8, bits, tier.features, {codes, bucket_ranks(rn.data(), 8, b)});
            float out[2];
            sym_scores(s.plan, row.data(), 1, s.queries.data(), 2, out, 1, scratch);
            if (bits == 2) {
                // The ranks are 4 1 6 2 7 5 0 3, and halving them gives these codes. Packing puts
                // the first code in the high bits: 2 0 3 1 is 10 00 11 01, or 0x8D.
                EXPECT_EQ(codes, (std::vector<std::uint8_t>{2, 0, 3, 1, 3, 2, 0, 1}));
                EXPECT_EQ(row, (std::vector<std::uint8_t>{0x8D, 0xE1}));
                // Four codes contribute 2.25 and four 0.25, so S = 10, which the scale brings to
                // exactly 1.
                EXPECT_EQ(out[0], 1.0f);
                EXPECT_EQ(out[1], -1.0f);
            } else {
                EXPECT_EQ(row, (std::vector<std::uint8_t>{0xAC}));
                // norm^2 rounds to 1.99999988, so S = 2 scales to just above 1.
                EXPECT_EQ(out[0], 2.0f * s.plan.inv_norm_sq);
                EXPECT_NEAR(out[0], 1.0000001f, 1e-7f);
                EXPECT_GT(out[0], 1.0f);
                // The mirrored query only flips the sign of S, and float multiplication is
                // symmetric in sign, so equality is exact.
                EXPECT_EQ(out[1], -out[0]);
            }
        }
    }
}

TEST(QuantSymKernels, QueryPreparation) {
    const std::vector<std::uint8_t> qb = {2, 0, 3, 1, 3, 2, 0, 1};
    SymPlan plan;
    plan.dim = 8;
    plan.bits = 2;
    plan.inv_norm_sq = 0.1f;
    SymQuery q;
    prepare_sym_query(plan, qb.data(), q);
    // One entry per coordinate and code, 8 * 4 = 32, with code m of coordinate i at i * 4 + m. The
    // entries checked below are plain products, without the plan's 0.1 scale.
    ASSERT_EQ(q.lut.size(), 32u);
    EXPECT_EQ(q.qb, qb);
    // Coordinate 2 has qb = 3: entries (m - 1.5) * 1.5.
    EXPECT_EQ(q.lut[2 * 4 + 0], -2.25f);
    EXPECT_EQ(q.lut[2 * 4 + 3], 2.25f);
    EXPECT_EQ(q.lut[1 * 4 + 1], 0.75f);  // (1 - 1.5) * (0 - 1.5)
    // 4 is the first value that 2 bits cannot hold. As a table index it would land in the next
    // coordinate's entries, so preparation must reject it.
    const std::vector<std::uint8_t> bad = {2, 0, 4, 1, 3, 2, 0, 1};
    EXPECT_EQ(assertion_text([&] { prepare_sym_query(plan, bad.data(), q); }),
              "bucket code 4 out of range: every code must be < 1 << bits (4)");
}
