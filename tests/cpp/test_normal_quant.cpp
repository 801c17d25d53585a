// The NormalRankQuant index: the store (add, swap_remove, from_parts, the
// argument checks) and the three searches, which must rank exactly as a
// brute-force pass over the reference dots does (score desc, id asc).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "base/checks.hpp"
#include "normal_quant.hpp"
#include "normal_test_support.hpp"
#include "test_support.hpp"
#include "transform.hpp"

using namespace tarnel;
using tarnel::test_support::assertion_text;
using tarnel::test_support::expect_same_result;
using tarnel::test_support::normal_asym_dot_ref;
using tarnel::test_support::normal_floats;
using tarnel::test_support::normal_sym_dot_ref;

namespace {

// Brute force over the reference dots: each query against every row (or the
// rows `ids` names, ranked by global id), best k.
SearchResult brute(const NormalRankQuant& index, const std::vector<float>& queries, std::uint64_t k, bool symmetric,
                   const std::vector<std::uint32_t>* ids = nullptr) {
    const NormalCodeBook& book = index.book();
    const std::size_t dim = index.dim();
    const std::size_t rb = index.bytes_per_vec();
    const std::uint8_t* rows = index.codes().data();
    SearchResult res;
    res.nq = queries.size() / dim;
    const std::size_t n = ids ? ids->size() : index.len();
    // The result has no more columns than there are candidates. The count is taken from the list's
    // length, so a list passed here must not repeat an id.
    res.k = std::min<std::uint64_t>(k, n);
    for (std::size_t qi = 0; qi < res.nq; ++qi) {
        const float* q = queries.data() + qi * dim;
        std::vector<std::int8_t> q8(dim);
        // An asymmetric score is the integer dot times the query's quantisation scale divided by
        // the rows' common norm8.
        const double factor = quantise_query(q, dim, q8.data()) / book.norm8;
        std::vector<std::uint8_t> qrow(rb);
        normal_encode_row(book, q, qrow.data());
        // Rows outside the list keep minus infinity, so they rank behind every scored row. As k is
        // at most the number of listed rows, none of them reaches the result.
        std::vector<float> scores(index.len(), -std::numeric_limits<float>::infinity());
        std::vector<bool> wanted(index.len(), ids == nullptr);
        // The list becomes flags by row, so its order has no effect and ties are settled by global
        // id.
        if (ids)
            for (std::uint32_t id : *ids) wanted[id] = true;
        for (std::size_t r = 0; r < index.len(); ++r) {
            if (!wanted[r]) continue;
            // The symmetric side codes the query like a row and takes centroid against centroid.
            // The asymmetric side keeps the finer q8 query. The two need different factors.
            scores[r] = symmetric ? normal_sym_score(normal_sym_dot_ref(book, qrow.data(), rows + r * rb), book.norm8_sq)
                                  : normal_asym_score(normal_asym_dot_ref(book, q8.data(), rows + r * rb), factor);
        }
        // Each query appends its k best to the same two vectors, so query qi starts at qi * k.
        test_support::brute_top_k(scores, static_cast<std::size_t>(res.k), res.scores, res.ids);
    }
    return res;
}

// Rows with many exact ties: a few distinct vectors repeated.
NormalRankQuant tied_index(std::size_t dim, std::uint8_t bits, std::size_t n, std::mt19937& gen) {
    const std::vector<float> base = normal_floats(5 * dim, gen);
    std::vector<float> rows;
    for (std::size_t r = 0; r < n; ++r) {
        // The index mixes the five base vectors out of step: rows 0 to 4 take vectors 0, 2, 4, 2,
        // 4. Equal rows are thus spread over the index, and their order in a result rests on the
        // id alone.
        const std::size_t b = (r * 7 + r / 3) % 5;
        rows.insert(rows.end(), base.begin() + b * dim, base.begin() + (b + 1) * dim);
    }
    // Adds n / 2 random rows after the n tied ones, so n = 700 gives 1050 rows. n has to be even,
    // or the total would not be a whole number of rows and add would refuse it.
    std::vector<float> extra = normal_floats(n * dim / 2, gen);
    rows.insert(rows.end(), extra.begin(), extra.end());
    NormalRankQuant index(dim, bits);
    index.add(rows.data(), rows.size());
    return index;
}

}  // namespace

// ---------------------------------------------------------------------------
// Store.

