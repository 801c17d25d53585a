// The partition store: rows numbered globally and filed by nearest centroid;
// with every list probed a search is NormalRankQuant::search_asymmetric over
// the same rows; filters, the rule that keeps probing until k allowed rows
// are scored, the given-lists and candidate-list searches, row operations,
// and the .tnpl file (round trips, mapped use, and corrupted files).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "base/index_file.hpp"
#include "base/parallel.hpp"
#include "file_test_support.hpp"
#include "kmeans.hpp"
#include "normal_quant.hpp"
#include "normal_test_support.hpp"
#include "partitions.hpp"
#include "test_support.hpp"

using namespace tarnel;
using tarnel::test_support::Bytes;
using tarnel::test_support::expect_same_result;
using tarnel::test_support::slurp;
using tarnel::test_support::TempDir;

namespace {

// The repr string and the byte positions in the corrupt-file test are written for 40 dimensions,
// so a change here means recomputing them.
constexpr std::size_t kDim = 40;

// Vectors are stored row-major: row r is the kDim floats from r * kDim in rows, and queries and
// centroids are laid out the same way. The number of queries is not kept, so each test repeats the
// count it passed to make.
struct Fixture {
    std::vector<float> rows, queries, centroids;
    std::size_t n, nlist;
};

// n rows clustered loosely around nlist directions, centroids from k-means.
Fixture make(std::size_t n, std::size_t nlist, std::size_t nq, unsigned seed) {
    std::mt19937 gen(seed);
    // Braced initializers run left to right, so the rows are drawn from gen before the queries.
    // Reordering the fields would change the data for every seed.
    Fixture f{test_support::normal_floats(n * kDim, gen), test_support::normal_floats(nq * kDim, gen), {}, n, nlist};
    // There are eight directions whatever nlist is, and row r is shifted along direction r % 8.
    // Rows 0, 8 and 16 therefore lean the same way.
    const std::vector<float> dirs = test_support::normal_floats(8 * kDim, gen);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t i = 0; i < kDim; ++i) f.rows[r * kDim + i] += 2.0f * dirs[(r % 8) * kDim + i];
    // This must follow the shift, because the centroids are fitted to the finished rows.
    f.centroids = spherical_kmeans(f.rows.data(), f.rows.size(), kDim, nlist, 4, seed);
    return f;
}

Partitions store_of(const Fixture& f, unsigned bits = 4) {
    Partitions p(kDim, static_cast<std::uint8_t>(bits), f.centroids.data(), f.nlist);
    // Two adds: rows keep their insertion numbers across them.
    const std::size_t half = f.n / 3 * kDim;
    // Dividing by 3 before multiplying keeps the split on a row boundary: 500 rows give 166 * 40 =
    // 6640 floats here, and the other 334 rows go into the second add.
    p.add(f.rows.data(), half);
    p.add(f.rows.data() + half, f.rows.size() - half);
    return p;
}

// The reference for the comparisons: the same rows in the same order, so a row's number here
// equals its number in store_of, and ids from both can be compared directly.
NormalRankQuant flat_of(const Fixture& f, unsigned bits = 4) {
    NormalRankQuant q(kDim, static_cast<std::uint8_t>(bits));
    q.add(f.rows.data(), f.rows.size());
    return q;
}

// Equal stores: shape, centroids, every list's rows and codes.
void expect_same_store(const Partitions& a, const Partitions& b) {
    // The shape checks come first because the later comparisons size their reads from a alone. A
    // failed ASSERT returns from this helper and not from the calling test, which carries on with
    // its next statement.
    ASSERT_EQ(a.len(), b.len());
    ASSERT_EQ(a.nlist(), b.nlist());
    ASSERT_EQ(a.dim(), b.dim());
    ASSERT_EQ(a.bits(), b.bits());
    // The comparison is bitwise, 4 bytes to a float, so centroids that are merely close do not
    // pass.
    ASSERT_EQ(std::memcmp(a.centroids(), b.centroids(), a.nlist() * a.dim() * 4), 0);
    // Equal list sizes are needed before the loop, which reads a.list_size(l) entries from both
    // stores.
    ASSERT_EQ(a.list_sizes(), b.list_sizes());
    for (std::size_t l = 0; l < a.nlist(); ++l) {
        const std::size_t n = a.list_size(l);
        ASSERT_TRUE(std::equal(a.list_rows(l), a.list_rows(l) + n, b.list_rows(l))) << "list " << l;
        if (n > 0)  // (an empty list's codes may be a null pointer)
            ASSERT_EQ(std::memcmp(a.list_codes(l), b.list_codes(l), n * a.bytes_per_vec()), 0) << "list " << l;
    }
}

}  // namespace

