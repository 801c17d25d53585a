// The Rank store and its two exhaustive searches: store operations, the
// search frame, exact small cases, and results that do not depend on the
// tier, the pool size or on which queries share a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "base/parallel.hpp"
#include "rank.hpp"
#include "rank_test_support.hpp"
#include "scan.hpp"
#include "test_support.hpp"
#include "transform.hpp"

using namespace tarnel;
using namespace tarnel::test_support;

// ---------------------------------------------------------------------------
// The store.

TEST(RankStore, DimensionLimits) {
    // 65536 and 1 << 40 both become 0 when cut to 16 bits; the check has to see the full 64-bit
    // argument to name them as out of range.
    for (std::uint64_t bad : {0ull, 1ull, 65536ull, 1ull << 40}) {
        try {
            Rank r(bad);
            // Reached only if the constructor returned. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted dim " << bad;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "dim must be in [2, 65535]");
        }
    }
    for (std::uint64_t good : {2ull, 65535ull}) {
        const Rank r(good);
        EXPECT_EQ(r.dim(), good);
        EXPECT_TRUE(r.is_empty());
        EXPECT_EQ(r.byte_size(), 0u);
        // Zero capacity, not just zero size: constructing a store must not reserve memory, even at
        // the largest dim.
        EXPECT_EQ(r.ranks().capacity(), 0u);
        // Ranks are 16-bit, hence two bytes per coordinate; the largest rank at dim 65535 is
        // 65534, which still fits.
        EXPECT_EQ(r.bytes_per_vec(), 2 * good);
    }
    EXPECT_EQ(Rank(4).repr(), "Rank(dim=4, n=0)");
}

// A rank is the coordinate's position in ascending order, with ties going to the lower index. So 3
// 1 2 becomes 2 0 1, and 1 1 0 becomes 1 2 0.
TEST(RankStore, AddRanksEachRow) {
    Rank r(3);
    const float v[] = {3, 1, 2, 1, 1, 0};
    r.add(v, 6);
    EXPECT_EQ(r.ranks(), (BigBuffer<std::uint16_t>{2, 0, 1, 1, 2, 0}));
    EXPECT_EQ(r.len(), 2u);
    EXPECT_EQ(r.byte_size(), 12u);
    EXPECT_EQ(r.bytes_per_vec(), 6u);
    EXPECT_EQ(r.repr(), "Rank(dim=3, n=2)");
    // Zero is a multiple of dim, so an empty batch is accepted and must leave the store as it was.
    r.add(v, 0);
    EXPECT_EQ(r.len(), 2u);
    // A second batch is appended behind the existing rows, which keep their ranks and positions.
    r.add(v + 3, 3);
    EXPECT_EQ(r.ranks(), (BigBuffer<std::uint16_t>{2, 0, 1, 1, 2, 0, 1, 2, 0}));
}

TEST(RankStore, AddChecksBeforeChangingAnything) {
    Rank r(3);
    const float good[] = {1, 2, 3};
    r.add(good, 3);
    // Four values with dim 3 carry both faults at once; the first three alone have a valid length
    // and leave only the NaN to report.
    const float bad[] = {1, 2, std::nanf(""), 4};
    // The length is checked before finiteness.
    EXPECT_EQ(assertion_text([&] { r.add(bad, 4); }), "vectors length must be a multiple of dim");
    EXPECT_NE(assertion_text([&] { r.add(bad, 3); }).find("non-finite"), std::string::npos);
    // Both rejected batches must leave the earlier row in place, with nothing appended before the
    // check fired.
    EXPECT_EQ(r.len(), 1u);
    EXPECT_EQ(r.ranks(), (BigBuffer<std::uint16_t>{0, 1, 2}));
    // Growth past MAX_VECTORS is grow_len's assertion (see test_foundations),
    // which add runs before touching the store.
}

// Removal keeps the rows contiguous by filling the gap with the last row, so row order is not
// preserved. The return value is the index the moved row had before, which a caller needs to
// update its own id mapping.
TEST(RankStore, SwapRemove) {
    Rank r(3);
    const float v[] = {1, 2, 3, 3, 2, 1, 2, 3, 1};
    // The three rows rank as 0 1 2, then 2 1 0, then 1 2 0, so they stay distinguishable after a
    // move.
    r.add(v, 9);
    EXPECT_EQ(r.swap_remove(0), 2u);  // the last row moves into slot 0
    EXPECT_EQ(r.ranks(), (BigBuffer<std::uint16_t>{1, 2, 0, 2, 1, 0}));
    EXPECT_EQ(r.swap_remove(1), 1u);  // removing the last row moves nothing
    EXPECT_EQ(r.ranks(), (BigBuffer<std::uint16_t>{1, 2, 0}));
    EXPECT_EQ(r.swap_remove(0), 0u);
    EXPECT_TRUE(r.is_empty());
    EXPECT_EQ(r.byte_size(), 0u);
    // An empty store has no valid slot, so even index 0 must trip an assertion. Only the fact that
    // one fires is checked, not its wording.
    EXPECT_NE(assertion_text([&] { r.swap_remove(0); }), "<no assertion>");
}

