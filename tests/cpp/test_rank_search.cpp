// The Rank store and its two exhaustive searches: store operations, the
// search frame, every kernel tier against the scalar one, exact integer
// scores, float bounds against a double reference, and results that do not
// depend on the pool size or on which queries share a call.
#include <gtest/gtest.h>

#include "test_support.hpp"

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
#include "rank_kernels.hpp"
#include "base/buffer.hpp"
#include "base/checks.hpp"
#include "base/scan.hpp"

#include <sys/mman.h>
#include <unistd.h>

using namespace tarnel;
using tarnel::test_support::assertion_text;
using tarnel::test_support::PoolThreads;

namespace {

std::vector<RankTier> cpu_tiers() {
    std::vector<RankTier> out;
    for (RankTier t : kRankTiers)
        if (has_all(cpu_features(), rank_tier_features(t))) out.push_back(t);
    return out;
}

std::vector<std::uint16_t> permutation(std::size_t d, std::mt19937& gen) {
    std::vector<std::uint16_t> p(d);
    std::iota(p.begin(), p.end(), 0);
    std::shuffle(p.begin(), p.end(), gen);
    return p;
}

// Gaussian floats rounded to quarters, so queries carry ties of their own.
std::vector<float> gaussian(std::size_t count, std::mt19937& gen) {
    std::normal_distribution<float> normal;
    std::vector<float> v(count);
    for (auto& x : v) x = std::round(normal(gen) * 8.0f) / 4.0f;
    return v;
}

// Rows for the kernel checks: random permutations, each query's own ranks
// and their reverse (the largest and smallest possible sums), and duplicates
// (equal scores).
std::vector<std::uint16_t> rows_for(const std::vector<float>& queries, std::size_t d, std::size_t n,
                                    std::mt19937& gen) {
    std::vector<std::uint16_t> rows;
    const std::size_t nq = queries.size() / d;
    for (std::size_t q = 0; q < nq && rows.size() / d + 2 <= n; ++q) {
        auto a = rank_transform(queries.data() + q * d, d);
        rows.insert(rows.end(), a.begin(), a.end());
        for (auto& x : a) x = static_cast<std::uint16_t>(d - 1 - x);
        rows.insert(rows.end(), a.begin(), a.end());
    }
    while (rows.size() / d < n) {
        if (rows.size() / d >= 4 && gen() % 4 == 0) {
            const std::size_t src = gen() % (rows.size() / d);
            rows.insert(rows.end(), rows.begin() + src * d, rows.begin() + (src + 1) * d);
        } else {
            const auto p = permutation(d, gen);
            rows.insert(rows.end(), p.begin(), p.end());
        }
    }
    return rows;
}

double spearman_reference(const std::uint16_t* a, const std::uint16_t* b, std::size_t d) {
    const double mean = (static_cast<double>(d) - 1.0) / 2.0;
    double s = 0.0;
    for (std::size_t i = 0; i < d; ++i) s += (a[i] - mean) * (b[i] - mean);
    return s / (static_cast<double>(d) * (static_cast<double>(d) * d - 1.0) / 12.0);
}

struct AsymReference {
    double score;
    double bound;  // how far a float evaluation may stray from it
};

// Cosine of the unit query with the centred ranks, in double. The bound is
// the usual one for float dot products of this length plus a few roundings
// of the normalisation.
AsymReference asym_reference(const float* q, const std::uint16_t* b, std::size_t d) {
    double sq = 0.0;
    for (std::size_t i = 0; i < d; ++i) sq += static_cast<double>(q[i]) * q[i];
    const double norm = std::sqrt(sq);
    const double mean = (static_cast<double>(d) - 1.0) / 2.0;
    const double rho = std::sqrt(static_cast<double>(d) * (static_cast<double>(d) * d - 1.0) / 12.0);
    double dot = 0.0, mag = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
        const double u = norm <= 1e-12 ? 0.0 : q[i] / norm;
        dot += u * (b[i] - mean);
        mag += std::abs(u) * (b[i] + mean);
    }
    const double eps = std::ldexp(1.0, -24);
    return {dot / rho, (2.0 * d + 16.0) * eps * (mag / rho + 1.0)};
}

