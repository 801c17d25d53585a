// The Bitmap index: construction limits, the two tie rules of the top-n
// bitmaps, and searches, shortlists and subset overlaps against a reference
// on every kernel tier and pool size.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "bitmap.hpp"
#include "transform.hpp"

using namespace tarnel;
using tarnel::test_support::as_vector;
using tarnel::test_support::assertion_text;
using tarnel::test_support::for_each_cpu_tier;
using tarnel::test_support::PoolThreads;

namespace {

// Returns the constructor's error text, or a marker when construction succeeds, so one string
// comparison covers both outcomes. Only InvalidArgument is caught; an exception of another type
// escapes and fails the test.
std::string invalid_text(std::uint64_t dim, std::uint64_t n_top) {
    try {
        Bitmap b(dim, n_top);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "<accepted>";
}

// Document side: the rank transform's top n_top. Query side: a stable sort by
// value, descending, cut at n_top.
std::vector<bool> doc_bits(const float* v, std::size_t dim, std::size_t n_top) {
    const auto ranks = rank_transform(v, dim);
    std::vector<bool> bits(dim);
    // Ranks run from 0 to dim - 1 without repeats, so this keeps exactly n_top bits. With dim 64
    // and n_top 2, the coordinates ranked 62 and 63 are set.
    for (std::size_t j = 0; j < dim; ++j) bits[j] = ranks[j] >= dim - n_top;
    return bits;
}

std::vector<bool> query_bits(const float* v, std::size_t dim, std::size_t n_top) {
    std::vector<std::size_t> order(dim);
    std::iota(order.begin(), order.end(), 0);
    // The indices start in ascending order and the sort is stable, so among equal values the lower
    // coordinate comes first and survives the cut. -0.0 and 0.0 compare equal, so they tie as
    // well.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] > v[b]; });
    std::vector<bool> bits(dim);
    for (std::size_t i = 0; i < n_top; ++i) bits[order[i]] = true;
    return bits;
}

std::vector<bool> unpack(const std::uint64_t* words, std::size_t dim) {
    std::vector<bool> bits(dim);
    // Coordinate j is bit j % 64 of word j / 64, counted from the least significant bit.
    // Coordinate 70, for example, is bit 6 of word 1.
    for (std::size_t j = 0; j < dim; ++j) bits[j] = (words[j / 64] >> (j % 64)) & 1u;
    return bits;
}

// Values from a small set, so ties straddle the cut, and repeated rows.
std::vector<float> tie_heavy(std::size_t rows, std::size_t dim, std::mt19937& gen) {
    // With six values, a row of 64 coordinates holds each about ten times, so a cut at 8 usually
    // falls inside a run of equal values.
    const float values[] = {-1.0f, -0.0f, 0.0f, 0.5f, 1.0f, 2.0f};
    std::vector<float> x(rows * dim);
    for (std::size_t r = 0; r < rows; ++r) {
        // About one row in eight after row 10 is a copy of an earlier one. Picking the source with
        // gen() % r keeps it below r, so source and target never overlap. Identical rows have
        // equal overlaps with every query, which makes the id tie-break matter.
        if (r > 10 && gen() % 8 == 0) {
            std::copy_n(x.begin() + (gen() % r) * dim, dim, x.begin() + r * dim);
            continue;
        }
        for (std::size_t j = 0; j < dim; ++j) x[r * dim + j] = values[gen() % std::size(values)];
    }
    return x;
}

// Counts the positions set in both vectors. The loop runs over the length of a, so b must be at
// least as long.
std::uint32_t overlap(const std::vector<bool>& a, const std::vector<bool>& b) {
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < a.size(); ++j) n += a[j] && b[j];
    return n;
}

// Every id by (overlap desc, id asc).
std::vector<std::uint32_t> ranking(const std::vector<std::uint32_t>& overlaps) {
    std::vector<std::uint32_t> ids(overlaps.size());
    std::iota(ids.begin(), ids.end(), 0u);
    // Ids start in ascending order and the sort is stable, so equal overlaps stay ordered by id.
    // Overlaps {3, 5, 3} give {1, 0, 2}.
    std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return overlaps[a] > overlaps[b]; });
    return ids;
}

}  // namespace

