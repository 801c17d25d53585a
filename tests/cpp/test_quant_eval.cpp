// The evaluation search: its checks, shapes, norms and examples, equality
// with the RankQuant search at the widths the store holds, and every tier
// and pool split against a brute-force ranking.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/checks.hpp"
#include "kernels/quant_eval.hpp"
#include "quant.hpp"
#include "quant_eval.hpp"
#include "transform.hpp"

using namespace tarnel;
using namespace tarnel::test_support;

namespace {

// Eight distinct values with ranks 4, 1, 6, 2, 7, 5, 0, 3. With no ties, negating the vector turns
// each rank r into 7 - r, which the expected scores of the three-bit example rely on.
const std::vector<float> kExample = {0.5f, -1.0f, 2.0f, 0.0f, 3.0f, 1.0f, -2.0f, 0.25f};

// Draws advance the caller's generator, so with a fixed seed the order and size of the calls
// decide the data: adding or moving a call changes every later sample in that test.
std::vector<float> gaussian(std::size_t count, std::mt19937& gen) {
    std::normal_distribution<float> normal;
    std::vector<float> v(count);
    for (auto& x : v) x = normal(gen);
    return v;
}

// The root is rounded to float before it is squared, and the square is rounded again. The result
// can differ from 1.0f / sum in the last bits, and the callers compare bit for bit, so these steps
// must stay in this order.
float one_over_squared(double sum) {
    const auto norm = static_cast<float>(std::sqrt(sum));
    return 1.0f / (norm * norm);
}

// Every (query, row) score spelled out (products and sums rounded to float
// one at a time, coordinate order), ranked by score descending then row.
SearchResult brute_force(const std::vector<float>& corpus, const std::vector<float>& queries, std::size_t dim,
                         unsigned bits, std::size_t k) {
    // The middle of the code range 0 to 2^bits - 1, for instance 3.5 at 3 bits. It is a
    // half-integer, so a centred code is never zero.
    const float t = (static_cast<float>(1u << bits) - 1.0f) * 0.5f;
    auto centred = [&](const float* v) {
        // Codes come from ranks alone: floor(rank * 2^bits / dim). At dim 10 and 3 bits, ranks 0
        // to 9 give 0, 0, 1, 2, 3, 4, 4, 5, 6, 7. The shift is done in 64 bits before the
        // division, so nothing is lost early.
        const auto ranks = rank_transform(v, dim);
        std::vector<float> c(dim);
        for (std::size_t i = 0; i < dim; ++i)
            c[i] = static_cast<float>((std::uint64_t{ranks[i]} << bits) / dim) - t;
        return c;
    };
    // One factor serves every pair, because each vector's codes come from the same set of ranks
    // and so have the same norm. It is taken from the library, so this ranking does not check the
    // norm independently; ExactNormFollowsTheBucketComposition does.
    const float inv = eval_inv_norm_sq(dim, static_cast<std::uint8_t>(bits));
    const std::size_t n = corpus.size() / dim, nq = queries.size() / dim;
    SearchResult res;
    res.nq = nq;
    res.k = std::min(k, n);
    std::vector<std::vector<float>> rows(n);
    for (std::size_t j = 0; j < n; ++j) rows[j] = centred(corpus.data() + j * dim);
    for (std::size_t q = 0; q < nq; ++q) {
        const auto qc = centred(queries.data() + q * dim);
        std::vector<float> scores(n);
        for (std::size_t j = 0; j < n; ++j) {
            const std::vector<float>& dc = rows[j];
            // Negative zero is the exact identity of float addition, so the first product enters
            // the sum unchanged.
            float s = -0.0f;
            for (std::size_t i = 0; i < dim; ++i) {
                // The product of two floats is exact in double, so the cast rounds once, as a
                // float multiplication would. Casting the product and the sum separately also
                // keeps them from being fused into one multiply-add.
                const auto p = static_cast<float>(static_cast<double>(qc[i]) * dc[i]);
                s = static_cast<float>(static_cast<double>(s) + p);
            }
            scores[j] = s * inv;
        }
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        // The order starts as 0, 1, 2 and so on, and the sort is stable, so rows with equal scores
        // stay in ascending row order.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
        // Results are appended query by query, res.k entries each, so query q starts at q * res.k.
        // The cap of k at n keeps order[c] in range.
        for (std::size_t c = 0; c < res.k; ++c) {
            res.scores.push_back(scores[order[c]]);
            res.ids.push_back(static_cast<std::int64_t>(order[c]));
        }
    }
    return res;
}


}  // namespace