// `res` holds, per query, the best k of that query's n scores in `all` by
// (score desc, id asc).
void expect_top_k(const SearchResult& res, const std::vector<float>& all, std::size_t n) {
    for (std::size_t q = 0; q < res.nq; ++q) {
        std::vector<std::int64_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        const float* s = all.data() + q * n;
        std::stable_sort(order.begin(), order.end(), [&](auto x, auto y) { return s[x] > s[y]; });
        for (std::size_t j = 0; j < res.k; ++j) {
            ASSERT_EQ(res.ids[q * res.k + j], order[j]) << "q " << q << " j " << j;
            ASSERT_EQ(res.scores[q * res.k + j], s[order[j]]);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The store.

TEST(RankStore, DimensionLimits) {
    for (std::uint64_t bad : {0ull, 1ull, 65536ull, 1ull << 40}) {
        try {
            Rank r(bad);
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
        EXPECT_EQ(r.ranks().capacity(), 0u);
        EXPECT_EQ(r.bytes_per_vec(), 2 * good);
    }
    EXPECT_EQ(Rank(4).repr(), "Rank(dim=4, n=0)");
}

TEST(RankStore, AddRanksEachRow) {
    Rank r(3);
    const float v[] = {3, 1, 2, 1, 1, 0};
    r.add(v, 6);
    EXPECT_EQ(r.ranks(), (BigBuffer<std::uint16_t>{2, 0, 1, 1, 2, 0}));
    EXPECT_EQ(r.len(), 2u);
    EXPECT_EQ(r.byte_size(), 12u);
    EXPECT_EQ(r.bytes_per_vec(), 6u);
    EXPECT_EQ(r.repr(), "Rank(dim=3, n=2)");
    r.add(v, 0);
    EXPECT_EQ(r.len(), 2u);
    r.add(v + 3, 3);
    EXPECT_EQ(r.ranks(), (BigBuffer<std::uint16_t>{2, 0, 1, 1, 2, 0, 1, 2, 0}));
}

TEST(RankStore, AddChecksBeforeChangingAnything) {
    Rank r(3);
    const float good[] = {1, 2, 3};
    r.add(good, 3);
    const float bad[] = {1, 2, std::nanf(""), 4};
    // The length is checked before finiteness.
    EXPECT_EQ(assertion_text([&] { r.add(bad, 4); }), "vectors length must be a multiple of dim");
    EXPECT_NE(assertion_text([&] { r.add(bad, 3); }).find("non-finite"), std::string::npos);
    EXPECT_EQ(r.len(), 1u);
    EXPECT_EQ(r.ranks(), (BigBuffer<std::uint16_t>{0, 1, 2}));
    // Growth past MAX_VECTORS is grow_len's assertion (see test_foundations),
    // which add runs before touching the store.
}

TEST(RankStore, SwapRemove) {
    Rank r(3);
    const float v[] = {1, 2, 3, 3, 2, 1, 2, 3, 1};
    r.add(v, 9);
    EXPECT_EQ(r.swap_remove(0), 2u);  // the last row moves into slot 0
    EXPECT_EQ(r.ranks(), (BigBuffer<std::uint16_t>{1, 2, 0, 2, 1, 0}));
    EXPECT_EQ(r.swap_remove(1), 1u);  // removing the last row moves nothing
    EXPECT_EQ(r.ranks(), (BigBuffer<std::uint16_t>{1, 2, 0}));
    EXPECT_EQ(r.swap_remove(0), 0u);
    EXPECT_TRUE(r.is_empty());
    EXPECT_EQ(r.byte_size(), 0u);
    EXPECT_NE(assertion_text([&] { r.swap_remove(0); }), "<no assertion>");
}

TEST(RankStore, FromParts) {
    const Rank r = Rank::from_parts(2, 3, {0, 1, 1, 0, 0, 1});
    EXPECT_EQ(r.len(), 3u);
    EXPECT_EQ(r.repr(), "Rank(dim=2, n=3)");
    EXPECT_NE(assertion_text([] { Rank::from_parts(2, 3, {0, 1}); }), "<no assertion>");
}

// ---------------------------------------------------------------------------
// The search frame and small exact cases, through every tier.

class RankSearchTier : public ::testing::TestWithParam<RankTier> {
public:
    void SetUp() override {
        if (!has_all(cpu_features(), rank_tier_features(GetParam())))
            GTEST_SKIP() << rank_tier_name(GetParam()) << " not available here";
    }
    SearchResult sym(const Rank& r, const std::vector<float>& q, std::uint64_t k) const {
        return rank_search_symmetric({r.ranks().data(), r.len(), r.dim()}, q.data(), q.size(), k, GetParam());
    }
    SearchResult asym(const Rank& r, const std::vector<float>& q, std::uint64_t k) const {
        return rank_search_asymmetric({r.ranks().data(), r.len(), r.dim()}, q.data(), q.size(), k, GetParam());
    }
    using Search = SearchResult (RankSearchTier::*)(const Rank&, const std::vector<float>&, std::uint64_t) const;
    static constexpr Search kBoth[] = {&RankSearchTier::sym, &RankSearchTier::asym};
};

TEST_P(RankSearchTier, ResultShapes) {
    Rank r(4);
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
        SearchResult res = (this->*search)(r, q, 0);
        EXPECT_EQ(res.nq, 3u);
        EXPECT_EQ(res.k, 0u);
        EXPECT_TRUE(res.scores.empty());
        res = (this->*search)(r, q, 1000);  // clamps to n
        EXPECT_EQ(res.k, 3u);
        ASSERT_EQ(res.ids.size(), 9u);
        for (std::size_t row = 0; row < 3; ++row) {
            std::vector<std::int64_t> ids(res.ids.begin() + row * 3, res.ids.begin() + row * 3 + 3);
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 1, 2}));
            EXPECT_TRUE(std::is_sorted(res.scores.begin() + row * 3, res.scores.begin() + row * 3 + 3,
                                       std::greater<>()));
        }
        res = (this->*search)(r, {}, 2);
        EXPECT_EQ(res.nq, 0u);
        EXPECT_EQ(res.k, 2u);
        EXPECT_TRUE(res.ids.empty());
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
    EXPECT_EQ(res.scores, (std::vector<float>{2.0f * 0.25f * inv_rho_sq, -2.0f * 0.25f * inv_rho_sq}));
    EXPECT_NEAR(res.scores[0], 1.0f, 2e-7f);
    res = asym(two, {0, 1}, 2);
    EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 1}));
    EXPECT_NEAR(res.scores[0], 0.70710677f, 1e-6f);
    EXPECT_NEAR(res.scores[1], -0.70710677f, 1e-6f);

    // Four rows with the query's ordering tie at 1.0 and keep id order; the
    // reversed ones score -1.
    Rank r(16);
    std::vector<float> base(16), rows;
    std::iota(base.begin(), base.end(), 0.0f);
    for (float scale : {1.0f, -1.0f, 2.0f, 0.5f, -3.0f, 4.0f})
        for (float x : base) rows.push_back(x * scale);
    r.add(rows.data(), rows.size());
    res = sym(r, base, 6);
    EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 2, 3, 5, 1, 4}));
    EXPECT_NEAR(res.scores[0], 1.0f, 1e-6f);
    EXPECT_EQ(res.scores[0], res.scores[3]);
    EXPECT_NEAR(res.scores[5], -1.0f, 1e-6f);
    res = asym(r, base, 3);
    EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 2, 3}));
    EXPECT_EQ(res.scores[0], res.scores[2]);

    // An all-zero query has u = 0: every score is +0.0 and ids come in order.
    res = asym(r, std::vector<float>(16, 0.0f), 4);
    EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 1, 2, 3}));
    for (float s : res.scores) {
        EXPECT_EQ(s, 0.0f);
        EXPECT_FALSE(std::signbit(s));
    }
}

