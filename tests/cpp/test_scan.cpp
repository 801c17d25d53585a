// The ranked-scan driver: the work split it plans, and that every split keeps
// exactly what one pass over all rows keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "quant.hpp"
#include "rank.hpp"
#include "scan.hpp"
#include "test_support.hpp"

using namespace tarnel;
using tarnel::test_support::PoolThreads;

namespace {

// Scores from a table, with a per-query offset, handed over in tiles of
// `tile` rows (rows ascending) as the index scorers do.
struct TableScorer {
    const std::vector<float>& scores;  // nq x n
    const std::vector<float>& offsets;
    std::size_t n;
    std::size_t tile;

    struct Group {
        std::size_t qa = 0, qb = 0;
    };
    void prepare(Group& g, std::size_t qa, std::size_t qb) const { g = {qa, qb}; }
    float offset(const Group& g, std::size_t i) const { return offsets[g.qa + i]; }
    template <class Sink>
    void scan(const Group& g, std::size_t lo, std::size_t hi, Scratch&, Sink&& sink) const {
        for (std::size_t t = lo; t < hi; t += tile)
            for (std::size_t q = g.qa; q < g.qb; ++q) sink(q - g.qa, t, scores.data() + q * n + t, std::min(tile, hi - t));
    }
};

}  // namespace

TEST(ScanPlan, SplitsRowsForFewQueriesAndQueriesForMany) {
    for (std::size_t max_group : {kRankScanGroup, kRankQuantScanGroup}) {
        SCOPED_TRACE(max_group);
        const ScanSplit one = plan_scan_split(1, 1000000, 10, 2, max_group);
        EXPECT_EQ(one.group_queries, 1u);
        EXPECT_GT(one.row_chunks, 1u);
        EXPECT_EQ(plan_scan_split(5000, 100000, 10, 2, max_group).row_chunks, 1u);
        const ScanSplit many = plan_scan_split(256, 1000000, 10, 2, max_group);
        EXPECT_LE(many.group_queries, max_group);
        if (max_group == kRankQuantScanGroup) {
            EXPECT_EQ(many.row_chunks, 1u);
            EXPECT_GE((256 + many.group_queries - 1) / many.group_queries, 4u);
        }
        // One thread never splits rows; tiny indexes are not worth chunking.
        EXPECT_EQ(plan_scan_split(1, 1000000, 10, 1, max_group).row_chunks, 1u);
        EXPECT_EQ(plan_scan_split(1, 100, 10, 4, max_group).row_chunks, 1u);
        EXPECT_EQ(plan_scan_split(4, 100, 10, 8, max_group).row_chunks, 1u);
        // Collectors stay bounded when k is huge.
        const ScanSplit big_k = plan_scan_split(64, 1u << 24, 1u << 22, 4, max_group);
        EXPECT_LE(big_k.group_queries * (1u << 22) * big_k.row_chunks, std::size_t{4} << 20);
        const ScanSplit big = plan_scan_split(10000, 1000000, 100000, 2, max_group);
        EXPECT_LE(big.group_queries * 100000, std::size_t{1} << 20);
    }
    // The Rank searches' cases (2..4 threads) reach both forms.
    EXPECT_GT(plan_scan_split(256, 100000, 10, 2, kRankScanGroup).row_chunks, 1u);
    for (std::size_t threads : {2u, 3u, 4u}) {
        EXPECT_GT(plan_scan_split(300, 1500, 5, threads, kRankScanGroup).row_chunks, 1u);
        EXPECT_EQ(plan_scan_split(300, 1500, 5, threads, kRankScanGroup).group_queries, 256u);
        EXPECT_EQ(plan_scan_split(600, 200, 4, threads, kRankScanGroup).row_chunks, 1u);
        EXPECT_GT(plan_scan_split(3, 2000, 2000, threads, kRankScanGroup).row_chunks, 1u);
    }
}

// Heavy ties, both zeros and offsets that make -0.0 meet +0.0: every pool
// size, group size and tile size gives what one collector per query fed every
// row in order keeps.
TEST(RankedScan, EverySplitKeepsWhatOnePassKeeps) {
    std::mt19937 gen(9);
    std::uniform_int_distribution<int> few(-3, 3);
    for (std::size_t n : {1u, 63u, 700u, 5000u}) {
        for (std::size_t nq : {1u, 5u, 70u}) {
            std::vector<float> scores(nq * n), offsets(nq);
            for (auto& x : scores) x = few(gen) == 0 ? -0.0f : static_cast<float>(few(gen)) * 0.5f;
            for (auto& o : offsets) o = few(gen) == 0 ? 0.0f : static_cast<float>(few(gen)) * 0.25f;
            for (std::size_t k : {1u, 10u, 5000u}) {
                const std::size_t k_eff = std::min(k, n);
                std::vector<float> want_s(nq * k_eff);
                std::vector<std::int64_t> want_i(nq * k_eff);
                std::vector<TopK::Entry> entries;
                for (std::size_t q = 0; q < nq; ++q) {
                    TopK top(k_eff, nullptr, 0, offsets[q]);
                    for (std::size_t j = 0; j < n; ++j) top.push(scores[q * n + j], j);
                    top.write_row(entries, want_s.data() + q * k_eff, want_i.data() + q * k_eff, k_eff);
                }
                for (std::size_t threads : {1u, 2u, 3u}) {
                    PoolThreads pool(threads);
                    for (std::size_t max_group : {1u, 4u, 64u}) {
                        for (std::size_t tile : {1u, 37u, 4096u}) {
                            SCOPED_TRACE(testing::Message() << "n " << n << " nq " << nq << " k " << k << " threads "
                                                            << threads << " group " << max_group << " tile " << tile);
                            const TableScorer scorer{scores, offsets, n, tile};
                            std::vector<float> got_s(nq * k_eff);
                            std::vector<std::int64_t> got_i(nq * k_eff);
                            ranked_scan(scorer, nq, n, k_eff, max_group, got_s.data(), got_i.data());
                            ASSERT_EQ(got_i, want_i);
                            for (std::size_t j = 0; j < got_s.size(); ++j)
                                ASSERT_EQ(std::signbit(got_s[j]), std::signbit(want_s[j])) << j;
                            ASSERT_EQ(got_s, want_s);
                        }
                    }
                }
            }
        }
    }
}