// Several cases break more than one rule at once, so the expected message shows which check comes
// first. Reordering the checks in the search would change these messages.
TEST(QuantEval, PreconditionsInOrder) {
    const std::vector<float> v(12, 1.0f);
    std::vector<float> bad(v);
    // The NaN is the last element, so it is part of the input only in the cases that pass length
    // 12.
    bad[11] = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const std::vector<float>* corpus;
        std::size_t corpus_len;
        const std::vector<float>* queries;
        std::size_t queries_len;
        std::uint64_t dim;
        std::uint8_t bits;
        std::string message;
    } cases[] = {
        {&v, 12, &v, 12, 1, 0, "bits must be in 1..=8"},  // before the dimension
        {&v, 12, &v, 12, 4, 9, "bits must be in 1..=8"},
        {&v, 12, &v, 12, 1, 8, "dim must be >= 2"},
        {&v, 12, &v, 12, 65536, 3, "dim must fit in u16"},
        {&bad, 11, &v, 11, 4, 3, "corpus length must be a multiple of dim"},
        {&v, 12, &v, 10, 4, 3, "queries length must be a multiple of dim"},
        {&bad, 12, &bad, 12, 4, 3, NON_FINITE_ASSERT},
        {&v, 12, &bad, 12, 4, 3, NON_FINITE_ASSERT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(assertion_text([&] {
                      rankquant_eval_search(c.corpus->data(), c.corpus_len, c.queries->data(), c.queries_len, c.dim,
                                            c.bits, 1);
                  }),
                  c.message);
    }
}

// At dim 10 the codes 0 to 7 give 42, the second 0 adds 3.5^2 = 12.25 and the second 4 adds 0.5^2
// = 0.25, which makes 54.5.
TEST(QuantEval, ExactNormFollowsTheBucketComposition) {
    // dim 8 at 3 bits: every bucket is the rank, sum of (r - 3.5)^2 = 42.
    EXPECT_TRUE(bits_equal(eval_inv_norm_sq(8, 3), one_over_squared(42.0)));
    // dim 10 at 3 bits: codes 0 and 4 twice, the others once.
    EXPECT_TRUE(bits_equal(eval_inv_norm_sq(10, 3), one_over_squared(54.5)));
    // Where bins are equal it is the analytical bucket norm.
    for (unsigned bits : {1u, 2u, 4u, 8u}) {
        // 256 is a multiple of 2, 4, 16 and 256, so each code occurs equally often at all four
        // widths.
        const float norm = rankquant_norm(256, static_cast<std::uint8_t>(bits));
        EXPECT_TRUE(bits_equal(eval_inv_norm_sq(256, static_cast<std::uint8_t>(bits)), 1.0f / (norm * norm))) << bits;
    }
}

TEST(QuantEval, ExamplesAtThreeBits) {
    std::vector<float> neg(kExample);
    for (auto& x : neg) x = -x;
    std::vector<float> corpus(kExample);
    corpus.insert(corpus.end(), neg.begin(), neg.end());
    // Row 0 is the query itself and row 1 its negation. The codes of row 1 are 7 - r, so its
    // centred codes are the exact opposites and its score is exactly -self.
    const SearchResult r = rankquant_eval_search(corpus.data(), corpus.size(), kExample.data(), 8, 8, 3, 2);
    ASSERT_EQ(r.ids, (std::vector<std::int64_t>{0, 1}));
    const float self = 42.0f * one_over_squared(42.0);
    EXPECT_TRUE(bits_equal(r.scores[0], self));
    EXPECT_NEAR(r.scores[0], 1.0000001f, 1e-7f);
    EXPECT_TRUE(bits_equal(r.scores[1], -self));

    // dim 10: a query equal to a corpus row scores 1 (to rounding) and ranks first.
    std::mt19937 gen(3);
    const auto c10 = gaussian(5 * 10, gen);
    // Values 30 to 39 are row 3 of the five rows of ten.
    const std::vector<float> q10(c10.begin() + 30, c10.begin() + 40);
    const SearchResult r10 = rankquant_eval_search(c10.data(), c10.size(), q10.data(), q10.size(), 10, 3, 1);
    ASSERT_EQ(r10.ids, (std::vector<std::int64_t>{3}));
    EXPECT_NEAR(r10.scores[0], 1.0f, 1e-6f);
}