INSTANTIATE_TEST_SUITE_P(Tiers, RankSearchTier, ::testing::ValuesIn(kRankTiers),
                         [](const auto& info) { return std::string(rank_tier_name(info.param)); });

// ---------------------------------------------------------------------------
// Kernels against the scalar tier and against double references.

TEST(RankKernels, TierSelection) {
    EXPECT_EQ(rank_search_tier(0), RankTier::kScalar);
    EXPECT_EQ(rank_search_tier(kAvx2), RankTier::kScalar);  // the AVX2 tier needs FMA too
    EXPECT_EQ(rank_search_tier(kAvx2 | kFma), RankTier::kAvx2);
    EXPECT_EQ(rank_search_tier(kAvx2 | kFma | kAvx512F | kAvx512BW), RankTier::kAvx2);
    EXPECT_EQ(rank_search_tier(kAvx2 | kFma | kAvx512Core), RankTier::kAvx512);
    EXPECT_EQ(rank_search_tier(kAvx2 | kFma | kAvx512All), RankTier::kAvx512Vnni);
    EXPECT_EQ(rank_search_tier(apply_feature_cap(kAvx2 | kFma | kAvx512All, "avx512")), RankTier::kAvx2);
    for (RankTier t : kRankTiers) EXPECT_EQ(rank_search_tier(rank_tier_features(t)), t);
    std::printf("rank search tier in use: %s\n", rank_tier_name(rank_search_tier(cpu_features())));
}