TEST(Partitions, RowsAreFiledByNearestCentroidInInsertionOrder) {
    const Fixture f = make(500, 7, 0, 1);
    const Partitions p = store_of(f);
    EXPECT_EQ(p.len(), 500u);
    EXPECT_EQ(p.repr(), "Partitions(dim=40, bits=4, nlist=7, n=500)");
    std::vector<std::uint32_t> label(f.n);
    // Labels are computed afresh from the store's own centroids, so the filing is checked against
    // a separate assignment of all rows at once, not the two adds that built the store.
    assign_to_centroids(f.rows.data(), f.n, kDim, p.centroids(), f.nlist, label.data());
    const NormalRankQuant flat = flat_of(f);
    std::vector<std::uint32_t> seen;
    for (std::size_t l = 0; l < f.nlist; ++l) {
        const std::uint32_t* rows = p.list_rows(l);
        for (std::size_t j = 0; j < p.list_size(l); ++j) {
            EXPECT_EQ(label[rows[j]], l);
            // Strictly ascending numbers show that the second add appended behind the first within
            // a list, and that no row appears twice in it.
            if (j > 0) {
                EXPECT_LT(rows[j - 1], rows[j]);
            }
            // Entry j of a list holds the code of row rows[j], while the flat index holds that
            // code at the row number itself. Equal bytes mean that a row's code does not depend on
            // its list or on which add brought it.
            EXPECT_EQ(std::memcmp(p.list_codes(l) + j * p.bytes_per_vec(),
                                  flat.code_data() + std::size_t{rows[j]} * p.bytes_per_vec(), p.bytes_per_vec()),
                      0);
            seen.push_back(rows[j]);
        }
    }
    // Joined and sorted, the lists must give 0 to 499 exactly, so no row is lost and none is filed
    // in two lists.
    std::sort(seen.begin(), seen.end());
    std::vector<std::uint32_t> all(f.n);
    std::iota(all.begin(), all.end(), 0u);
    EXPECT_EQ(seen, all);
    // Beyond its code each row counts 12 bytes, 6000 for 500 rows, and the centroids count 7 * 40
    // * 4 = 1120.
    EXPECT_EQ(p.byte_size(), 500 * (p.bytes_per_vec() + 12) + 7 * kDim * 4);
}

// Every list probed: the flat index's answer, for one query (lists spread over
// the pool) and many (a query per task), under any thread count.
TEST(Partitions, EveryListProbedIsTheFlatSearch) {
    for (unsigned bits : {2u, 5u}) {
        // The bit width doubles as the seed, so the two widths run on different data.
        const Fixture f = make(700, 9, 12, bits);
        const Partitions p = store_of(f, bits);
        const NormalRankQuant flat = flat_of(f, bits);
        for (std::size_t nq : {1u, 12u}) {
            // The store has 700 rows, so the last two values ask for exactly every row and for
            // more than there are.
            for (std::uint64_t k : {1u, 10u, 700u, 900u}) {
                SCOPED_TRACE(cat("bits ", bits, " nq ", nq, " k ", k));
                const SearchResult want = flat.search_asymmetric(f.queries.data(), nq * kDim, k);
                expect_same_result(p.search(f.queries.data(), nq * kDim, k, 9), want);
                // The limit is process-wide state, so the value returned here is put back after
                // the search. The 100 probes asked for next exceed the 9 lists and must act as 9.
                const std::size_t before = set_thread_limit(1);
                expect_same_result(p.search(f.queries.data(), nq * kDim, k, 100), want);
                set_thread_limit(before);
            }
        }
    }
}