TEST(RankStore, FromParts) {
    // The arguments are dim, row count and ranks, so 2 * 3 = 6 values are required. Two values for
    // the same shape must be refused.
    const Rank r = Rank::from_parts(2, 3, {0, 1, 1, 0, 0, 1});
    EXPECT_EQ(r.len(), 3u);
    EXPECT_EQ(r.repr(), "Rank(dim=2, n=3)");
    EXPECT_NE(assertion_text([] { Rank::from_parts(2, 3, {0, 1}); }), "<no assertion>");
}

// ---------------------------------------------------------------------------
// The search frame and small exact cases, through every tier.

class RankSearchTier : public ::testing::TestWithParam<RankTier> {
public:
    // Skipping in SetUp keeps the test body from running, so a kernel is never entered on a
    // processor without its instructions.
    void SetUp() override {
        if (!has_all(cpu_features(), rank_tier_features(GetParam())))
            GTEST_SKIP() << rank_tier_name(GetParam()) << " not available here";
    }
    // The search gets a view into the store's own buffer, so the store must stay alive and
    // unchanged during the call. The query length is passed in floats, not in queries; the search
    // divides by dim itself.
    SearchResult sym(const Rank& r, const std::vector<float>& q, std::uint64_t k) const {
        return rank_search_symmetric({r.ranks().data(), r.len(), r.dim()}, q.data(), q.size(), k, GetParam());
    }
    SearchResult asym(const Rank& r, const std::vector<float>& q, std::uint64_t k) const {
        return rank_search_asymmetric({r.ranks().data(), r.len(), r.dim()}, q.data(), q.size(), k, GetParam());
    }
    using Search = SearchResult (RankSearchTier::*)(const Rank&, const std::vector<float>&, std::uint64_t) const;
    // Pointers to the two wrappers let one loop put both searches through the same checks, so the
    // shape rules cannot drift apart unnoticed.
    static constexpr Search kBoth[] = {&RankSearchTier::sym, &RankSearchTier::asym};
};

TEST_P(RankSearchTier, ResultShapes) {
    Rank r(4);
    // Twelve floats at dim 4 make three queries.
    const std::vector<float> q = {1, 2, 3, 4, 4, 3, 2, 1, 0, 0, 1, 1};
    for (Search search : kBoth) {
        SearchResult res = (this->*search)(r, q, 5);  // empty index: k_eff = 0
        EXPECT_EQ(res.nq, 3u);
        EXPECT_EQ(res.k, 0u);
        EXPECT_TRUE(res.scores.empty() && res.ids.empty());
    }
    const std::vector<float> rows = {1, 2, 3, 4, 2, 1, 4, 3, 4, 3, 2, 1};
    r.add(rows.data(), rows.size());
    for (Search search : kBoth) {
        // Asking for zero results is valid: the query count is still reported while the arrays
        // stay empty.
        SearchResult res = (this->*search)(r, q, 0);
        EXPECT_EQ(res.nq, 3u);
        EXPECT_EQ(res.k, 0u);
        EXPECT_TRUE(res.scores.empty());
        res = (this->*search)(r, q, 1000);  // clamps to n
        EXPECT_EQ(res.k, 3u);
        // Three queries times the clamped k of 3.
        ASSERT_EQ(res.ids.size(), 9u);
        for (std::size_t row = 0; row < 3; ++row) {
            std::vector<std::int64_t> ids(res.ids.begin() + row * 3, res.ids.begin() + row * 3 + 3);
            // The queries rank the rows differently, so only the set of ids is compared here; the
            // order is covered by the check that scores never increase.
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 1, 2}));
            EXPECT_TRUE(std::is_sorted(res.scores.begin() + row * 3, res.scores.begin() + row * 3 + 3,
                                       std::greater<>()));
        }
        res = (this->*search)(r, {}, 2);
        EXPECT_EQ(res.nq, 0u);
        // With no queries k is still reported as min(2, 3) = 2, so it does not depend on how many
        // queries came in.
        EXPECT_EQ(res.k, 2u);
        EXPECT_TRUE(res.ids.empty());
        // Three floats cannot form a query at dim 4. The NaN case next uses four, so that the
        // length check passes and the finiteness check is the one to fire.
        EXPECT_EQ(assertion_text([&] { (this->*search)(r, {1, 2, 3}, 2); }),
                  "assertion `left == right` failed: len % dim (3) != 0 (0)");
        EXPECT_NE(assertion_text([&] { (this->*search)(r, {1, 2, 3, std::nanf("")}, 2); }).find("non-finite"),
                  std::string::npos);
    }
}