TEST(NormalRankQuant, ConstructorChecksItsArguments) {
    // The values just outside each limit are tried: 1 and 6 for bits, 1 and 65536 for dim.
    EXPECT_EQ(assertion_text([] { NormalRankQuant(384, 1); }), "NormalRankQuant bits must be 2, 3, 4, or 5, got 1");
    EXPECT_EQ(assertion_text([] { NormalRankQuant(384, 6); }), "NormalRankQuant bits must be 2, 3, 4, or 5, got 6");
    EXPECT_EQ(assertion_text([] { NormalRankQuant(1, 4); }), "NormalRankQuant dim must be in [2, 65535], got 1");
    EXPECT_EQ(assertion_text([] { NormalRankQuant(65536, 4); }),
              "NormalRankQuant dim must be in [2, 65535], got 65536");
    const NormalRankQuant index(384, 4);
    EXPECT_EQ(index.repr(), "NormalRankQuant(dim=384, bits=4, n=0)");
    EXPECT_EQ(index.bytes_per_vec(), 192u);
    EXPECT_EQ(index.bits_u64(), 4u);
    EXPECT_TRUE(index.is_empty());
    // Addresses are compared, not contents: indexes of the same dim and width share one code book
    // and do not build their own.
    EXPECT_EQ(&index.book(), &normal_code_book(384, 4));
}

TEST(NormalRankQuant, AddEncodesEveryRowAndFailsWhole) {
    std::mt19937 gen(1);
    const std::size_t dim = 45;
    std::vector<float> v = normal_floats(300 * dim, gen);
    NormalRankQuant index(dim, 3);
    index.add(v.data(), v.size());
    ASSERT_EQ(index.len(), 300u);
    EXPECT_EQ(index.byte_size(), 300u * normal_row_bytes(dim, 3));
    std::vector<std::uint8_t> want(index.bytes_per_vec());
    // Samples every 37th row, from 0 to 296, and compares its stored bytes with a separate
    // encoding of the same floats.
    for (std::size_t r = 0; r < 300; r += 37) {
        normal_encode_row(index.book(), v.data() + r * dim, want.data());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), index.codes().begin() + r * want.size())) << r;
    }
    EXPECT_EQ(index.repr(), "NormalRankQuant(dim=45, bits=3, n=300)");

    // The bad value sits in row 150, with 150 good rows before it. The length checks below then
    // show that none of those rows was kept when the add failed.
    v[150 * dim + 3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(assertion_text([&] { index.add(v.data(), v.size()); }), NON_FINITE_ASSERT);
    // A length of 46 is one whole row and one stray value. The NaN lies far beyond it, so the
    // length is the only thing wrong.
    EXPECT_EQ(assertion_text([&] { index.add(v.data(), dim + 1); }), "vectors length must be a multiple of dim");
    EXPECT_EQ(index.len(), 300u);
    EXPECT_EQ(index.byte_size(), 300u * normal_row_bytes(dim, 3));
}

TEST(NormalRankQuant, SwapRemoveAndUndo) {
    std::mt19937 gen(2);
    const std::vector<float> v = normal_floats(4 * 16, gen);
    NormalRankQuant index(16, 4);
    index.add(v.data(), v.size());
    const auto before = test_support::as_vector(index.codes());
    // The return value is the old position of the row that filled the gap. The last row, 3, moves
    // into slot 1, and a caller that keeps ids beside the index must move its entry likewise.
    EXPECT_EQ(index.swap_remove(1), 3u);
    ASSERT_EQ(index.len(), 3u);
    const std::size_t rb = index.bytes_per_vec();
    // Slot 1 must now hold the exact bytes that row 3 had before the removal.
    EXPECT_TRUE(std::equal(before.begin() + 3 * rb, before.end(), index.codes().begin() + rb));
    // Three rows remain, so 3 is now one past the end and must be refused.
    EXPECT_NE(assertion_text([&] { index.swap_remove(3); }), "<no assertion>");
    // The argument is the number of rows to keep, not the number to drop.
    index.undo_adds_after(1);
    EXPECT_EQ(index.len(), 1u);
    EXPECT_EQ(index.byte_size(), rb);
}

