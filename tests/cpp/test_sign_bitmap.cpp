// The SignBitmap index: construction limits, sign packing, growth, and
// shortlists and dense scores against a bit-by-bit reference on every kernel
// tier and pool size, single and batched.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "base/checks.hpp"
#include "sign_bitmap.hpp"

using namespace tarnel;
using tarnel::test_support::as_vector;
using tarnel::test_support::assertion_text;
using tarnel::test_support::for_each_cpu_tier;
using tarnel::test_support::PoolThreads;

namespace {

// The constructor is run only for its exception, so one string comparison checks both that a dim
// is refused and the exact wording. An exception of another type is not caught here and fails the
// test.
std::string invalid_text(std::uint64_t dim) {
    try {
        SignBitmap s(dim);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "<accepted>";
}

// Coordinates drawn from {-1, -0, +0, 1} and a few tiny values: many ties in
// distance, and a share of exact duplicates of earlier rows.
std::vector<float> tie_heavy(std::size_t rows, std::size_t dim, std::mt19937& gen) {
    // Only 1.0f and 1e-45f are above zero and give a set bit. Both zeros and the two negatives
    // give a clear one, so many different rows share one sign pattern.
    const float values[] = {-1.0f, -0.0f, 0.0f, 1.0f, 1e-45f, -1e-45f};
    std::vector<float> x(rows * dim);
    for (std::size_t r = 0; r < rows; ++r) {
        // Rows 0 to 10 are never copies, so an 11-row query set holds none. A later row copies an
        // earlier one about one time in eight, and `gen() % r` keeps the source among rows already
        // filled.
        if (r > 10 && gen() % 8 == 0) {
            const std::size_t from = gen() % r;
            std::copy_n(x.begin() + from * dim, dim, x.begin() + r * dim);
            continue;
        }
        // Mostly negative rows: distances to the queries spread out.
        for (std::size_t j = 0; j < dim; ++j) x[r * dim + j] = values[gen() % (gen() % 3 == 0 ? 6 : 3)];
    }
    return x;
}

// Counts the coordinates where exactly one side is strictly positive. It works on the floats, not
// on packed words, so a packing mistake cannot cancel out in the comparison: 1 against -0 adds
// one, 0 against -1 adds nothing.
std::uint32_t hamming(const float* a, const float* b, std::size_t dim) {
    std::uint32_t d = 0;
    for (std::size_t j = 0; j < dim; ++j) d += (a[j] > 0.0f) != (b[j] > 0.0f);
    return d;
}

// Every id sorted by (distance, id), cut to m.
std::vector<std::uint32_t> reference_shortlist(const std::vector<float>& docs, const float* q, std::size_t dim,
                                               std::size_t m) {
    const std::size_t n = docs.size() / dim;
    std::vector<std::uint32_t> dist(n), ids(n);
    for (std::size_t j = 0; j < n; ++j) dist[j] = hamming(q, docs.data() + j * dim, dim);
    std::iota(ids.begin(), ids.end(), 0u);
    // The ids start in ascending order and the sort is stable, so equal distances keep the lower
    // id first. Distances {3, 1, 3, 1} with m = 3 give ids 1, 3, 0.
    std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return dist[a] < dist[b]; });
    ids.resize(std::min(m, n));
    return ids;
}

}  // namespace

TEST(SignBitmap, ConstructionLimits) {
    // The last value is both over the maximum and not a multiple of 64. It must get the
    // multiple-of-64 message, which fixes the order of the two checks.
    for (std::uint64_t bad : {0, 32, 100, 16777216 + 32})
        EXPECT_EQ(invalid_text(bad), "dim must be a positive multiple of 64") << bad;
    // 16777280 is the maximum plus 64, a valid multiple, so only the upper limit can refuse it.
    EXPECT_EQ(invalid_text(16777280), "dim 16777280 exceeds the maximum sign-bitmap dimension 16777216");
    EXPECT_EQ(invalid_text(64), "<accepted>");
    EXPECT_EQ(invalid_text(16777216), "<accepted>");
    SignBitmap s(64);
    EXPECT_EQ(s.bytes_per_vec(), 8u);
    EXPECT_EQ(s.repr(), "SignBitmap(dim=64, n=0)");
}