TEST_P(RankSearchTier, ExactSmallCases) {
    Rank two(2);
    const std::vector<float> rows2 = {0, 1, 1, 0};
    two.add(rows2.data(), rows2.size());
    SearchResult res = sym(two, {0, 1}, 2);
    EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 1}));
    // S = +-2; rho^2 rounds to 0.49999997f, so the scores are +-1.0000001f.
    const float inv_rho_sq = 1.0f / (rank_norm(2) * rank_norm(2));
    // Doubling the centred ranks at dim 2 gives -1 and 1, so S is 1 + 1 = 2. The factor 0.25
    // undoes the two doublings, and dividing by a squared norm near 0.5 gives about 1.
    EXPECT_EQ(res.scores, (std::vector<float>{2.0f * 0.25f * inv_rho_sq, -2.0f * 0.25f * inv_rho_sq}));
    EXPECT_NEAR(res.scores[0], 1.0f, 2e-7f);
    res = asym(two, {0, 1}, 2);
    EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 1}));
    // The asymmetric query is normalised but not centred: (0, 1) against centred ranks (-0.5, 0.5)
    // gives 0.5, and dividing by the rank norm 0.7071 gives 0.7071 instead of 1.
    EXPECT_NEAR(res.scores[0], 0.70710677f, 1e-6f);
    EXPECT_NEAR(res.scores[1], -0.70710677f, 1e-6f);

    // Four rows with the query's ordering tie at 1.0 and keep id order; the
    // reversed ones score -1.
    Rank r(16);
    std::vector<float> base(16), rows;
    std::iota(base.begin(), base.end(), 0.0f);
    // Positive scales keep the ordering and negative ones reverse it, so rows 0, 2, 3 and 5 match
    // the query and rows 1 and 4 oppose it.
    for (float scale : {1.0f, -1.0f, 2.0f, 0.5f, -3.0f, 4.0f})
        for (float x : base) rows.push_back(x * scale);
    r.add(rows.data(), rows.size());
    res = sym(r, base, 6);
    EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 2, 3, 5, 1, 4}));
    EXPECT_NEAR(res.scores[0], 1.0f, 1e-6f);
    EXPECT_EQ(res.scores[0], res.scores[3]);
    EXPECT_NEAR(res.scores[5], -1.0f, 1e-6f);
    // Here k = 3 cuts through the four-way tie, so row 5 must be the one dropped: ties are settled
    // by id at the cutoff too.
    res = asym(r, base, 3);
    EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 2, 3}));
    EXPECT_EQ(res.scores[0], res.scores[2]);

    // An all-zero query has u = 0: every score is +0.0 and ids come in order.
    res = asym(r, std::vector<float>(16, 0.0f), 4);
    EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 1, 2, 3}));
    for (float s : res.scores) {
        EXPECT_EQ(s, 0.0f);
        // Needed beside the equality check because -0.0 == 0.0 is true.
        EXPECT_FALSE(std::signbit(s));
    }
}

INSTANTIATE_TEST_SUITE_P(Tiers, RankSearchTier, ::testing::ValuesIn(kRankTiers),
                         [](const auto& info) { return std::string(rank_tier_name(info.param)); });

// ---------------------------------------------------------------------------
// Whole searches: every tier returns the scalar tier's rows (symmetric) and
// the pool size never changes a result.

struct SearchCase {
    // In the listed cases k does not exceed n, so the clamping of k is not under test here.
    std::size_t dim, n, nq, k;
};

class RankSearchSplit : public ::testing::TestWithParam<SearchCase> {};