TEST(Partitions, FiltersOfferOnlyAllowedRows) {
    const Fixture f = make(600, 6, 5, 3);
    const Partitions p = store_of(f);
    const NormalRankQuant flat = flat_of(f);
    std::vector<std::uint32_t> rows;
    // Multiples of 7 below 600 run from 0 to 595, which makes 86 allowed rows.
    for (std::uint32_t r = 0; r < 600; r += 7) rows.push_back(r);
    const RowFilter allowed = RowFilter::from_rows(600, rows.data(), rows.size());
    for (std::size_t nq : {1u, 5u}) {
        // Six probes cover all six lists, which is what makes the flat filtered search a valid
        // reference.
        const SearchResult got = p.search(f.queries.data(), nq * kDim, 20, 6, &allowed);
        expect_same_result(got, flat.search_asymmetric_allowed(f.queries.data(), nq * kDim, 20, allowed));
        // k past the allowed rows: the result is as wide as they are.
        const SearchResult wide = p.search(f.queries.data(), nq * kDim, 1000, 6, &allowed);
        EXPECT_EQ(wide.k, rows.size());
        // In C++ -1 % 7 is -1, so this refuses a padding id as well as a row outside the filter.
        for (std::int64_t id : wide.ids) EXPECT_EQ(id % 7, 0);
    }
}

// nprobe 1 scores more lists when the first does not hold k allowed rows:
// the best list alone, then the next ones in centroid order.
TEST(Partitions, KeepsProbingUntilKAllowedRowsAreScored) {
    const Fixture f = make(400, 8, 4, 4);
    const Partitions p = store_of(f);
    const NormalRankQuant flat = flat_of(f);
    // Probing all eight lists gives each query a full ranking. Query q owns entries q * 8 to q * 8
    // + 7 of both arrays, and the checks below use the first, second and last of them.
    const Partitions::Probe order = p.probe(f.queries.data(), 4 * kDim, 8);
    for (std::size_t q = 0; q < 4; ++q) {
        SCOPED_TRACE(cat("query ", q));
        const float* query = f.queries.data() + q * kDim;
        const std::int64_t* lists = order.lists.data() + q * 8;
        // Scores fall or stay equal along the ranking, so a higher score means a better list.
        for (std::size_t j = 1; j < 8; ++j) EXPECT_GE(order.scores[q * 8 + j - 1], order.scores[q * 8 + j]);
        // k just past the first list: the first two lists, exactly.
        const std::uint64_t first = p.list_size(static_cast<std::size_t>(lists[0]));
        // With one probe the first list is one row short of k: if it holds 50 rows, k is 51, so
        // the second list has to be scored too. This relies on the second list not being empty.
        const SearchResult got = p.search(query, kDim, first + 1, 1);
        EXPECT_EQ(got.k, first + 1);
        // search_lists is told to scan exactly those two lists, so a third list scored by the
        // search above could show up as a difference.
        expect_same_result(got, p.search_lists(query, kDim, first + 1, lists, 2));
        // An id of -1 marks an unfilled place. None may remain, since the two lists hold at least
        // k rows.
        EXPECT_EQ(std::count(got.ids.begin(), got.ids.end(), -1), 0);
        // Allowed rows only in the last list: it is reached.
        const std::size_t last = static_cast<std::size_t>(lists[7]);
        // Allowing just the rows of the worst-ranked list makes the search pass seven lists that
        // offer nothing, although nprobe is 1.
        std::vector<std::uint32_t> rows(p.list_rows(last), p.list_rows(last) + p.list_size(last));
        const RowFilter allowed = RowFilter::from_rows(400, rows.data(), rows.size());
        expect_same_result(p.search(query, kDim, 3, 1, &allowed),
                           flat.search_asymmetric_allowed(query, kDim, 3, allowed));
    }
}