TEST(SignBitmap, PacksStrictlyPositiveCoordinates) {
    SignBitmap s(128);
    std::vector<float> x(3 * 128, -1.0f);
    x[0] = -0.0f;
    x[1] = 0.0f;
    x[2] = 1e-45f;  // the smallest subnormal
    x[128 + 64] = 2.0f;
    x[256 + 63] = std::numeric_limits<float>::max();
    s.add(x.data(), x.size());
    // Coordinate j goes to bit j % 64 of word j / 64 in its row. Row 0 sets only bit 2, giving 4;
    // row 1 sets coordinate 64, bit 0 of its second word; row 2 sets coordinate 63, the top bit of
    // its first word.
    EXPECT_EQ(as_vector(s.words()), (std::vector<std::uint64_t>{4, 0, 0, 1, 0x8000000000000000ull, 0}));
    // A query must pack to the same words as the stored row, or a stored vector would not be at
    // distance 0 from itself.
    for (std::size_t r = 0; r < 3; ++r)
        EXPECT_EQ(s.build_query_bitmap(x.data() + r * 128, 128),
                  std::vector<std::uint64_t>(s.words().begin() + 2 * r, s.words().begin() + 2 * r + 2));
    EXPECT_EQ(s.byte_size(), 48u);
    // An empty add is accepted and leaves the three rows in place.
    s.add(x.data(), 0);
    EXPECT_EQ(s.len(), 3u);
}

// A rejected add leaves the store as it was, also when the fault is in a row
// far into a batch the pool packs in parallel.
TEST(SignBitmap, RejectedAddChangesNothing) {
    PoolThreads pool(3);
    SignBitmap s(64);
    std::vector<float> x(64, 1.0f);
    s.add(x.data(), x.size());
    std::vector<float> bad(5000 * 64, 1.0f);
    // The 4321 rows before this one are finite, so an add that kept rows as it packed them would
    // show up in the length checks below.
    bad[4321 * 64 + 3] = std::nanf("");
    EXPECT_EQ(assertion_text([&] { s.add(bad.data(), bad.size()); }), NON_FINITE_ASSERT);
    // The first 65 floats are all finite, so the length alone causes this failure.
    EXPECT_NE(assertion_text([&] { s.add(bad.data(), 65); }).find("len % dim_"), std::string::npos);
    EXPECT_EQ(s.len(), 1u);
    EXPECT_EQ(s.words().size(), 1u);
    // Only the fixed 26-character start of the message is compared; what follows it is left open.
    EXPECT_EQ(assertion_text([&] { s.build_query_bitmap(x.data(), 63); }).substr(0, 26), "assertion `left == right` ");
}

struct ShapeCase {
    std::size_t dim;
    std::size_t n;
};

class SignBitmapSearch : public ::testing::TestWithParam<ShapeCase> {};