// The reported k is the smaller of the requested k and the row count, even without queries: 42
// values at dim 6 make 7 rows, so k = 5 stays 5 and k = 50 becomes 7. Both result arrays hold nq *
// k entries.
TEST(QuantEval, Shapes) {
    std::mt19937 gen(5);
    const auto corpus = gaussian(7 * 6, gen);
    const auto queries = gaussian(3 * 6, gen);
    const struct {
        std::size_t corpus_len, queries_len;
        std::uint64_t k, nq, k_eff;
    } cases[] = {
        {42, 18, 0, 3, 0},  // k = 0
        {0, 18, 5, 3, 0},   // empty corpus
        {42, 0, 5, 0, 5},   // no queries
        {42, 18, 50, 3, 7},  // k above the corpus: every row listed
    };
    for (const auto& c : cases) {
        const SearchResult r = rankquant_eval_search(corpus.data(), c.corpus_len, queries.data(), c.queries_len, 6, 5, c.k);
        EXPECT_EQ(r.nq, c.nq);
        EXPECT_EQ(r.k, c.k_eff);
        EXPECT_EQ(r.scores.size(), c.nq * c.k_eff);
        EXPECT_EQ(r.ids.size(), c.nq * c.k_eff);
    }
    const SearchResult all = rankquant_eval_search(corpus.data(), 42, queries.data(), 18, 6, 5, 50);
    for (std::size_t q = 0; q < 3; ++q) {
        // Sorting drops the ranking and leaves the set of ids, so a row missing or listed twice
        // for any query would show.
        std::vector<std::int64_t> row(all.ids.begin() + q * 7, all.ids.begin() + q * 7 + 7);
        std::sort(row.begin(), row.end());
        EXPECT_EQ(row, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
    }
}

// Widths 1, 2 and 4 with dims a multiple of 2^bits: the index's scores and ids.
TEST(QuantEval, EqualsRankQuantSearch) {
    // Both dims are multiples of 16, so the bins are equal at all three widths. With unequal bins
    // the exact norm could differ from the analytical one.
    std::mt19937 gen(11);
    for (unsigned bits : {1u, 2u, 4u}) {
        for (std::size_t dim : {16u, 48u}) {
            SCOPED_TRACE(cat("bits ", bits, " dim ", dim));
            auto corpus = gaussian(300 * dim, gen);
            // Duplicate rows make exact ties, ordered by row.
            std::copy(corpus.begin(), corpus.begin() + 10 * dim, corpus.begin() + 100 * dim);
            const auto queries = gaussian(9 * dim, gen);
            RankQuant index(dim, static_cast<std::uint8_t>(bits));
            index.add(corpus.data(), corpus.size());
            const SearchResult want = index.search(queries.data(), queries.size(), 20);
            expect_same_result(rankquant_eval_search(corpus.data(), corpus.size(), queries.data(), queries.size(), dim,
                                              static_cast<std::uint8_t>(bits), 20),
                        want);
        }
    }
}

// Every tier, one query (rows split into chunks over the pool) and many, pool
// sizes 1 and 4, row counts that leave a partial last block.
TEST(QuantEval, EveryTierAndSplitMatchesBruteForce) {
    std::mt19937 gen(13);
    for (unsigned bits : {3u, 5u, 8u}) {
        for (std::size_t dim : {10u, 33u}) {
            const std::size_t n = 1000;
            const auto corpus = gaussian(n * dim, gen);
            const auto queries = gaussian(5 * dim, gen);
            // Computed once, outside the loops, since neither the tier nor the pool size may
            // change the result. At these dims the sums are exact in float: at 8 bits and dim 33
            // they stay below 33 * 127.5^2 = 536456.25 in steps of 0.25, so the order of summation
            // cannot alter a score.
            const SearchResult want = brute_force(corpus, queries, dim, bits, 25);
            // One query over all rows but the last three (a partial last block).
            const std::size_t n_one = n - 3;
            const SearchResult one_want = brute_force(
                std::vector<float>(corpus.begin(), corpus.begin() + static_cast<std::ptrdiff_t>(n_one * dim)),
                std::vector<float>(queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(dim)), dim, bits, 25);
            for (std::size_t threads : {1u, 4u}) {
                PoolThreads pool(threads);
                for_each_cpu_tier(kEvalTiers, [&](EvalTier tier) {
                    SCOPED_TRACE(cat("bits ", bits, " dim ", dim, " threads ", threads));
                    // Passing the tier's own mask limits the search to that tier's features
                    // instead of all that the processor has.
                    const FeatureSet features = kEvalTiers[tier].mask;
                    expect_same_result(rankquant_eval_search(corpus.data(), corpus.size(), queries.data(), queries.size(),
                                                      dim, static_cast<std::uint8_t>(bits), 25, features),
                                want);
                    expect_same_result(rankquant_eval_search(corpus.data(), n_one * dim, queries.data(), dim, dim,
                                                      static_cast<std::uint8_t>(bits), 25, features),
                                one_want);
                });
            }
        }
    }
}