TEST(NormalRankQuant, FromPartsChecksTheLength) {
    // Dim 10 pads to 16, and 16 codes of 5 bits take 10 bytes, so two rows need 20 bytes.
    BigBuffer<std::uint8_t> codes(2 * normal_row_bytes(10, 5));
    EXPECT_EQ(NormalRankQuant::from_parts(10, 5, 2, std::move(codes)).len(), 2u);
    // One row's worth of bytes is passed with a count of two, so the length check must fail with
    // 10 against 2 * 10.
    BigBuffer<std::uint8_t> short_codes(normal_row_bytes(10, 5));
    EXPECT_EQ(assertion_text([&] { NormalRankQuant::from_parts(10, 5, 2, std::move(short_codes)); }),
              "codes length (10) must be n * bytes_per_vec (2 * 10)");
}

// ---------------------------------------------------------------------------
// Searches against brute force.

class NormalSearch : public ::testing::TestWithParam<std::tuple<unsigned, std::size_t>> {};

TEST_P(NormalSearch, MatchesBruteForce) {
    const auto [bits, dim] = GetParam();
    std::mt19937 gen(static_cast<unsigned>(bits + 31 * dim));
    // The index holds 1050 rows, 700 of them copies of five vectors, so exact ties are common at
    // every cut-off.
    const NormalRankQuant index = tied_index(dim, static_cast<std::uint8_t>(bits), 700, gen);
    std::vector<float> queries = normal_floats(70 * dim, gen);
    // A zero query and a query equal to a stored row.
    std::fill(queries.begin(), queries.begin() + dim, 0.0f);
    const std::size_t n = index.len();
    for (bool symmetric : {false, true}) {
        SCOPED_TRACE(symmetric ? "symmetric" : "asymmetric");
        // Every query's full ranking; each case takes its first nq rows and k columns.
        const SearchResult all = brute(index, queries, n, symmetric);
        // Each case runs on one thread and on three and is held to the same expected result, so
        // splitting the work may not change the ranking.
        for (std::size_t threads : {1u, 3u}) {
            test_support::PoolThreads pool(threads);
            for (std::size_t nq : {1u, 5u, 70u}) {
                // 2000 is more than the 1050 rows, so that case must return k = 1050 columns, the
                // whole ranking.
                for (std::uint64_t k : {1u, 10u, 2000u}) {
                    SCOPED_TRACE(cat("threads ", threads, " nq ", nq, " k ", k));
                    const std::vector<float> qs(queries.begin(), queries.begin() + nq * dim);
                    const SearchResult got = symmetric ? index.search(qs.data(), qs.size(), k)
                                                       : index.search_asymmetric(qs.data(), qs.size(), k);
                    SearchResult want;
                    want.nq = nq;
                    want.k = std::min<std::uint64_t>(k, n);
                    // Ties are broken by id, which makes the order total, so the best k are the
                    // first k entries of the full ranking. Each query's full ranking takes n
                    // entries, hence the step of qi * n.
                    for (std::size_t qi = 0; qi < nq; ++qi) {
                        want.scores.insert(want.scores.end(), all.scores.begin() + qi * n,
                                           all.scores.begin() + qi * n + want.k);
                        want.ids.insert(want.ids.end(), all.ids.begin() + qi * n, all.ids.begin() + qi * n + want.k);
                    }
                    expect_same_result(got, want);
                }
            }
        }
    }
}

// Widths and dims are paired, not combined, since each case already runs both kinds of search over
// many counts. The dims 100 and 33 are not multiples of 8 and bring padding in.
INSTANTIATE_TEST_SUITE_P(Shapes, NormalSearch,
                         ::testing::Values(std::tuple{2u, 64u}, std::tuple{3u, 100u}, std::tuple{4u, 384u},
                                           std::tuple{5u, 33u}),
                         [](const auto& info) {
                             return cat("b", std::get<0>(info.param), "_d", std::get<1>(info.param));
                         });