TEST(Bitmap, ConstructionLimits) {
    EXPECT_EQ(invalid_text(0, 1), "dim must be a positive multiple of 64");
    EXPECT_EQ(invalid_text(96, 10), "dim must be a positive multiple of 64");
    // 65536 is a multiple of 64, so it passes the first check and reaches the upper limit.
    EXPECT_EQ(invalid_text(65536, 10), "dim 65536 exceeds the maximum bitmap dimension 65535 (u16 rank invariant)");
    EXPECT_EQ(invalid_text(64, 0), "n_top must satisfy 0 < n_top < dim (got n_top = 0, dim = 64)");
    EXPECT_EQ(invalid_text(64, 64), "n_top must satisfy 0 < n_top < dim (got n_top = 64, dim = 64)");
    EXPECT_EQ(invalid_text(64, 63), "<accepted>");
    // 65472 is 1023 * 64, the largest multiple of 64 that does not exceed 65535.
    EXPECT_EQ(invalid_text(65472, 10), "<accepted>");
    Bitmap b(128, 5);
    EXPECT_EQ(b.repr(), "Bitmap(dim=128, n_top=5, n=0)");
    EXPECT_EQ(b.bytes_per_vec(), 16u);
}

// Ties at the cut: documents keep the higher coordinate indices, queries the
// lower ones; -0.0 and +0.0 are equal values.
TEST(Bitmap, TieRulesAtTheCut) {
    // With dim 64 each bitmap is a single word, so the expected values can be written as bit
    // masks. Row 0 rises from 0 to 63, row 1 is constant, and row 2 is -1 except for zeros of
    // mixed sign at coordinates 5, 40 and 50.
    Bitmap b(64, 2);
    std::vector<float> x(3 * 64);
    std::iota(x.begin(), x.begin() + 64, 0.0f);
    std::fill(x.begin() + 64, x.begin() + 128, 7.0f);
    std::fill(x.begin() + 128, x.end(), -1.0f);
    x[128 + 5] = -0.0f;
    x[128 + 40] = 0.0f;
    x[128 + 50] = -0.0f;
    b.add(x.data(), x.size());
    // Row 0 has no ties and keeps coordinates 62 and 63. Row 1 is all ties and keeps the same two,
    // the highest. Row 2 has three equal zeros for two places and drops the lowest, 5.
    EXPECT_EQ(as_vector(b.words()), (std::vector<std::uint64_t>{3ull << 62, 3ull << 62, (1ull << 40) | (1ull << 50)}));
    EXPECT_EQ(b.build_query_bitmap_fp32(x.data(), 64), std::vector<std::uint64_t>{3ull << 62});
    const auto equal = b.build_query_bitmap_fp32(x.data() + 64, 64);
    EXPECT_EQ(equal, std::vector<std::uint64_t>{3});
    // The same three zeros on the query side drop the highest coordinate, 50, and keep 5 and 40.
    EXPECT_EQ(b.build_query_bitmap_fp32(x.data() + 128, 64), std::vector<std::uint64_t>{(1ull << 5) | (1ull << 40)});
    const std::uint32_t one = 1;
    // The constant vector does not overlap with itself: as a query it sets bits 0 and 1, as
    // document 1 it sets bits 62 and 63.
    EXPECT_EQ(b.body_overlap_scores_subset(equal.data(), 1, &one, 1), std::vector<std::uint32_t>{0});
    EXPECT_EQ(assertion_text([&] { b.body_overlap_scores_subset(equal.data(), 1, &one + 0, 0); }), "<no assertion>");
    // Three rows were added, so valid ids are 0 to 2 and 3 is the first one out of range.
    const std::uint32_t three = 3;
    EXPECT_EQ(assertion_text([&] { b.body_overlap_scores_subset(equal.data(), 1, &three, 1); }),
              "body_overlap_scores_subset: doc_id out of range [0, 3)");
}

namespace {

struct Shape {
    std::size_t dim;
    std::size_t n_top;
    std::size_t n;
};

}  // namespace

// Runs the same comparison for each shape. The reference is built once from bit vectors, and every
// kernel tier and pool size must then reproduce it exactly, including the order of ties.
class BitmapSearch : public ::testing::TestWithParam<Shape> {};