// 20000 rows are enough for the scan to split one query's rows into chunks;
// dim 576 has a partial 512-bit block.
TEST_P(SignBitmapSearch, ShortlistsAndScoresMatchTheReference) {
    const auto [dim, n] = GetParam();
    // The seed differs between the three shapes, and each shape sees the same data on every run.
    std::mt19937 gen(static_cast<unsigned>(dim + n));
    const std::vector<float> docs = tie_heavy(n, dim, gen);
    std::vector<float> queries = tie_heavy(11, dim, gen);
    std::copy_n(docs.begin() + 5 * dim, dim, queries.begin());  // a stored vector
    SignBitmap s(dim);
    s.add(docs.data(), docs.size());

    // The sizes cover an empty list, ordinary cuts, the whole index and a request past its end,
    // which must be cut to n.
    const std::size_t ms[] = {0, 1, 10, 300, n, n + 5};
    std::vector<std::vector<std::vector<std::uint32_t>>> want(std::size(ms));
    for (std::size_t mi = 0; mi < std::size(ms); ++mi)
        for (std::size_t q = 0; q < 11; ++q)
            want[mi].push_back(reference_shortlist(docs, queries.data() + q * dim, dim, ms[mi]));
    // Document 5 is at distance 0 from query 0, so only a lower id with the same signs could come
    // before it. This checks the data and the reference before the index is judged by them.
    ASSERT_EQ(want[1][0][0], 5u);  // the stored copy, lowest id among equal patterns

    for (std::size_t threads : {1, 3}) {
        PoolThreads pool(threads);
        for_each_cpu_tier(kBitsTiers, [&](BitsTier tier) {
            for (std::size_t mi = 0; mi < std::size(ms); ++mi) {
                SCOPED_TRACE(::testing::Message() << "threads " << threads << " m " << ms[mi]);
                for (std::size_t q = 0; q < 3; ++q)
                    ASSERT_EQ(s.top_m_candidates(queries.data() + q * dim, dim, ms[mi], tier), want[mi][q]);
                for (std::size_t batch : {0, 1, 3, 8, 11}) {
                    const Shortlists r = s.top_m_candidates_batched(queries.data(), batch * dim, ms[mi], tier);
                    ASSERT_EQ(r.rows, batch);
                    // The reported m is the request cut to n, even when the batch holds no query.
                    ASSERT_EQ(r.m, std::min(ms[mi], n));
                    ASSERT_EQ(r.ids.size(), batch == 0 ? 0 : batch * r.m);
                    for (std::size_t q = 0; q < batch; ++q)
                        ASSERT_EQ(std::vector<std::uint32_t>(r.ids.begin() + q * r.m, r.ids.begin() + (q + 1) * r.m),
                                  want[mi][q])
                            << "batch " << batch << " query " << q;
                    // The same lists, each entry with the distance it was ranked by.
                    const Shortlists c = s.shortlists_with_counts(queries.data(), batch * dim, ms[mi], tier);
                    ASSERT_EQ(c.ids, r.ids);
                    ASSERT_EQ(c.counts.size(), c.ids.size());
                    // Entry i belongs to query i / c.m: with m = 10, entry 23 is slot 3 of query
                    // 2. When m is 0 there are no entries, so the division is never reached.
                    for (std::size_t i = 0; i < c.ids.size(); ++i)
                        ASSERT_EQ(c.counts[i],
                                  hamming(queries.data() + i / c.m * dim, docs.data() + c.ids[i] * dim, dim))
                            << "entry " << i;
                }
            }
            // Dense scores do not depend on m, so they are checked once per tier, outside the loop
            // over sizes.
            const BigBuffer<std::uint32_t> dense = s.score_all_batched(queries.data(), 11 * dim, tier);
            ASSERT_EQ(dense.size(), 11 * n);
            for (std::size_t q = 0; q < 11; ++q) {
                const std::vector<std::uint32_t> one = s.score_all(queries.data() + q * dim, dim, tier);
                for (std::size_t j = 0; j < n; ++j) {
                    // A score counts agreeing signs, dim minus the distance: at dim 64, a distance
                    // of 5 scores 59.
                    const std::uint32_t want_score = dim - hamming(queries.data() + q * dim, docs.data() + j * dim, dim);
                    ASSERT_EQ(one[j], want_score) << "query " << q << " doc " << j;
                    ASSERT_EQ(dense[q * n + j], want_score) << "query " << q << " doc " << j;
                }
            }
        });
    }
}

// The dims take 1, 9 and 16 words a row; 1024 bits fill two 512-bit blocks exactly. Test names
// come out like d576_n700.
INSTANTIATE_TEST_SUITE_P(Shapes, SignBitmapSearch,
                         ::testing::Values(ShapeCase{64, 20000}, ShapeCase{576, 700}, ShapeCase{1024, 333}),
                         [](const auto& info) { return cat("d", info.param.dim, "_n", info.param.n); });