// Many queries are batched by list (each list scanned once for a group of
// its queries): every row is what the query searched alone returns, for
// random batch sizes, probe counts, k, filters and thread limits.
TEST(Partitions, BatchedQueriesAreEachQueryAlone) {
    std::mt19937 gen(12);
    for (unsigned bits : {2u, 4u}) {
        const Fixture f = make(1200, 11, 150, 20 + bits);
        const Partitions p = store_of(f, bits);
        for (int trial = 0; trial < 8; ++trial) {
            // The fixed generator seed makes every trial repeatable. Adding or removing a draw
            // changes all later ones.
            const std::size_t nq = std::uniform_int_distribution<std::size_t>(16, 150)(gen);
            // The range reaches 12 with only 11 lists, so a request for too many probes can come
            // up as well.
            const std::uint64_t nprobe = std::uniform_int_distribution<std::uint64_t>(1, 12)(gen);
            // k cycles with period 4 and the share below with period 3, so the eight trials meet
            // eight different pairs. The value 1500 is more than the 1200 rows.
            const std::uint64_t k = std::vector<std::uint64_t>{1, 10, 90, 1500}[trial % 4];
            // Trials 0, 3 and 6 get the limit of 1, and the same remainder gives them the share
            // 1.0, so they run without a filter.
            const std::size_t limit = trial % 3 == 0 ? 1 : 0;
            // No filter, or one letting through a random share of the rows.
            const double share = std::vector<double>{1.0, 0.4, 0.02}[static_cast<std::size_t>(trial) % 3];
            // A share of 0.02 leaves about 24 of 1200 rows. In trial 2 that meets k = 90, so there
            // are normally fewer allowed rows than k.
            std::vector<std::uint32_t> rows;
            std::bernoulli_distribution keep(share);
            for (std::uint32_t r = 0; r < 1200; ++r)
                if (keep(gen)) rows.push_back(r);
            const RowFilter filter = RowFilter::from_rows(1200, rows.data(), rows.size());
            const RowFilter* allowed = share < 1.0 ? &filter : nullptr;
            SCOPED_TRACE(cat("bits ", bits, " nq ", nq, " nprobe ", nprobe, " k ", k, " share ", share, " limit ", limit));
            const std::size_t before = set_thread_limit(limit);
            const SearchResult got = p.search(f.queries.data(), nq * kDim, k, nprobe, allowed);
            // The batch's own ranking is fed back through search_lists. Its width is read from
            // order.p and not from nprobe, because nprobe may exceed the number of lists.
            const Partitions::Probe order = p.probe(f.queries.data(), nq * kDim, nprobe);
            const SearchResult given = p.search_lists(f.queries.data(), nq * kDim, k, order.lists.data(), order.p, allowed);
            // The limit is restored before the single searches, so a batch run under a limit of 1
            // is compared with answers computed under the outer limit.
            set_thread_limit(before);
            ASSERT_EQ(got.nq, nq);
            for (std::size_t q = 0; q < nq; ++q) {
                const float* query = f.queries.data() + q * kDim;
                const SearchResult alone = p.search(query, kDim, k, nprobe, allowed);
                // search_lists keeps to the lists it is given, while search may go past nprobe to
                // fill k. The two can differ, so each batch is compared with its own kind of
                // single search.
                const SearchResult alone_given =
                    p.search_lists(query, kDim, k, order.lists.data() + q * order.p, order.p, allowed);
                // The width must not depend on the batch. It is asserted before the slicing below,
                // where it is the stride between queries.
                ASSERT_EQ(alone.k, got.k);
                // Cuts query q out of a batch as a one-query result: with k = 10, query 3 owns
                // places 30 to 39 of both scores and ids.
                const auto row = [&](const SearchResult& r) {
                    return SearchResult{1, r.k, {r.scores.begin() + static_cast<std::ptrdiff_t>(q * r.k), r.scores.begin() + static_cast<std::ptrdiff_t>((q + 1) * r.k)},
                                        {r.ids.begin() + static_cast<std::ptrdiff_t>(q * r.k), r.ids.begin() + static_cast<std::ptrdiff_t>((q + 1) * r.k)}};
                };
                expect_same_result(row(got), alone);
                expect_same_result(row(given), alone_given);
            }
        }
    }
}

// Allowed rows per list, from a dense filter (every list scanned) and a
// sparse one (each row's list looked up), in a store read or mapped.
TEST(Partitions, ListCountsCountEachListsAllowedRows) {
    TempDir dir;
    const Fixture f = make(800, 9, 0, 13);
    const Partitions p = store_of(f);
    p.write(dir.path("p.tnpl"));
    std::vector<std::uint32_t> dense, sparse;
    for (std::uint32_t r = 0; r < 800; ++r) {
        // This leaves 533 of the 800 rows, while the sparse rule below picks nine: 5, 102, 199 and
        // so on up to 781.
        if (r % 3 != 1) dense.push_back(r);
        if (r % 97 == 5) sparse.push_back(r);
    }
    for (bool map : {false, true}) {
        const Partitions q = Partitions::load(dir.path("p.tnpl"), map);
        // Without a filter every row counts, so the counts are the list sizes.
        EXPECT_EQ(q.list_counts(nullptr), p.list_sizes());
        for (const auto* rows : {&dense, &sparse}) {
            const RowFilter allowed = RowFilter::from_rows(800, rows->data(), rows->size());
            // The expected counts come from looking up each stored row in the allowed rows. The
            // binary search needs them ascending, which the loop above ensures.
            std::vector<std::uint64_t> want(9, 0);
            for (std::size_t l = 0; l < 9; ++l)
                for (std::size_t j = 0; j < q.list_size(l); ++j)
                    want[l] += std::binary_search(rows->begin(), rows->end(), q.list_rows(l)[j]);
            EXPECT_EQ(q.list_counts(&allowed), want) << rows->size() << " rows, mapped " << map;
        }
    }
    const std::uint32_t one = 0;
    // A filter made for 799 rows does not fit a store of 800 and must be refused, even though the
    // row it allows exists in both.
    const RowFilter wrong = RowFilter::from_rows(799, &one, 1);
    EXPECT_THROW(p.list_counts(&wrong), InvalidArgument);
}