// Dims cover single pairs, odd tails, block edges, the widening threshold of
// the 32-bit sums (1290/1291), the last dim with raw 16-bit ranks (32768) and
// the flipped-rank form above it.
class RankKernelDims : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RankKernelDims, TiersAgreeWithScalarAndReference) {
    const std::size_t d = GetParam();
    std::mt19937 gen(static_cast<unsigned>(d));
    const std::size_t nq = 13;  // one full block of 12 and a single query
    const std::size_t n = d >= 4096 ? 37 : 75;  // partial packed groups
    const std::vector<float> queries = gaussian(nq * d, gen);
    const std::vector<std::uint16_t> ranks = rows_for(queries, d, n, gen);
    const RankRows rows{ranks.data(), n, d};

    std::vector<float> sym_ref(nq * n), asym_ref(nq * n);
    rank_scores_symmetric(rows, queries.data(), nq, RankTier::kScalar, sym_ref.data());
    rank_scores_asymmetric(rows, queries.data(), nq, RankTier::kScalar, asym_ref.data());

    for (std::size_t q = 0; q < nq; ++q) {
        const auto a = rank_transform(queries.data() + q * d, d);
        for (std::size_t j = 0; j < n; ++j) {
            const double s = spearman_reference(a.data(), ranks.data() + j * d, d);
            ASSERT_NEAR(sym_ref[q * n + j], s, 1e-6) << "q " << q << " row " << j;
            const AsymReference r = asym_reference(queries.data() + q * d, ranks.data() + j * d, d);
            ASSERT_NEAR(asym_ref[q * n + j], r.score, r.bound) << "q " << q << " row " << j;
        }
    }