TEST(SignBitmap, AgreementEndsAndEmptyShapes) {
    const std::size_t dim = 128;
    std::mt19937 gen(3);
    std::normal_distribution<float> normal;
    std::vector<float> x(dim), opposite(dim);
    for (std::size_t j = 0; j < dim; ++j) {
        x[j] = normal(gen);
        // A zero packs to a clear bit under either sign, so x and its negation would agree there
        // and the opposite score could not be 0.
        if (x[j] == 0.0f) x[j] = 1.0f;
        opposite[j] = -x[j];
    }
    SignBitmap empty(dim);
    EXPECT_TRUE(empty.top_m_candidates(x.data(), dim, 5).empty());
    EXPECT_TRUE(empty.score_all(x.data(), dim).empty());
    EXPECT_TRUE(empty.score_all_batched(x.data(), dim).empty());
    // One query against no rows still reports one result row, with m = min(5, 0) = 0.
    const Shortlists none = empty.top_m_candidates_batched(x.data(), dim, 5);
    EXPECT_EQ(none.rows, 1u);
    EXPECT_EQ(none.m, 0u);

    SignBitmap s(dim);
    s.add(x.data(), dim);
    EXPECT_EQ(s.score_all(x.data(), dim), std::vector<std::uint32_t>{128});
    EXPECT_EQ(s.score_all(opposite.data(), dim), std::vector<std::uint32_t>{0});
    EXPECT_TRUE(s.score_all_batched(x.data(), 0).empty());
    EXPECT_TRUE(s.top_m_candidates(x.data(), dim, 0).empty());
    // With no queries, m still follows the index: min(5, 1) = 1, with no ids.
    const Shortlists zero_rows = s.top_m_candidates_batched(x.data(), 0, 5);
    EXPECT_EQ(zero_rows.rows, 0u);
    EXPECT_EQ(zero_rows.m, 1u);
    EXPECT_TRUE(zero_rows.ids.empty());
}

// Shortlists among allowed rows: the shortlists of an index holding only
// those rows, mapped back to their rows (ties by lower row either way).
TEST(SignBitmap, AllowedShortlistsAreTheShortlistsOfTheAllowedRows) {
    std::mt19937 gen(8);
    const std::size_t dim = 128, n = 9000;
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n * dim), q(7 * dim);
    for (float& v : x) v = u(gen);
    for (float& v : q) v = u(gen);
    tarnel::SignBitmap index(dim);
    index.add(x.data(), x.size());
    // The shares run from no row to every row. At 0.001 about 9 of 9000 rows are expected, fewer
    // than the 40 asked for, so the lists must shrink to the allowed count.
    for (double p : {0.0, 0.001, 0.3, 0.8, 1.0}) {
        std::vector<std::uint32_t> rows;
        std::bernoulli_distribution keep(p);
        // Rows are collected in ascending order, which makes position order in the smaller index
        // the same as row order in the full one.
        for (std::uint32_t r = 0; r < n; ++r)
            if (keep(gen)) rows.push_back(r);
        const tarnel::RowFilter filter = tarnel::RowFilter::from_rows(n, rows.data(), rows.size());
        const tarnel::SignBitmap only = index.take_rows(rows.data(), rows.size());
        for (std::size_t threads : {1u, 3u}) {
            tarnel::test_support::PoolThreads pool(threads);
            SCOPED_TRACE(tarnel::cat("p ", p, " threads ", threads));
            const tarnel::Shortlists got = index.shortlists_allowed(q.data(), q.size(), 40, filter);
            const tarnel::Shortlists want = only.shortlists_with_counts(q.data(), q.size(), 40);
            ASSERT_EQ(got.m, want.m);
            ASSERT_EQ(got.ids.size(), want.ids.size());
            for (std::size_t i = 0; i < got.ids.size(); ++i) {
                // An id from the smaller index is a position in `rows`, so it is mapped back
                // before comparing; the distances need no mapping.
                EXPECT_EQ(got.ids[i], rows[want.ids[i]]) << i;
                EXPECT_EQ(got.counts[i], want.counts[i]) << i;
            }
        }
    }
}