TEST(Partitions, SearchListsScansExactlyTheListsGiven) {
    const Fixture f = make(300, 5, 3, 5);
    const Partitions p = store_of(f);
    // Query 0: lists 3 and 1; query 1: none; query 2: list 4.
    const std::int64_t lists[] = {3, 1, -1, -1, -1, 4};
    // Each query has two places in the array, and -1 leaves a place unused. The k of 1000 is cut
    // to the 300 rows of the store, not to what the given lists hold.
    const SearchResult got = p.search_lists(f.queries.data(), 3 * kDim, 1000, lists, 2);
    ASSERT_EQ(got.k, 300u);
    const auto in = [&](std::int64_t id, std::size_t l) {
        return std::binary_search(p.list_rows(l), p.list_rows(l) + p.list_size(l), static_cast<std::uint32_t>(id));
    };
    const std::size_t counts[] = {p.list_size(3) + p.list_size(1), 0, p.list_size(4)};
    for (std::size_t q = 0; q < 3; ++q) {
        const auto row = got.ids.begin() + static_cast<std::ptrdiff_t>(q * 300);
        // Places without a row carry a negative id, so counting the others gives the rows found.
        // For query 1 that is none of 300.
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(row, row + 300, [](std::int64_t id) { return id >= 0; })), counts[q]);
        // Reading the first counts[q] places assumes that found rows come before the padding; a -1
        // among them would fail the lookup.
        for (std::size_t j = 0; j < counts[q]; ++j)
            EXPECT_TRUE(q == 0 ? in(row[j], 3) || in(row[j], 1) : in(row[j], 4));
    }
    // A list named twice for one query is refused, and so is list 5 below, since five lists are
    // numbered 0 to 4.
    const std::int64_t twice[] = {2, 2};
    EXPECT_THROW(p.search_lists(f.queries.data(), kDim, 5, twice, 2), InvalidArgument);
    const std::int64_t outside[] = {5};
    EXPECT_THROW(p.search_lists(f.queries.data(), kDim, 5, outside, 1), InvalidArgument);
}

TEST(Partitions, RaggedCandidatesScoreLikeTheFlatIndex) {
    const Fixture f = make(200, 4, 3, 6);
    const Partitions p = store_of(f);
    const NormalRankQuant flat = flat_of(f);
    // Query q owns candidates offsets[q] up to but not including offsets[q + 1]. Query 0 gets 199,
    // 0 and 57, query 1 gets none, and query 2 gets the last five, with row 4 among them twice.
    const std::uint64_t offsets[] = {0, 3, 3, 8};
    const std::uint32_t cands[] = {199, 0, 57, 4, 4, 100, 150, 3};
    expect_same_result(p.search_asymmetric_subset_ragged(f.queries.data(), 3 * kDim, offsets, cands, 8, 4),
                       flat.search_asymmetric_subset_ragged(f.queries.data(), 3 * kDim, offsets, cands, 8, 4));
}