    std::vector<float> fma_scores;  // the SIMD tiers share one FMA order
    for (RankTier t : cpu_tiers()) {
        if (t == RankTier::kScalar) continue;
        SCOPED_TRACE(rank_tier_name(t));
        std::vector<float> sym(nq * n), asym(nq * n);
        rank_scores_symmetric(rows, queries.data(), nq, t, sym.data());
        rank_scores_asymmetric(rows, queries.data(), nq, t, asym.data());
        ASSERT_EQ(std::memcmp(sym.data(), sym_ref.data(), sym.size() * sizeof(float)), 0);
        for (std::size_t q = 0; q < nq; ++q)
            for (std::size_t j = 0; j < n; ++j) {
                const AsymReference r = asym_reference(queries.data() + q * d, ranks.data() + j * d, d);
                ASSERT_NEAR(asym[q * n + j], asym_ref[q * n + j], 2 * r.bound) << "q " << q << " row " << j;
            }
        if (fma_scores.empty()) {
            fma_scores = asym;
        } else {
            EXPECT_EQ(std::memcmp(asym.data(), fma_scores.data(), asym.size() * sizeof(float)), 0);
        }

        // A query scores the same alone as inside a block.
        std::vector<float> alone(n);
        rank_scores_asymmetric(rows, queries.data() + 12 * d, 1, t, alone.data());
        EXPECT_EQ(std::memcmp(alone.data(), asym.data() + 12 * n, n * sizeof(float)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Dims, RankKernelDims,
                         ::testing::Values(2, 3, 15, 16, 17, 31, 32, 33, 64, 100, 384, 768, 1290, 1291, 4096, 32768,
                                           32769, 40000, 65535));

// Self and reversed rows give the extreme sums: +1 and -1 up to the last
// float rounding, in every tier, at the dims where the integer paths switch.
TEST(RankKernels, ExtremeSumsAreExact) {
    for (std::size_t d : {1290u, 1291u, 32768u, 32769u, 65535u}) {
        std::mt19937 gen(static_cast<unsigned>(d) + 1);
        const auto q = gaussian(d, gen);
        const auto a = rank_transform(q.data(), d);
        std::vector<std::uint16_t> ranks(a);
        for (auto x : a) ranks.push_back(static_cast<std::uint16_t>(d - 1 - x));
        for (RankTier t : cpu_tiers()) {
            float s[2];
            rank_scores_symmetric({ranks.data(), 2, d}, q.data(), 1, t, s);
            const float inv_rho_sq = 1.0f / (rank_norm(d) * rank_norm(d));
            const double dd = static_cast<double>(d);
            const auto top = static_cast<std::int64_t>(dd * (dd * dd - 1) / 3);  // sum (2a - c)^2
            EXPECT_EQ(s[0], static_cast<float>(top) * 0.25f * inv_rho_sq) << d << " " << rank_tier_name(t);
            EXPECT_EQ(s[1], static_cast<float>(-top) * 0.25f * inv_rho_sq) << d << " " << rank_tier_name(t);
        }
    }
}

// The kernels read whole vectors, masked at the end of a row: with the last
// row ending right before an unreadable page, any read past it faults.
TEST(RankKernels, NeverReadPastTheLastRow) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t d : {2u, 3u, 17u, 33u, 100u, 385u})
    for (std::size_t n : {45u, 48u}) {  // last row in a partial / a full block of rows
        std::mt19937 gen(static_cast<unsigned>(d + n));
        const std::size_t bytes = n * d * sizeof(std::uint16_t);
        const std::size_t span = (bytes + page - 1) / page * page;
        auto* base = static_cast<char*>(
            mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(base, MAP_FAILED);
        ASSERT_EQ(mprotect(base + span, page, PROT_NONE), 0);
        auto* ranks = reinterpret_cast<std::uint16_t*>(base + span - bytes);
        for (std::size_t r = 0; r < n; ++r) {
            const auto p = permutation(d, gen);
            std::copy(p.begin(), p.end(), ranks + r * d);
        }
        const std::vector<float> q = gaussian(2 * d, gen);
        std::vector<float> ref(2 * n), got(2 * n);
        rank_scores_symmetric({ranks, n, d}, q.data(), 2, RankTier::kScalar, ref.data());
        for (RankTier t : cpu_tiers()) {
            rank_scores_symmetric({ranks, n, d}, q.data(), 2, t, got.data());
            EXPECT_EQ(got, ref) << d << " " << n << " " << rank_tier_name(t);
            rank_scores_asymmetric({ranks, n, d}, q.data(), 2, t, got.data());
        }
        munmap(base, span + page);
    }
}

// ---------------------------------------------------------------------------
// Whole searches: every tier returns the scalar tier's rows (symmetric) and
// the pool size never changes a result.

struct SearchCase {
    std::size_t dim, n, nq, k;
};

class RankSearchSplit : public ::testing::TestWithParam<SearchCase> {};

TEST_P(RankSearchSplit, SameResultForEveryTierAndPoolSize) {
    const SearchCase c = GetParam();
    std::mt19937 gen(static_cast<unsigned>(c.dim * 7 + c.n + c.nq));
    const std::vector<float> queries = gaussian(c.nq * c.dim, gen);
    // Few distinct rows, so equal scores straddle chunk and tile boundaries.
    std::vector<float> distinct = gaussian(40 * c.dim, gen);
    std::vector<float> data;
    for (std::size_t i = 0; i < c.n; ++i) {
        const std::size_t src = gen() % 40;
        data.insert(data.end(), distinct.begin() + src * c.dim, distinct.begin() + (src + 1) * c.dim);
    }
    Rank index(c.dim);
    index.add(data.data(), data.size());
    const RankRows rows{index.ranks().data(), index.len(), index.dim()};

    std::vector<float> all(c.nq * c.n);
    SearchResult sym_ref;
    {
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
            if (threads == 1) {
                asym_base = asym;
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

TEST(RankSearchPlanTest, SplitsRowsForFewQueriesAndQueriesForMany) {
    EXPECT_EQ(rank_search_plan(1, 100000, 10, 1).row_chunks, 1u);
    EXPECT_GT(rank_search_plan(1, 100000, 10, 2).row_chunks, 1u);
    EXPECT_GT(rank_search_plan(256, 100000, 10, 2).row_chunks, 1u);
    EXPECT_EQ(rank_search_plan(5000, 100000, 10, 2).row_chunks, 1u);
    EXPECT_EQ(rank_search_plan(4, 100, 10, 8).row_chunks, 1u);  // too few rows to split
    // RankSearchSplit covers both forms with 2..4 threads.
    for (std::size_t threads : {2u, 3u, 4u}) {
        EXPECT_GT(rank_search_plan(300, 1500, 5, threads).row_chunks, 1u);
        EXPECT_EQ(rank_search_plan(300, 1500, 5, threads).group_queries, 256u);
        EXPECT_EQ(rank_search_plan(600, 200, 4, threads).row_chunks, 1u);
        EXPECT_GT(rank_search_plan(3, 2000, 2000, threads).row_chunks, 1u);
    }
    // Collector memory stays bounded for large k.
    const RankSearchPlan big = rank_search_plan(10000, 1000000, 100000, 2);
    EXPECT_LE(big.group_queries * 100000, std::size_t{1} << 20);
}