// 20000 rows at dim 64 let one query's rows be split into chunks; dim 576 has
// a partial 512-bit block.
TEST_P(BitmapSearch, MatchesTheReference) {
    const auto [dim, n_top, n] = GetParam();
    // The seed depends only on the shape, so a failing case produces the same data on each run.
    std::mt19937 gen(static_cast<unsigned>(dim * 7 + n));
    const std::vector<float> docs = tie_heavy(n, dim, gen);
    std::vector<float> queries = tie_heavy(17, dim, gen);
    Bitmap b(dim, n_top);
    b.add(docs.data(), docs.size());

    std::vector<std::vector<bool>> dbits;
    for (std::size_t j = 0; j < n; ++j) {
        dbits.push_back(doc_bits(docs.data() + j * dim, dim, n_top));
        // Each row takes dim / 64 words. The expression is evaluated as (j * dim) / 64, which is
        // exact because dim is a multiple of 64.
        ASSERT_EQ(unpack(b.words().data() + j * dim / 64, dim), dbits.back()) << "doc " << j;
    }
    std::vector<std::vector<std::uint32_t>> overlaps(17, std::vector<std::uint32_t>(n));
    std::vector<std::vector<std::uint32_t>> want(17);
    for (std::size_t q = 0; q < 17; ++q) {
        const auto qb = query_bits(queries.data() + q * dim, dim, n_top);
        // Checking the query bitmaps before the searches separates encoding errors from scan or
        // ranking errors.
        ASSERT_EQ(unpack(b.build_query_bitmap_fp32(queries.data() + q * dim, dim).data(), dim), qb) << "query " << q;
        for (std::size_t j = 0; j < n; ++j) overlaps[q][j] = overlap(qb, dbits[j]);
        want[q] = ranking(overlaps[q]);
    }
    // The subset is unsorted and repeats 5 and 2, so the results below must follow positions in
    // the list and not distinct documents. It also holds the first and last rows.
    const std::vector<std::uint32_t> subset = {5, 2, 5, static_cast<std::uint32_t>(n - 1), 0, 2};

    for (std::size_t threads : {1, 3}) {
        PoolThreads pool(threads);
        for_each_cpu_tier(kBitsTiers, [&](BitsTier tier) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads);
            // n + 3 asks for more rows than exist, so lists are cut to m_eff = n. For the shapes
            // with fewer than 300 rows, m = 300 does the same.
            for (std::size_t m : {std::size_t{1}, std::size_t{10}, std::size_t{300}, n + 3}) {
                const std::size_t m_eff = std::min(m, n);
                // The ranking is a total order, so the right answer for a given m is a prefix of
                // the full list.
                const auto cut = [&](std::size_t q) {
                    return std::vector<std::uint32_t>(want[q].begin(), want[q].begin() + m_eff);
                };
                ASSERT_EQ(b.top_m_candidates(queries.data(), dim, m, tier), cut(0)) << m;
                // The batch sizes sit on both sides of 8, and 17 is two groups of 8 with one query
                // left over.
                for (std::size_t batch : {1, 7, 8, 9, 17}) {
                    const Shortlists r = b.top_m_candidates_batched(queries.data(), batch * dim, m, tier);
                    ASSERT_EQ(r.ids.size(), batch * m_eff);
                    for (std::size_t q = 0; q < batch; ++q)
                        ASSERT_EQ(std::vector<std::uint32_t>(r.ids.begin() + q * m_eff, r.ids.begin() + (q + 1) * m_eff),
                                  cut(q))
                            << "m " << m << " batch " << batch << " query " << q;
                    // The same lists, each entry with its overlap (not its complement).
                    const Shortlists c = b.shortlists_with_counts(queries.data(), batch * dim, m, tier);
                    ASSERT_EQ(c.ids, r.ids);
                    ASSERT_EQ(c.counts.size(), c.ids.size());
                    // Lists lie back to back with m_eff entries each, so i / m_eff is the query.
                    // With m_eff 10, entry 23 is the fourth place of query 2.
                    for (std::size_t i = 0; i < c.ids.size(); ++i)
                        ASSERT_EQ(c.counts[i], overlaps[i / m_eff][c.ids[i]]) << "entry " << i;
                }
                // The grouping must not change the result. Against 17 queries, 1 is the smallest
                // group, 3 does not divide evenly, and 40 is larger than the whole batch.
                for (std::uint64_t group : {1, 3, 40}) {
                    const Shortlists r = b.top_m_candidates_batched_chunked(queries.data(), 17 * dim, m, group, tier);
                    const Shortlists whole = b.top_m_candidates_batched(queries.data(), 17 * dim, m, tier);
                    ASSERT_EQ(r.ids, whole.ids) << "group " << group;
                }
            }
            const SearchResult s = b.search(queries.data(), 17 * dim, 10, tier);
            ASSERT_EQ(s.k, std::min<std::size_t>(10, n));
            for (std::size_t q = 0; q < 17; ++q)
                for (std::size_t i = 0; i < s.k; ++i) {
                    ASSERT_EQ(s.ids[q * s.k + i], want[q][i]);
                    // Overlaps are at most n_top, 128 in these shapes, so the conversion to float
                    // is exact and equality is a fair test.
                    ASSERT_EQ(s.scores[q * s.k + i], static_cast<float>(overlaps[q][want[q][i]]));
                }
            // This is query 1, so the expected values come from overlaps[1]. The scores in sub
            // follow the order of the subset, repeats included.
            const auto qb = b.build_query_bitmap_fp32(queries.data() + dim, dim);
            const auto sub = b.body_overlap_scores_subset(qb.data(), qb.size(), subset.data(), subset.size(), tier);
            for (std::size_t i = 0; i < subset.size(); ++i) ASSERT_EQ(sub[i], overlaps[1][subset[i]]);
            const SearchResult ss = b.search_subset(queries.data() + dim, dim, subset.data(), subset.size(), 4, tier);
            std::vector<std::size_t> order(subset.size());
            std::iota(order.begin(), order.end(), 0);
            // Sorts positions in the subset by overlap and then by document id. Two positions with
            // the same document tie fully, but they carry the same id and score, so their order
            // cannot be seen in the result.
            std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
                return sub[x] != sub[y] ? sub[x] > sub[y] : subset[x] < subset[y];
            });
            ASSERT_EQ(ss.k, 4u);
            for (std::size_t i = 0; i < 4; ++i) {
                ASSERT_EQ(ss.ids[i], subset[order[i]]);
                ASSERT_EQ(ss.scores[i], static_cast<float>(sub[order[i]]));
            }
        });
    }
}