TEST(Partitions, TakeRowsAndUndoneAddsAreTheStoresOfThoseAdds) {
    const Fixture f = make(300, 6, 0, 7);
    Partitions p = store_of(f);
    // The order is mixed on purpose of the check: taken rows are renumbered by their place in this
    // list, so old row 299 becomes row 0 and old row 5 becomes row 1.
    const std::vector<std::uint32_t> keep = {299, 5, 17, 18, 200, 0, 150};
    std::vector<float> taken;
    for (std::uint32_t r : keep) taken.insert(taken.end(), f.rows.begin() + r * kDim, f.rows.begin() + (r + 1) * kDim);
    Partitions want(kDim, 4, f.centroids.data(), f.nlist);
    // Adding the same vectors in that order to a store with the same centroids gives the expected
    // numbering, lists and codes.
    want.add(taken.data(), taken.size());
    expect_same_store(p.take_rows(keep.data(), keep.size()), want);

    Partitions first(kDim, 4, f.centroids.data(), f.nlist);
    first.add(f.rows.data(), 120 * kDim);
    // The first of the two adds ended at row 100, so a cut at 120 falls inside the second add.
    // Undoing is by row count and need not match an add's boundary.
    p.undo_adds_after(120);
    expect_same_store(p, first);
    // A refused add appends nothing.
    std::vector<float> bad(f.rows.begin(), f.rows.begin() + 3 * kDim);
    // The NaN sits in the third row, behind two valid ones, so the comparison below also shows
    // that those two were not left in the store.
    bad[2 * kDim + 1] = std::nanf("");
    EXPECT_THROW(p.add(bad.data(), bad.size()), AssertionFailure);
    expect_same_store(p, first);
}

TEST(Partitions, RefusesBadArguments) {
    // Two equal centroids of finite values are valid input, so each refusal below comes from the
    // one argument that is changed.
    const std::vector<float> c(2 * kDim, 1.0f);
    EXPECT_THROW(Partitions(kDim, 6, c.data(), 2), InvalidArgument);
    EXPECT_THROW(Partitions(1, 4, c.data(), 2), InvalidArgument);
    EXPECT_THROW(Partitions(kDim, 4, c.data(), 0), InvalidArgument);
    std::vector<float> inf = c;
    inf[3] = INFINITY;
    EXPECT_THROW(Partitions(kDim, 4, inf.data(), 2), InvalidArgument);
    const Partitions p(kDim, 4, c.data(), 2);
    EXPECT_THROW(p.search(c.data(), kDim, 3, 0), InvalidArgument);
    // An empty store answers with no columns.
    EXPECT_EQ(p.search(c.data(), kDim, 3, 1).k, 0u);
}

// ---------------------------------------------------------------------------
// The file.

TEST(PartitionsFile, ReadAndMappedLoadsAreTheStoreWritten) {
    TempDir dir;
    const Fixture f = make(250, 5, 6, 8);
    const Partitions p = store_of(f, 3);
    const std::string path = dir.path("p.tnpl");
    p.write(path);
    const Bytes bytes = slurp(path);
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "TNPL");
    for (bool map : {false, true}) {
        SCOPED_TRACE(map ? "mapped" : "read");
        Partitions q = Partitions::load(path, map);
        EXPECT_EQ(q.is_mapped(), map);
        expect_same_store(q, p);
        // For five lists the mapped store counts six offsets of 8 bytes and leaves out 4 bytes for
        // each of the 250 rows, which comes to 952 bytes less than the read store.
        EXPECT_EQ(q.byte_size(), map ? p.byte_size() - 250 * 4 + 6 * 8 : p.byte_size());
        expect_same_result(q.search(f.queries.data(), 6 * kDim, 9, 2), p.search(f.queries.data(), 6 * kDim, 9, 2));
        const std::uint32_t rows[] = {7, 3};
        expect_same_store(q.take_rows(rows, 2), p.take_rows(rows, 2));
        // Writing a loaded store must reproduce the file byte for byte, from either kind of load.
        // The copy goes to another name, so the file that may be mapped is not written to.
        q.write(dir.path("again.tnpl"));
        EXPECT_EQ(slurp(dir.path("again.tnpl")), bytes);
        // A mapped store can be searched, copied from and written out, but calls that would change
        // its rows are refused.
        if (map) {
            EXPECT_THROW(q.add(f.rows.data(), kDim), InvalidArgument);
            EXPECT_THROW(q.undo_adds_after(3), InvalidArgument);
        }
    }
    // An empty store too.
    Partitions e(kDim, 2, f.centroids.data(), f.nlist);
    e.write(dir.path("e.tnpl"));
    expect_same_store(Partitions::load(dir.path("e.tnpl")), e);
    expect_same_store(Partitions::load(dir.path("e.tnpl"), true), e);
}