// Symmetric results must be identical across tiers and pool sizes, so they share one reference.
// Asymmetric results are held equal only across pool sizes within a tier, and each tier's
// one-thread run is checked against its own scores.
TEST_P(RankSearchSplit, SameResultForEveryTierAndPoolSize) {
    const SearchCase c = GetParam();
    std::mt19937 gen(static_cast<unsigned>(c.dim * 7 + c.n + c.nq));
    const std::vector<float> queries = gaussian(c.nq * c.dim, gen);
    // Few distinct rows, so equal scores straddle chunk and tile boundaries.
    std::vector<float> distinct = gaussian(40 * c.dim, gen);
    std::vector<float> data;
    for (std::size_t i = 0; i < c.n; ++i) {
        // Drawing from 40 rows with replacement repeats them heavily, about 75 copies each at n =
        // 3000, so choosing the top k depends on the id tie-break.
        const std::size_t src = gen() % 40;
        data.insert(data.end(), distinct.begin() + src * c.dim, distinct.begin() + (src + 1) * c.dim);
    }
    Rank index(c.dim);
    index.add(data.data(), data.size());
    // The view holds a raw pointer into the index, so nothing may be added to the index after
    // this.
    const RankRows rows{index.ranks().data(), index.len(), index.dim()};

    // Full score matrix, one row of n per query, from which the expected top k is derived
    // independently of any splitting.
    std::vector<float> all(c.nq * c.n);
    SearchResult sym_ref;
    {
        // Scoped to this block, so the one-thread setting ends before the loops below create their
        // own.
        PoolThreads one(1);
        sym_ref = rank_search_symmetric(rows, queries.data(), queries.size(), c.k, RankTier::kScalar);
        rank_scores_symmetric(rows, queries.data(), c.nq, RankTier::kScalar, all.data());
        expect_top_k(sym_ref, all, c.n);
    }
    for (RankTier t : cpu_tiers()) {
        SearchResult asym_base;
        for (std::size_t threads : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(std::string(rank_tier_name(t)) + ", threads " + std::to_string(threads));
            PoolThreads pool(threads);
            const SearchResult sym = rank_search_symmetric(rows, queries.data(), queries.size(), c.k, t);
            ASSERT_EQ(sym.ids, sym_ref.ids);
            ASSERT_EQ(sym.scores, sym_ref.scores);
            const SearchResult asym = rank_search_asymmetric(rows, queries.data(), queries.size(), c.k, t);
            // One thread has to come first in the list: that pass fills asym_base, which the other
            // pool sizes are compared with.
            if (threads == 1) {
                asym_base = asym;
                // Overwrites the symmetric matrix, which was last needed for checking the
                // reference above.
                rank_scores_asymmetric(rows, queries.data(), c.nq, t, all.data());
                expect_top_k(asym, all, c.n);
            } else {
                ASSERT_EQ(asym.ids, asym_base.ids);
                ASSERT_EQ(asym.scores, asym_base.scores);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RankSearchSplit,
                         ::testing::Values(SearchCase{384, 3000, 1, 10},     // row chunks
                                           SearchCase{17, 2500, 7, 1},       // row chunks, odd dim
                                           SearchCase{64, 1500, 300, 5},     // row chunks, two groups
                                           SearchCase{8, 200, 600, 4},       // groups in parallel
                                           SearchCase{33, 2000, 3, 2000},    // k = n
                                           SearchCase{5, 700, 40, 50},       // tiny dim
                                           SearchCase{2048, 300, 20, 3}));   // widened sums

// Work can be divided along rows or along query groups. One query over many rows can only gain
// from row chunks, while 5000 queries supply enough groups to keep two threads busy without
// cutting the rows.
TEST(RankSearchPlanTest, SplitsRowsForFewQueriesAndQueriesForMany) {
    EXPECT_EQ(plan_scan_split(1, 100000, 10, 1, kRankScanGroup).row_chunks, 1u);
    EXPECT_GT(plan_scan_split(1, 100000, 10, 2, kRankScanGroup).row_chunks, 1u);
    EXPECT_GT(plan_scan_split(256, 100000, 10, 2, kRankScanGroup).row_chunks, 1u);
    EXPECT_EQ(plan_scan_split(5000, 100000, 10, 2, kRankScanGroup).row_chunks, 1u);
    EXPECT_EQ(plan_scan_split(4, 100, 10, 8, kRankScanGroup).row_chunks, 1u);  // too few rows to split
    // RankSearchSplit covers both forms with 2..4 threads.
    for (std::size_t threads : {2u, 3u, 4u}) {
        EXPECT_GT(plan_scan_split(300, 1500, 5, threads, kRankScanGroup).row_chunks, 1u);
        // Three hundred queries exceed one group of 256, so that case runs a full group and a
        // partial one of 44.
        EXPECT_EQ(plan_scan_split(300, 1500, 5, threads, kRankScanGroup).group_queries, 256u);
        EXPECT_EQ(plan_scan_split(600, 200, 4, threads, kRankScanGroup).row_chunks, 1u);
        // k equal to the row count must not prevent the row split, although every chunk may then
        // have to keep all of its rows.
        EXPECT_GT(plan_scan_split(3, 2000, 2000, threads, kRankScanGroup).row_chunks, 1u);
    }
    // Collector memory stays bounded for large k.
    const ScanSplit big = plan_scan_split(10000, 1000000, 100000, 2, kRankScanGroup);
    // At k = 100000 the bound of 1048576 entries leaves room for at most 10 queries in a group.
    EXPECT_LE(big.group_queries * 100000, std::size_t{1} << 20);
}