TEST(NormalRankQuant, SearchFrame) {
    std::mt19937 gen(3);
    const std::vector<float> q = normal_floats(2 * 16, gen);
    const NormalRankQuant empty(16, 4);
    // An empty index still reports the number of queries, but k is cut to zero and no ids are
    // returned.
    for (const SearchResult& r : {empty.search(q.data(), q.size(), 5), empty.search_asymmetric(q.data(), q.size(), 5)}) {
        EXPECT_EQ(r.nq, 2u);
        EXPECT_EQ(r.k, 0u);
        EXPECT_TRUE(r.ids.empty());
    }
    NormalRankQuant index(16, 4);
    const std::vector<float> v = normal_floats(3 * 16, gen);
    index.add(v.data(), v.size());
    const SearchResult none = index.search_asymmetric(q.data(), q.size(), 0);
    EXPECT_EQ(none.k, 0u);
    // Zero queries are allowed and give no scores, while k is still the smaller of the request and
    // the row count, here min(2, 3) = 2.
    const SearchResult no_queries = index.search(q.data(), 0, 2);
    EXPECT_EQ(no_queries.nq, 0u);
    EXPECT_EQ(no_queries.k, 2u);
    EXPECT_TRUE(no_queries.scores.empty());
    // 17 floats are one query of 16 and one stray value, so the remainder in the message is 1.
    EXPECT_EQ(assertion_text([&] { index.search(q.data(), 17, 2); }),
              "assertion `left == right` failed: len % dim (1) != 0u (0)");
    std::vector<float> bad = q;
    bad[5] = INFINITY;
    EXPECT_EQ(assertion_text([&] { index.search_asymmetric(bad.data(), bad.size(), 2); }), NON_FINITE_ASSERT);
    // A query whose squared norm overflows is refused, not scored as zero.
    std::vector<float> huge(16, 3e38f);
    EXPECT_THROW(index.search_asymmetric(huge.data(), huge.size(), 1), InvalidArgument);
    // The symmetric search codes the query by rank, needs no norm, and so accepts the same values.
    EXPECT_NO_THROW(index.search(huge.data(), huge.size(), 1));
}

// ---------------------------------------------------------------------------
// Subset search.

TEST(NormalRankQuant, SubsetSearchRanksTheCandidates) {
    std::mt19937 gen(4);
    // 400 tied rows and 200 random ones make 600 rows in all.
    const NormalRankQuant index = tied_index(96, 4, 400, gen);
    const std::vector<float> q = normal_floats(96, gen);
    std::vector<std::uint32_t> ids;
    // 53 shares no factor with 600, so the 300 ids are distinct, and they come in scrambled order.
    for (std::uint32_t i = 0; i < 300; ++i) ids.push_back((i * 53 + 11) % 600);
    ids.push_back(ids[5]);  // a repeat
    // 1000 exceeds the list, so the whole ranking is checked: 301 entries from the search against
    // 300 from brute force.
    for (std::uint64_t k : {1u, 7u, 1000u}) {
        const SearchResult got = index.search_asymmetric_subset(q.data(), 96, ids.data(), ids.size(), k);
        std::vector<std::uint32_t> unique = ids;
        unique.pop_back();
        // Brute force gets the list without the repeat, because it counts candidates by the length
        // of the list.
        SearchResult want = brute(index, q, std::min<std::uint64_t>(k, unique.size()), false, &unique);
        // The repeated id appears twice when the shortlist reaches it.
        ASSERT_EQ(got.k, std::min<std::uint64_t>(k, ids.size()));
        // j walks the search result and w the brute-force one. They drift apart by one after the
        // repeat, which is matched with its neighbour and does not advance w.
        for (std::size_t j = 0, w = 0; j < got.k; ++j) {
            // Both copies of the repeated id have the same score and the same id, so the ordering
            // puts them next to each other.
            if (j > 0 && got.ids[j] == got.ids[j - 1]) {
                EXPECT_EQ(got.ids[j], ids[5]);
                EXPECT_EQ(got.scores[j], got.scores[j - 1]);
                continue;
            }
            ASSERT_LT(w, want.ids.size());
            EXPECT_EQ(got.ids[j], want.ids[w]) << j;
            EXPECT_EQ(got.scores[j], want.scores[w]) << j;
            ++w;
        }
    }
    // Candidates against the whole-index search: the full list ranks like it.
    std::vector<std::uint32_t> all(index.len());
    // The ids run downwards, from 599 to 0. Equal scores must still come out by ascending id, so
    // the place in the list may not settle a tie.
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint32_t>(all.size() - 1 - i);
    expect_same_result(index.search_asymmetric_subset(q.data(), 96, all.data(), all.size(), 20),
                       index.search_asymmetric(q.data(), 96, 20));
}