// Each corruption of a valid file, refused by the read load with its message.
TEST(PartitionsFile, ReadLoadRefusesCorruptFiles) {
    TempDir dir;
    const Fixture f = make(30, 3, 0, 9);
    const Partitions p = store_of(f, 4);
    p.write(dir.path("good.tnpl"));
    const Bytes good = slurp(dir.path("good.tnpl"));
    // Layout of this file: centroids at 64, offsets at 64 + 3 * 40 * 4 = 544,
    // rows at 576, positions at 696, codes at 4096.
    const auto u32_at = [&](std::size_t at) {
        // Reads a little-endian value from the untouched file, so an edit can look up original row
        // numbers even after it has changed its own copy.
        return std::uint32_t{good[at]} | std::uint32_t{good[at + 1]} << 8 | std::uint32_t{good[at + 2]} << 16 |
               std::uint32_t{good[at + 3]} << 24;
    };
    const auto set32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    const std::size_t first_list = p.list_size(0);
    // The row-order case swaps the first two entries of list 0, which tests order within one list
    // only if both belong to it.
    ASSERT_GE(first_list, 2u);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
        const char* message;
    };
    // Each edit breaks one rule and leaves the earlier checks satisfied, so the expected message
    // is reached. For example, the last of the four 8-byte offsets is at 544 + 3 * 8 = 568, and
    // flipping its lowest bit turns 30 into 31. Byte 4000 lies in the gap between the end of the
    // positions, 696 + 30 * 4 = 816, and the codes at 4096.
    const std::vector<Case> cases = {
        {"bits", [](Bytes& b) { b[5] = 6; }, "unsupported TNPL bits: 6 (expected 2, 3, 4, or 5)"},
        {"header padding", [](Bytes& b) { b[40] = 1; }, "TNPL header padding is not zero"},
        {"nlist 0", [&](Bytes& b) { set32(b, 12, 0); }, "TNPL nlist 0 (expected 1 to 67108864)"},
        {"trailing", [](Bytes& b) { b.push_back(0); }, "TNPL payload has trailing bytes"},
        {"truncated", [](Bytes& b) { b.pop_back(); }, "TNPL payload truncated"},
        {"centroid", [&](Bytes& b) { set32(b, 64 + 8, 0x7F800000u); }, "TNPL centroids are not all finite"},
        {"offsets", [](Bytes& b) { b[568] ^= 1; }, "TNPL list offsets end at 31, not n 30"},
        {"rows order", [&](Bytes& b) {
             // Swapped with their positions: consistent, but out of order.
             const std::uint32_t r0 = u32_at(576), r1 = u32_at(580);
             set32(b, 576, r1), set32(b, 580, r0);
             // Positions are indexed by row number and give the row's place in the lists. After
             // the swap r0 is in place 1 and r1 in place 0, so the two arrays still agree and the
             // order check is the one that must refuse.
             set32(b, 696 + 4 * r0, 1), set32(b, 696 + 4 * r1, 0);
         }, "TNPL list 0 rows are not ascending"},
        {"positions", [&](Bytes& b) { set32(b, 696 + 4 * u32_at(576), 1); }, "TNPL row"},
        {"row range", [&](Bytes& b) { set32(b, 576, 30); }, "TNPL list 0 holds row 30 of 30"},
        {"code padding", [](Bytes& b) { b[4000] = 1; }, "TNPL code padding is not zero"},
        {"codes", [](Bytes& b) { b[4096] ^= 0x10; }, "TNPL row 0 violates constant composition"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh copy, so edits do not add up.
        Bytes b = good;
        c.edit(b);
        try {
            Partitions::load(dir.put("bad.tnpl", b));
            // Reached when the load did not throw. An exception other than IoError is not caught
            // here and fails the test by itself.
            ADD_FAILURE() << "accepted";
        } catch (const IoError& e) {
            // The message is matched as a substring, which lets the positions case give just the
            // start of a text that goes on to name a row.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(e.kind(), IoKind::InvalidData);
        }
    }
    // The mapped load checks the header, the length, centroids and offsets,
    // and uses the rest unread; a position out of range is refused at use.
    Bytes b = good;
    // Row 0 is given place 1000 in a store of 30 rows. The mapped load accepts this, and take_rows
    // refuses it when it looks the row up.
    set32(b, 696, 1000);
    const Partitions m = Partitions::load(dir.put("bad.tnpl", b), true);
    const std::uint32_t row0 = 0;
    EXPECT_THROW(m.take_rows(&row0, 1), InvalidArgument);
    // Starting again from the valid bytes leaves the bad offset as the one error, so the refusal
    // must come from the offsets check that the mapped load does make.
    b = good;
    b[568] ^= 1;
    EXPECT_THROW(Partitions::load(dir.put("bad.tnpl", b), true), IoError);
}