// The widths are 1, 7, 8, 9 and 16 words, which puts them below, at and above one 512-bit block.
// The test name is built from dim and n, so two shapes that share both would clash.
INSTANTIATE_TEST_SUITE_P(Shapes, BitmapSearch,
                         ::testing::Values(Shape{64, 8, 20000}, Shape{448, 40, 300}, Shape{512, 64, 200},
                                           Shape{576, 50, 257}, Shape{1024, 128, 120}),
                         [](const auto& info) { return cat("d", info.param.dim, "_n", info.param.n); });

// search_subset with ids [5, 2, 5]: equal overlaps order by id, repeats stay.
TEST(Bitmap, SubsetRepeatsAndEmptyShapes) {
    Bitmap b(64, 4);
    std::vector<float> x(6 * 64, 0.0f);
    // The single 1.0 takes one of the four places, and the zeros tie for the other three, which go
    // to the highest coordinates.
    for (std::size_t r = 0; r < 6; ++r) x[r * 64 + r] = 1.0f;  // row r: bits r and 61..63
    b.add(x.data(), x.size());
    std::vector<float> q(64, 0.0f);
    // Three ones leave a fourth place to be filled from tied zeros. The query rule picks the
    // lowest coordinate, 0, which neither row 2 nor row 5 has set.
    q[61] = q[62] = q[63] = 1.0f;  // query bits 0, 61, 62, 63: overlap 3 with rows 2 and 5
    const std::uint32_t ids[] = {5, 2, 5};
    SearchResult r = b.search_subset(q.data(), 64, ids, 3, 3);
    EXPECT_EQ(r.ids, (std::vector<std::int64_t>{2, 5, 5}));
    EXPECT_EQ(r.scores, (std::vector<float>{3, 3, 3}));
    // Now four coordinates are 1.0, so no tie is left and bit 0 drops out. Row 5 rises to 4 while
    // row 2 stays at 3, which puts both copies of 5 ahead of the lower id.
    q[5] = 1.0f;  // query bits 5, 61, 62, 63: row 5 overlaps fully
    r = b.search_subset(q.data(), 64, ids, 3, 3);
    EXPECT_EQ(r.ids, (std::vector<std::int64_t>{5, 5, 2}));
    EXPECT_EQ(r.scores, (std::vector<float>{4, 4, 3}));
    // An empty subset and a request for zero results both give k = 0, although the query itself is
    // valid.
    EXPECT_EQ(b.search_subset(q.data(), 64, ids, 0, 3).k, 0u);
    EXPECT_EQ(b.search_subset(q.data(), 64, ids, 3, 0).k, 0u);
    // With k = 0 the result still reports one query, so callers can tell zero results from zero
    // queries.
    const SearchResult none = b.search(q.data(), 64, 0);
    EXPECT_EQ(none.nq, 1u);
    EXPECT_EQ(none.k, 0u);
    EXPECT_TRUE(b.top_m_candidates(q.data(), 64, 0).empty());
    // On an index without rows the result width shrinks to zero, whatever number was asked for.
    Bitmap empty(64, 4);
    EXPECT_TRUE(empty.top_m_candidates(q.data(), 64, 5).empty());
    EXPECT_EQ(empty.top_m_candidates_batched(q.data(), 64, 5).m, 0u);
    EXPECT_EQ(empty.search(q.data(), 64, 5).k, 0u);
    EXPECT_EQ(b.top_m_candidates_batched_chunked(q.data(), 0, 5, 2).rows, 0u);
    std::vector<float> same(3 * 64, 0.0f);
    // Adding zero floats through a valid pointer is accepted and leaves the length at 0.
    empty.add(same.data(), 0);
    EXPECT_EQ(empty.len(), 0u);
}