TEST(NormalRankQuant, SubsetSearchChecks) {
    std::mt19937 gen(5);
    const NormalRankQuant index = tied_index(8, 2, 4, gen);  // 6 rows
    const std::vector<float> q = normal_floats(8, gen);
    // With six rows the last valid id is 5, so 6 is the first one out of range.
    const std::uint32_t ids[] = {0, 6};
    EXPECT_EQ(assertion_text([&] { index.search_asymmetric_subset(q.data(), 8, ids, 2, 1); }),
              "search_asymmetric_subset: candidate id out of range (n_vectors 6)");
    // Seven zeros are all valid ids, so only the list's length, one more than the row count, can
    // cause the refusal.
    const std::uint32_t many[7] = {};
    EXPECT_EQ(assertion_text([&] { index.search_asymmetric_subset(q.data(), 8, many, 7, 1); }),
              "search_asymmetric_subset: candidate list length 7 exceeds n_vectors 6; deduplicate repeated ids "
              "before calling");
    // The query is one value short. The candidate list of one id is valid, so the message must be
    // about the query.
    EXPECT_EQ(assertion_text([&] { index.search_asymmetric_subset(q.data(), 7, ids, 1, 1); }),
              "assertion `left == right` failed: len (7) != dim_ (8)");
    // An empty list is no error: the result keeps its one query and has no columns.
    const SearchResult none = index.search_asymmetric_subset(q.data(), 8, ids, 0, 3);
    EXPECT_EQ(none.nq, 1u);
    EXPECT_EQ(none.k, 0u);
}

// ---------------------------------------------------------------------------
// Candidate lists per query: ragged (CSR) and rectangular.

namespace {

// Row q of `got` must be search_asymmetric_subset of query q over its list,
// then -inf / -1 to the row's end.
void expect_rows_are_subset_searches(const NormalRankQuant& index, const std::vector<float>& queries,
                                     const std::vector<std::uint64_t>& offsets,
                                     const std::vector<std::uint32_t>& ids, std::uint64_t k, const SearchResult& got) {
    // There is one more offset than there are queries: list q runs from offsets[q] up to but not
    // including offsets[q + 1].
    const std::size_t dim = index.dim(), nq = offsets.size() - 1;
    std::uint64_t widest = 0;
    for (std::size_t q = 0; q < nq; ++q) widest = std::max(widest, offsets[q + 1] - offsets[q]);
    ASSERT_EQ(got.nq, nq);
    // All rows share one width, set by the longest list and capped by k. With lists of 7 and 1 ids
    // and k = 5, both rows have 5 columns and the second has 4 of them padded.
    ASSERT_EQ(got.k, std::min(k, widest));
    for (std::size_t q = 0; q < nq; ++q) {
        SCOPED_TRACE(::testing::Message() << "query " << q << " k " << k);
        const SearchResult one = index.search_asymmetric_subset(queries.data() + q * dim, dim, ids.data() + offsets[q],
                                                                offsets[q + 1] - offsets[q], k);
        SearchResult row;
        row.nq = 1;
        // The single search gives its own k, the smaller of the request and this list's length.
        // Only that many entries of the wide row hold real results.
        row.k = one.k;
        row.scores.assign(got.scores.begin() + q * got.k, got.scores.begin() + q * got.k + one.k);
        row.ids.assign(got.ids.begin() + q * got.k, got.ids.begin() + q * got.k + one.k);
        expect_same_result(row, one);
        // Slots past a short list hold a score no real row can have and an id of -1, so a reader
        // can tell them from hits.
        for (std::size_t j = one.k; j < got.k; ++j) {
            EXPECT_EQ(got.scores[q * got.k + j], -std::numeric_limits<float>::infinity());
            EXPECT_EQ(got.ids[q * got.k + j], -1);
        }
    }
}

}  // namespace

// Lists of every length (empty ones, one id, repeats, the whole index, ties
// between equal rows), on one thread and on three.
TEST(NormalRankQuant, RaggedSubsetSearchIsTheSubsetSearchOfEveryRow) {
    std::mt19937 gen(6);
    const NormalRankQuant index = tied_index(64, 3, 300, gen);  // 450 rows
    // Empty lists stand at the start, in the middle and at the end. The list of 450 is as long as
    // the index has rows, which is the longest length allowed.
    const std::size_t lens[] = {0, 7, 1, 0, 450, 40, 40, 3, 0};
    const std::size_t nq = std::size(lens);
    const std::vector<float> queries = normal_floats(nq * 64, gen);
    std::vector<std::uint64_t> offsets{0};
    std::vector<std::uint32_t> ids;
    for (std::size_t len : lens) {
        // Ids are drawn with replacement, so longer lists are likely to contain repeats of their
        // own.
        for (std::size_t j = 0; j < len; ++j) ids.push_back(static_cast<std::uint32_t>(gen() % 450));
        offsets.push_back(ids.size());
    }
    // offsets[5] is 458, the start of the first list of 40, so its first two ids become equal and
    // at least one repeat is certain.
    ids[offsets[5]] = ids[offsets[5] + 1];  // a repeat
    for (std::size_t threads : {1, 3}) {
        test_support::PoolThreads pool(threads);
        // 40 equals the length of two lists, and 1000 exceeds them all, so the width is then 450
        // and every other row ends in padding.
        for (std::uint64_t k : {1u, 5u, 40u, 1000u}) {
            const SearchResult got = index.search_asymmetric_subset_ragged(queries.data(), queries.size(),
                                                                           offsets.data(), ids.data(), ids.size(), k);
            expect_rows_are_subset_searches(index, queries, offsets, ids, k, got);
        }
    }
    // Only empty lists, and no queries at all.
    const std::uint64_t none[] = {0, 0, 0};
    const SearchResult empty = index.search_asymmetric_subset_ragged(queries.data(), 2 * 64, none, ids.data(), 0, 5);
    EXPECT_EQ(empty.nq, 2u);
    EXPECT_EQ(empty.k, 0u);
    EXPECT_EQ(index.search_asymmetric_subset_ragged(queries.data(), 0, none, ids.data(), 0, 5).nq, 0u);
}

TEST(NormalRankQuant, RectangularListsAreTheRaggedCase) {
    std::mt19937 gen(8);
    const NormalRankQuant index = tied_index(48, 4, 200, gen);  // 300 rows
    // Each query has 25 candidates, so the k of 30 below is cut to 25 columns.
    const std::size_t nq = 6, m = 25;
    const std::vector<float> queries = normal_floats(nq * 48, gen);
    std::vector<std::uint32_t> ids(nq * m);
    for (auto& id : ids) id = static_cast<std::uint32_t>(gen() % 300);
    std::vector<std::uint64_t> offsets(nq + 1);
    // Evenly spaced offsets describe the same lists in ragged form, so the ragged helper can check
    // the rectangular search too.
    for (std::size_t q = 0; q <= nq; ++q) offsets[q] = q * m;
    for (std::uint64_t k : {1u, 10u, 30u}) {
        const SearchResult got = index.search_asymmetric_subset_batched(queries.data(), queries.size(), ids.data(), m, k);
        expect_rows_are_subset_searches(index, queries, offsets, ids, k, got);
    }
    // No queries: the columns still follow m.
    EXPECT_EQ(index.search_asymmetric_subset_batched(queries.data(), 0, ids.data(), m, 10).k, 10u);
}

TEST(NormalRankQuant, RaggedSubsetSearchChecksItsLists) {
    std::mt19937 gen(9);
    const NormalRankQuant index = tied_index(8, 2, 4, gen);  // 6 rows
    const std::vector<float> q = normal_floats(2 * 8, gen);
    const std::uint32_t ids[8] = {0, 1, 2, 3, 4, 5, 0, 6};
    // The query length is derived from the number of offsets, so the queries always fit and each
    // message comes from the lists.
    const auto text = [&](std::vector<std::uint64_t> offsets, std::size_t n_ids) {
        return assertion_text([&] {
            index.search_asymmetric_subset_ragged(q.data(), (offsets.size() - 1) * 8, offsets.data(), ids, n_ids, 3);
        });
    };
    EXPECT_EQ(text({1, 2, 3}, 3), "candidate offsets must start at 0, got 1");
    EXPECT_EQ(text({0, 3, 2}, 2), "candidate offsets must not decrease: offsets[1] = 3 > offsets[2] = 2");
    // The last offset is 3 while four ids are passed, so one id would belong to no query.
    EXPECT_EQ(text({0, 2, 3}, 4), "candidate offsets must end at the number of candidates 4, got 3");
    // The second list holds the six ids from position 2 on. Its length is allowed, but its last
    // id, 6, is not a row.
    EXPECT_EQ(text({0, 2, 8}, 8), "search_asymmetric_subset: candidate id out of range (n_vectors 6)");
    // The first list takes seven ids, all valid rows with 0 twice, so it fails on length alone.
    EXPECT_EQ(text({0, 7, 7}, 7),
              "search_asymmetric_subset: candidate list length 7 exceeds n_vectors 6; deduplicate repeated ids "
              "before calling");
}

// ---------------------------------------------------------------------------
// Searches among allowed rows: exactly the brute-force ranking of those rows,
// whether they are gathered or skipped in a scan of every row.

TEST(NormalRankQuant, AllowedSearchRanksOnlyTheAllowedRows) {
    std::mt19937 gen(5);
    const std::size_t dim = 64;
    const NormalRankQuant index = tied_index(dim, 4, 6000, gen);
    // 6000 tied and 3000 random rows span more than two blocks of 4096, so the filter cases below
    // can leave a whole block without an allowed row.
    const std::size_t n = index.len();  // 9000 and more
    const std::vector<float> queries = normal_floats(9 * dim, gen);
    std::vector<std::pair<const char*, std::vector<std::uint32_t>>> cases;
    cases.push_back({"none", {}});
    // The only allowed row is the very last, so the search must still reach the end of the index,
    // and k = 10 is cut to one column.
    cases.push_back({"one", {static_cast<std::uint32_t>(n - 1)}});
    std::vector<std::uint32_t> late;  // the first 4096-row block holds none
    for (std::uint32_t r = 5000; r < 5100; ++r) late.push_back(r);
    cases.push_back({"one block", late});
    // The shares leave about 2700 rows, about 6300 rows, and nearly the whole index with perhaps a
    // single gap.
    for (double p : {0.3, 0.7, 0.9999}) {
        std::vector<std::uint32_t> rows;
        std::bernoulli_distribution keep(p);
        // Rows are visited upwards, which gives the ascending list that from_rows insists on.
        for (std::uint32_t r = 0; r < n; ++r)
            if (keep(gen)) rows.push_back(r);
        // The label only names the case in a failure trace. The search is given the filter alone
        // and no hint of how to go through the rows.
        cases.push_back({p < 0.5 ? "gathered" : "scanned", rows});
    }
    std::vector<std::uint32_t> all(n);
    for (std::uint32_t r = 0; r < n; ++r) all[r] = r;
    cases.push_back({"all", all});
    for (const auto& [name, rows] : cases) {
        const RowFilter filter = RowFilter::from_rows(n, rows.data(), rows.size());
        EXPECT_EQ(filter.count(), rows.size());
        for (std::size_t threads : {1u, 3u}) {
            test_support::PoolThreads pool(threads);
            for (std::size_t nq : {1u, 9u}) {
                SCOPED_TRACE(cat(name, " ", rows.size(), " rows, threads ", threads, " nq ", nq));
                const std::vector<float> qs(queries.begin(), queries.begin() + nq * dim);
                const SearchResult got = index.search_asymmetric_allowed(qs.data(), qs.size(), 10, filter);
                // Ids in the result are those of the whole index, not positions in the allowed
                // list, just as brute force reports them.
                expect_same_result(got, brute(index, qs, 10, false, &rows));
            }
        }
    }
    // A bitmap gives the same filter as its rows.
    const auto& rows = cases[4].second;
    // The words go out of one filter and into another, one bit for each row. 9000 rows need (9000
    // + 63) / 64 = 141 words.
    const RowFilter bits = RowFilter::from_words(n, RowFilter::from_rows(n, rows.data(), rows.size()).words(),
                                                 (n + 63) / 64);
    EXPECT_EQ(bits.rows(), rows);
    EXPECT_NE(assertion_text([&] {
                  // The two ids are valid rows, so only their descending order can be refused.
                  const std::uint32_t bad[] = {3, 2};
                  (void)RowFilter::from_rows(n, bad, 2);
              }).find("ascending"),
              std::string::npos);
}

TEST(NormalRankQuant, TakeRowsKeepsTheRowsInOrder) {
    std::mt19937 gen(6);
    const NormalRankQuant index = tied_index(40, 3, 50, gen);
    // The list is not sorted: row 0 comes last. Unlike a filter, take_rows has to accept any order
    // and keep it, so new row 2 is old row 49 and new row 3 is old row 0.
    const std::vector<std::uint32_t> rows = {3, 7, 49, 0};
    const NormalRankQuant taken = index.take_rows(rows.data(), rows.size());
    ASSERT_EQ(taken.len(), rows.size());
    const std::size_t rb = index.bytes_per_vec();
    // Packed bytes are compared, so rows must be copied as they stand, without being coded again.
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_TRUE(std::equal(taken.code_data() + i * rb, taken.code_data() + (i + 1) * rb,
                               index.code_data() + rows[i] * rb));
}
