// The RankQuant store and its searches: encoded bytes, the store's checks,
// stored-row norms, worked score examples, the search frames, the subset
// rerank, and whole-index results that match a one-query-at-a-time scan for
// every pool size.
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
#include "base/checks.hpp"
#include "quant.hpp"
#include "kernels/quant_asym.hpp"
#include "kernels/quant_sym.hpp"
#include "scan.hpp"
#include "transform.hpp"

using namespace tarnel;
using tarnel::test_support::as_vector;
using tarnel::test_support::assertion_text;
using tarnel::test_support::expect_same_result;
using tarnel::test_support::PoolThreads;

namespace {

// The eight values are distinct, so their ranks are a full permutation of 0 to 7 and no test that
// uses this vector depends on how ties inside a vector are broken.
const std::vector<float> kExample = {0.5f, -1.0f, 2.0f, 0.0f, 3.0f, 1.0f, -2.0f, 0.25f};

std::vector<float> negated(std::vector<float> v) {
    for (float& x : v) x = -x;
    return v;
}

// Gaussian values rounded to quarters, so vectors carry ties of their own.
std::vector<float> gaussian(std::size_t count, std::mt19937& gen) {
    // Multiplying by 8 before rounding and dividing by 4 afterwards gives a standard deviation of
    // about 2 in steps of 0.25. A draw of 0.3 becomes 2.4, rounds to 2 and ends as 0.5.
    std::normal_distribution<float> normal;
    std::vector<float> v(count);
    for (float& x : v) x = std::round(normal(gen) * 8.0f) / 4.0f;
    return v;
}

// n rows where about one in four repeats an earlier row, so equal scores
// (broken by id) occur throughout, also across chunk boundaries.
std::vector<float> corpus(std::size_t dim, std::size_t n, std::mt19937& gen) {
    std::vector<float> rows;
    // Repeated rows are copied out of this same vector, and a reallocation would invalidate the
    // source iterators, so room for all n * dim floats is taken before the loop.
    rows.reserve(n * dim);
    for (std::size_t r = 0; r < n; ++r) {
        // The first four rows are always fresh, so a corpus of four rows or fewer has no
        // deliberate repeats. The test on r comes first and short-circuits, so those rows draw
        // nothing extra from the generator. The source may itself be a repeat, which lets one
        // vector appear three or more times.
        if (r >= 4 && gen() % 4 == 0) {
            const std::size_t src = gen() % r;
            rows.insert(rows.end(), rows.begin() + src * dim, rows.begin() + (src + 1) * dim);
        } else {
            const auto v = gaussian(dim, gen);
            rows.insert(rows.end(), v.begin(), v.end());
        }
    }
    return rows;
}

// The store's bytes built from the public building blocks, row by row.
std::vector<std::uint8_t> encode(const std::vector<float>& rows, std::size_t dim, std::uint8_t bits) {
    // The row count is not passed in but follows from rows.size() / dim. Each row goes through
    // ranks, then buckets, then packed bytes, and rows are joined without padding, so row r starts
    // at byte r * dim * bits / 8.
    std::vector<std::uint8_t> out;
    for (std::size_t r = 0; r * dim < rows.size(); ++r) {
        const auto ranks = rank_transform(rows.data() + r * dim, dim);
        const auto buckets = bucket_ranks(ranks.data(), dim, bits);
        const auto packed = pack_buckets(buckets.data(), dim, bits);
        out.insert(out.end(), packed.begin(), packed.end());
    }
    return out;
}

// Builds an index from one batch, so row r of the input gets id r. The length given to add is a
// number of floats, not of rows.
RankQuant index_of(std::size_t dim, std::uint8_t bits, const std::vector<float>& rows) {
    RankQuant index(dim, bits);
    index.add(rows.data(), rows.size());
    return index;
}

// ---------------------------------------------------------------------------
// References: one query at a time, every row pushed in id order.

std::vector<float> unit(const float* q, std::size_t dim) {
    // The sum is kept in float and in coordinate order. A different precision or order could
    // change the last bits of the norm, and with them the reference scores the index is compared
    // against.
    float sq = -0.0f;
    for (std::size_t i = 0; i < dim; ++i) sq += q[i] * q[i];
    const float norm = std::sqrt(sq);
    std::vector<float> qn(dim, 0.0f);
    // A query with a norm of at most 1e-12 stays all zeros instead of being divided by almost
    // nothing. Elsewhere the reciprocal is multiplied in, which can round differently from a plain
    // division by the norm.
    if (norm > 1e-12f)
        for (std::size_t i = 0; i < dim; ++i) qn[i] = q[i] * (1.0f / norm);
    return qn;
}

// Runs the asymmetric scan for one query at a time over all rows, with no splitting of rows or
// queries. Since k is clamped to the row count first, every query owns exactly res.k slots,
// starting at q * res.k in both result arrays.
SearchResult reference_asymmetric(const RankQuant& index, const std::vector<float>& queries, std::uint64_t k) {
    const std::size_t dim = index.dim();
    SearchResult res;
    res.nq = queries.size() / dim;
    res.k = std::min<std::uint64_t>(k, index.len());
    res.scores.assign(res.nq * res.k, 0.0f);
    res.ids.assign(res.nq * res.k, -1);
    // The plan depends on the index's shape alone and is shared by all queries. Its scale is the
    // reciprocal of the stored-row norm, so with unit queries the scores are cosines; for dim 8 at
    // one bit it is 1 / sqrt(2).
    const AsymPlan plan =
        make_asym_plan(dim, index.bits(), 1.0f / rankquant_doc_norm(dim, index.bits()), cpu_features());
    std::vector<TopK::Entry> scratch;
    Scratch kernel_scratch;
    for (std::size_t q = 0; q < res.nq; ++q) {
        const std::vector<float> qn = unit(queries.data() + q * dim, dim);
        AsymQuery prepared;
        prepare_asym_query(plan, qn.data(), prepared);
        // The collector takes the offset of this prepared query, so it has to be built after
        // prepare_asym_query and anew for each query.
        TopK top(res.k, nullptr, 0, prepared.offset);
        asym_scan(plan, index.codes().data(), index.len(), prepared, top, kernel_scratch);
        top.write_row(scratch, res.scores.data() + q * res.k, res.ids.data() + q * res.k, res.k);
    }
    return res;
}

// The symmetric counterpart encodes the query just as a stored row is encoded, then scores code
// against code. It is meant for shapes with constant composition, because the norm below assumes
// that all buckets are equally full.
SearchResult reference_symmetric(const RankQuant& index, const std::vector<float>& queries, std::uint64_t k) {
    const std::size_t dim = index.dim();
    const std::uint8_t bits = index.bits();
    SearchResult res;
    res.nq = queries.size() / dim;
    res.k = std::min<std::uint64_t>(k, index.len());
    res.scores.assign(res.nq * res.k, 0.0f);
    res.ids.assign(res.nq * res.k, -1);
    // With equally full buckets the centred codes have a squared norm of dim * (4^bits - 1) / 12.
    // For dim 8 at 2 bits that is 8 * 15 / 12 = 10. The root is rounded to float before it is
    // squared again, and that rounding shows in the scores: at one bit a row scores slightly above
    // 1 against itself.
    const float norm = static_cast<float>(std::sqrt(dim * (std::ldexp(1.0, 2 * bits) - 1.0) / 12.0));
    const SymPlan plan{dim, bits, 1.0f / (norm * norm), cpu_features()};
    std::vector<TopK::Entry> scratch;
    for (std::size_t q = 0; q < res.nq; ++q) {
        const auto ranks = rank_transform(queries.data() + q * dim, dim);
        const auto qb = bucket_ranks(ranks.data(), dim, bits);
        SymQuery prepared;
        prepare_sym_query(plan, qb.data(), prepared);
        TopK top(res.k);
        // Each row is scored alone by the reference scorer and pushed under its own id, so this
        // loop shares no batching with the searches it checks.
        for (std::size_t j = 0; j < index.len(); ++j)
            top.push(sym_score_reference(plan, index.codes().data() + j * index.bytes_per_vec(), prepared), j);
        top.write_row(scratch, res.scores.data() + q * res.k, res.ids.data() + q * res.k, res.k);
    }
    return res;
}


}  // namespace

// ---------------------------------------------------------------------------
// The store.

struct EncodeCase {
    std::size_t dim;
    std::uint8_t bits;
    std::vector<float> vector;
    std::vector<std::uint8_t> bytes;
};

std::vector<EncodeCase> encode_cases() {
    // dim 16 at 4 bits: the bucket is the rank, first coordinate in the high nibble.
    std::vector<float> sixteen(16);
    // A permutation of 0 to 15. Mapping each rank to rank * 0.5 - 3 gives increasing values from
    // -3.0 to 4.5, so ranking the vector recovers this array exactly.
    const int ranks16[16] = {3, 15, 0, 7, 12, 1, 9, 4, 14, 2, 11, 6, 10, 13, 5, 8};
    std::vector<std::uint8_t> packed16;
    for (int i = 0; i < 16; ++i) sixteen[i] = static_cast<float>(ranks16[i]) * 0.5f - 3.0f;
    // Two neighbouring coordinates share a byte, with the earlier one on top: the first pair, 3
    // and 15, packs to 0x3F.
    for (int i = 0; i < 16; i += 2) packed16.push_back(static_cast<std::uint8_t>(ranks16[i] << 4 | ranks16[i + 1]));
    return {
        {8, 1, kExample, {0xAC}},        // ranks 4 1 6 2 7 5 0 3 -> buckets 1 0 1 0 1 1 0 0
        {8, 2, kExample, {0x8D, 0xE1}},  // buckets 2 0 3 1 3 2 0 1
        {16, 4, sixteen, packed16},
        {8, 8, kExample, {128, 32, 192, 64, 224, 160, 0, 96}},  // rank * 256 / 8
    };
}

// The expected bytes are written out by hand rather than taken from encode(), so a mistake shared
// by the store and the building blocks would still show here.
TEST(RankQuantStore, EncodesWorkedExamples) {
    for (const EncodeCase& c : encode_cases()) {
        SCOPED_TRACE(testing::Message() << "dim " << c.dim << " bits " << unsigned{c.bits});
        const RankQuant index = index_of(c.dim, c.bits, c.vector);
        EXPECT_EQ(as_vector(index.codes()), c.bytes);
        EXPECT_EQ(index.bytes_per_vec(), c.bytes.size());
        EXPECT_EQ(index.len(), 1u);
    }
}

// A batch lands row by row in insertion order, whatever the pool does, and
// after rows already stored.
TEST(RankQuantStore, BatchAddMatchesRowByRowEncoding) {
    std::mt19937 gen(5);
    for (const auto& [dim, bits] : {std::pair<std::size_t, std::uint8_t>{64, 1}, {48, 2}, {130, 4}, {300, 8}}) {
        SCOPED_TRACE(testing::Message() << "dim " << dim << " bits " << unsigned{bits});
        const std::vector<float> first = corpus(dim, 3, gen);
        const std::vector<float> batch = corpus(dim, 257, gen);
        // The three rows added first make the 257-row batch start at a non-zero offset, so a write
        // position counted from the start of the store instead of from its current end would be
        // caught.
        RankQuant index(dim, bits);
        index.add(first.data(), first.size());
        index.add(batch.data(), batch.size());
        std::vector<std::uint8_t> want = encode(first, dim, bits);
        const std::vector<std::uint8_t> rest = encode(batch, dim, bits);
        want.insert(want.end(), rest.begin(), rest.end());
        EXPECT_EQ(index.len(), 260u);
        EXPECT_EQ(index.byte_size(), 260u * dim * bits / 8);
        EXPECT_EQ(as_vector(index.codes()), want);
    }
}

TEST(RankQuantStore, EmptyAddChangesNothing) {
    RankQuant index(8, 2);
    // A null pointer is accepted when the length is zero. The second half of the test repeats the
    // empty add with a valid pointer on a store that already has a row.
    index.add(nullptr, 0);
    EXPECT_TRUE(index.is_empty());
    index.add(kExample.data(), kExample.size());
    const auto before = index.codes();
    index.add(kExample.data(), 0);
    EXPECT_EQ(index.len(), 1u);
    EXPECT_EQ(index.codes(), before);
}

TEST(RankQuantStore, AddChecksInOrderBeforeChangingAnything) {
    RankQuant index(8, 1);
    index.add(kExample.data(), kExample.size());
    const auto before = index.codes();
    // Nine values are not a multiple of 8, and the ninth is NaN, so both checks would fail and the
    // message shows which one runs first.
    std::vector<float> bad = kExample;
    bad.push_back(NAN);  // nine values: the length check comes first
    EXPECT_EQ(assertion_text([&] { index.add(bad.data(), bad.size()); }), "vectors length must be a multiple of dim");
    // Now the length is valid at two rows. The NaN at position 8 is overwritten, and the only bad
    // value sits in the second row, so the unchanged length afterwards proves that the good first
    // row was not stored before the failure.
    bad.resize(16, 1.0f);
    bad[12] = -INFINITY;
    bad[8] = 0.0f;
    EXPECT_EQ(assertion_text([&] { index.add(bad.data(), bad.size()); }), NON_FINITE_ASSERT);
    EXPECT_EQ(index.len(), 1u);
    EXPECT_EQ(index.codes(), before);
}

TEST(RankQuantStore, GrowthStopsAtMaxVectors) {
    // One byte per vector at dim 8, bits 1.
    RankQuant index = RankQuant::from_parts(8, 1, MAX_VECTORS - 1, BigBuffer<std::uint8_t>(MAX_VECTORS - 1, 0x0F));
    std::vector<float> two = kExample;
    two.insert(two.end(), kExample.begin(), kExample.end());
    // Two rows do not fit in the one free place, and the whole batch is refused rather than cut
    // down to the row that would fit. The add of a single row further down then reaches the limit
    // exactly, which is allowed.
    EXPECT_EQ(assertion_text([&] { index.add(two.data(), two.size()); }),
              "tarnel: index would exceed MAX_VECTORS (67108864); had 67108863, adding 2");
    EXPECT_EQ(index.len(), MAX_VECTORS - 1);
    EXPECT_EQ(index.byte_size(), MAX_VECTORS - 1);

    index.add(kExample.data(), kExample.size());
    EXPECT_EQ(index.len(), MAX_VECTORS);
    EXPECT_EQ(index.codes().back(), 0xAC);
    EXPECT_EQ(index.codes()[MAX_VECTORS - 2], 0x0F);
}

TEST(RankQuantStore, SwapRemoveMovesTheLastRow) {
    std::mt19937 gen(1);
    const std::vector<float> rows = corpus(16, 3, gen);
    RankQuant index = index_of(16, 2, rows);
    const std::vector<std::uint8_t> codes = as_vector(index.codes());  // 4 bytes per row

    // The return value is the old id of the row that moved into the gap. With rows 0, 1, 2,
    // removing 0 puts row 2 in front, so the bytes become those of row 2 followed by those of row
    // 1.
    EXPECT_EQ(index.swap_remove(0), 2u);
    EXPECT_EQ(as_vector(index.codes()), (std::vector<std::uint8_t>{codes[8], codes[9], codes[10], codes[11], codes[4], codes[5],
                                                       codes[6], codes[7]}));
    EXPECT_EQ(index.byte_size(), 8u);

    EXPECT_EQ(index.swap_remove(1), 1u);  // the last row: nothing moves
    EXPECT_EQ(as_vector(index.codes()), (std::vector<std::uint8_t>{codes[8], codes[9], codes[10], codes[11]}));
    EXPECT_EQ(index.len(), 1u);

    // Only one row is left, so id 1 is out of range. The test asks for some assertion without
    // fixing its text, and the length must stay as it was.
    EXPECT_NE(assertion_text([&] { index.swap_remove(1); }), "<no assertion>");
    EXPECT_EQ(index.len(), 1u);
}

TEST(RankQuantStore, ConstructionFlagsAndText) {
    struct Case {
        std::uint64_t dim;
        std::uint8_t bits;
        bool constant;
    };
    // In these cases the flag is true exactly when 2^bits divides dim, so that every bucket
    // receives the same number of ranks. 300 leaves a remainder of 44 when divided by 256, and 8
    // is smaller than 256, so both are false at 8 bits.
    for (const Case& c : {Case{8, 1, true}, Case{8, 2, true}, Case{16, 4, true}, Case{300, 8, false},
                          Case{8, 8, false}, Case{256, 8, true}, Case{768, 8, true}}) {
        const RankQuant index(c.dim, c.bits);
        EXPECT_EQ(index.constant_composition(), c.constant) << c.dim << " " << unsigned{c.bits};
        EXPECT_TRUE(index.is_empty());
        EXPECT_EQ(index.byte_size(), 0u);
    }
    EXPECT_EQ(index_of(8, 2, kExample).repr(), "RankQuant(dim=8, bits=2, n=1)");
    EXPECT_EQ(RankQuant(65520, 4).repr(), "RankQuant(dim=65520, bits=4, n=0)");
    for (std::uint8_t bad : {0, 3, 5, 16}) EXPECT_EQ(assertion_text([&] { RankQuant(8, bad); }), "bits must be 1, 2, 4, or 8");
}

TEST(RankQuantStore, DocNorms) {
    // At one bit the centred codes are +-0.5, giving 8 * 0.25 = 2 under the root. At 2 bits they
    // are +-0.5 and +-1.5, each value twice, giving 2 * (0.25 + 0.25 + 2.25 + 2.25) = 10.
    EXPECT_EQ(rankquant_doc_norm(8, 1), static_cast<float>(std::sqrt(2.0)));
    EXPECT_FLOAT_EQ(rankquant_doc_norm(8, 1), 1.4142135f);
    EXPECT_EQ(rankquant_doc_norm(8, 2), static_cast<float>(std::sqrt(10.0)));
    EXPECT_EQ(rankquant_doc_norm(256, 8), static_cast<float>(std::sqrt(256.0 * 65535.0 / 12.0)));

    // Without constant composition the norm comes from the actual buckets.
    for (std::uint64_t dim : {2ull, 300ull, 1000ull, 65535ull}) {
        // For dim 2 the ranks 0 and 1 fall into buckets 0 and 128, which centre to -127.5 and 0.5
        // and sum to 16256.5, while the closed form would give 10922.5. Every term is a multiple
        // of 0.25 and exact in double, so exact comparison of the rounded root is fair.
        double sum = 0.0;
        for (std::uint64_t r = 0; r < dim; ++r) {
            const double centred = std::floor(static_cast<double>(r) * 256.0 / static_cast<double>(dim)) - 127.5;
            sum += centred * centred;
        }
        EXPECT_EQ(rankquant_doc_norm(dim, 8), static_cast<float>(std::sqrt(sum))) << dim;
    }
    EXPECT_NE(rankquant_doc_norm(300, 8), static_cast<float>(std::sqrt(300.0 * 65535.0 / 12.0)));

    // The accepted range of dim is probed just outside both ends, while the loop above covers 2
    // and 65535. The bits check is reached with a valid dim.
    EXPECT_EQ(assertion_text([] { rankquant_doc_norm(1, 8); }), "dim must be >= 2");
    EXPECT_EQ(assertion_text([] { rankquant_doc_norm(65537, 8); }), "dim must fit in u16");
    EXPECT_EQ(assertion_text([] { rankquant_doc_norm(8, 3); }), "bits must be 1,2,4,8");
}

// ---------------------------------------------------------------------------
// Worked score examples.

TEST(RankQuantSymmetric, SelfAndMirrorScores) {
    const RankQuant two = index_of(8, 2, kExample);
    EXPECT_EQ(two.search(kExample.data(), 8, 1).scores, std::vector<float>{1.0f});
    // Negating a vector without ties reverses its order, so rank r becomes 7 - r and bucket b
    // becomes 3 - b. Every centred code changes sign, which turns the self score of 1 into -1.
    EXPECT_EQ(two.search(negated(kExample).data(), 8, 1).scores, std::vector<float>{-1.0f});

    // At one bit norm^2 rounds to 1.99999988, so identical orderings score
    // just above 1.
    const RankQuant one = index_of(8, 1, kExample);
    const float self = one.search(kExample.data(), 8, 1).scores[0];
    EXPECT_GT(self, 1.0f);
    EXPECT_FLOAT_EQ(self, 1.0000001f);
    EXPECT_FLOAT_EQ(one.search(negated(kExample).data(), 8, 1).scores[0], -1.0000001f);
}

TEST(RankQuantSymmetric, EightBitsNeedConstantComposition) {
    const std::string refusal =
        "RankQuant b=8 symmetric scoring requires dim % 256 == 0; dim=300 supports asymmetric/evidence APIs only.";
    // 300 is not a multiple of 256, so the buckets are unevenly filled and one closed-form norm
    // does not fit. The asymmetric search on the same index must still work, as checked after the
    // add.
    RankQuant index(300, 8);
    std::vector<float> q(300, 1.0f);
    // Checked first: on an empty index, and before the query length.
    EXPECT_EQ(assertion_text([&] { index.search(q.data(), q.size(), 3); }), refusal);
    EXPECT_EQ(assertion_text([&] { index.search(q.data(), 7, 0); }), refusal);
    index.add(q.data(), q.size());
    EXPECT_EQ(assertion_text([&] { index.search(q.data(), q.size(), 1); }), refusal);
    EXPECT_EQ(index.search_asymmetric(q.data(), q.size(), 1).ids, std::vector<std::int64_t>{0});

    std::mt19937 gen(256);
    const std::vector<float> rows = gaussian(20 * 256, gen);
    const RankQuant wide = index_of(256, 8, rows);
    // The query is stored row 7 itself. Its encoding equals the stored one, so it must lead with a
    // score near 1. Asking for all 20 rows compares the full ranking with the reference, not just
    // the winner.
    const SearchResult res = wide.search(rows.data() + 7 * 256, 256, 20);
    EXPECT_EQ(res.ids[0], 7);
    EXPECT_NEAR(res.scores[0], 1.0f, 1e-6f);
    expect_same_result(res, reference_symmetric(wide, std::vector<float>(rows.begin() + 7 * 256, rows.begin() + 8 * 256), 20));
}

TEST(RankQuantAsymmetric, CentredCodeQuery) {
    // Codes 1 0 1 0 1 1 0 0 centre to +-0.5; the query is exactly that.
    const RankQuant index = index_of(8, 1, kExample);
    const std::vector<float> q = {0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f};
    // The query has norm sqrt(2), so its unit form is +-0.35355. Against codes of +-0.5 the dot
    // product is 8 * 0.35355 * 0.5 = 1.4142, and dividing by the row norm sqrt(2) gives 1 up to
    // float rounding.
    EXPECT_NEAR(index.search_asymmetric(q.data(), 8, 1).scores[0], 0.9999999f, 2e-7f);
    EXPECT_NEAR(index.search_asymmetric(negated(q).data(), 8, 1).scores[0], -0.9999999f, 2e-7f);
    // The query's scale does not matter.
    std::vector<float> big = q;
    for (float& x : big) x *= 1e6f;
    EXPECT_NEAR(index.search_asymmetric(big.data(), 8, 1).scores[0], 0.9999999f, 2e-7f);

    const RankQuant subset_index = index_of(8, 1, kExample);
    const std::uint32_t only[] = {0};
    // With one candidate the requested k of 5 shrinks to 1, and the score must be the one the
    // whole-index search gives.
    EXPECT_NEAR(subset_index.search_asymmetric_subset(q.data(), 8, only, 1, 5).scores[0], 0.9999999f, 2e-7f);
}

// A zero query scores +0.0 against every row on every kernel path, so rows
// come back in id order.
TEST(RankQuantAsymmetric, ZeroQueryListsRowsById) {
    std::mt19937 gen(9);
    for (const auto& [dim, bits] : {std::pair<std::size_t, std::uint8_t>{40, 1}, {40, 2}, {48, 2}, {128, 2},
                                    {16, 4}, {64, 4}, {300, 8}, {256, 8}}) {
        SCOPED_TRACE(testing::Message() << "dim " << dim << " bits " << unsigned{bits});
        const RankQuant index = index_of(dim, bits, corpus(dim, 30, gen));
        // Two queries share the buffer: the first is exactly zero and the second has one tiny
        // entry. Its square, about 1e-26, is still representable in float, so it is the norm
        // threshold and not underflow that makes it count as zero.
        std::vector<float> zeros(2 * dim, 0.0f);
        zeros[dim + 3] = 1e-13f;  // norm below 1e-12: treated as zero too
        const SearchResult res = index.search_asymmetric(zeros.data(), zeros.size(), 12);
        for (std::size_t q = 0; q < 2; ++q)
            for (std::size_t j = 0; j < 12; ++j) {
                EXPECT_EQ(res.ids[q * 12 + j], static_cast<std::int64_t>(j));
                // Keys are compared instead of the floats because == treats -0.0 and +0.0 as
                // equal, and a negative zero would otherwise go unnoticed.
                EXPECT_EQ(total_order_key(res.scores[q * 12 + j]), total_order_key(0.0f));
            }

        // All five candidates tie, so ids alone decide the order. The repeated 9 takes two places,
        // and 29 is dropped because k is 4.
        const std::uint32_t cands[] = {9, 2, 9, 0, 29};
        const SearchResult sub = index.search_asymmetric_subset(zeros.data(), dim, cands, 5, 4);
        EXPECT_EQ(sub.ids, (std::vector<std::int64_t>{0, 2, 9, 9}));
    }
}

// ---------------------------------------------------------------------------
// The search frames.

using SearchFn = SearchResult (RankQuant::*)(const float*, std::size_t, std::uint64_t) const;

// The parameter is a pointer to a search method, so each test in this suite runs once for the
// symmetric and once for the asymmetric search and holds both to the same contract.
class RankQuantFrame : public ::testing::TestWithParam<SearchFn> {};

TEST_P(RankQuantFrame, ResultShapes) {
    const SearchFn search = GetParam();
    std::mt19937 gen(3);
    const std::vector<float> rows = corpus(16, 4, gen);
    const RankQuant index = index_of(16, 2, rows);
    const RankQuant empty(16, 2);
    const std::vector<float> q = corpus(16, 3, gen);

    struct Case {
        const RankQuant* index;
        std::size_t nq;
        std::uint64_t k;
        std::uint64_t columns;
    };
    // The column count is min(k, rows) and does not depend on the number of queries: zero queries
    // with k = 2 still report two columns over empty arrays, while an empty index reports none.
    for (const Case& c : {Case{&index, 3, 0, 0}, Case{&empty, 3, 5, 0}, Case{&index, 3, 10, 4},
                          Case{&index, 0, 2, 2}, Case{&index, 0, 0, 0}, Case{&index, 3, 2, 2}}) {
        const SearchResult res = (c.index->*search)(q.data(), c.nq * 16, c.k);
        EXPECT_EQ(res.nq, c.nq);
        EXPECT_EQ(res.k, c.columns);
        EXPECT_EQ(res.scores.size(), c.nq * c.columns);
        EXPECT_EQ(res.ids.size(), c.nq * c.columns);
    }
    // k > n lists every row once.
    const SearchResult all = (index.*search)(q.data(), 16, 100);
    std::vector<std::int64_t> ids = all.ids;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 1, 2, 3}));
    // Reading the scores backwards must give ascending order, which means they are stored from
    // best to worst.
    EXPECT_TRUE(std::is_sorted(all.scores.rbegin(), all.scores.rend()));
}

TEST_P(RankQuantFrame, Preconditions) {
    const SearchFn search = GetParam();
    const RankQuant index = index_of(8, 2, kExample);
    std::vector<float> q = kExample;
    // The NaN is inside the first seven values, so the call with length 7 breaks two rules at once
    // and shows that the length is checked first. Only the start of that message is compared,
    // since the rest is not fixed here.
    q[5] = NAN;
    EXPECT_EQ(assertion_text([&] { (index.*search)(q.data(), 7, 1); }).rfind("assertion `left == right` failed", 0),
              0u);
    EXPECT_EQ(assertion_text([&] { (index.*search)(q.data(), 8, 1); }), NON_FINITE_ASSERT);
    EXPECT_EQ(assertion_text([&] { (index.*search)(q.data(), 8, 0); }), NON_FINITE_ASSERT);  // checked before k
    // The largest possible k has to be clamped to the single stored row before it takes part in
    // any size calculation, as multiplying it by a query count could overflow.
    EXPECT_EQ(assertion_text([&] { (index.*search)(kExample.data(), 8, ~0ull); }), "<no assertion>");
}

// The test names are chosen by position, so the order of the two methods in Values must stay in
// step with the lambda.
INSTANTIATE_TEST_SUITE_P(Searches, RankQuantFrame, ::testing::Values(&RankQuant::search, &RankQuant::search_asymmetric),
                         [](const auto& info) { return info.index == 0 ? "symmetric" : "asymmetric"; });

// ---------------------------------------------------------------------------
// Subset rerank.

TEST(RankQuantSubset, RepeatsTiesAndClamping) {
    std::mt19937 gen(4);
    std::vector<float> rows = corpus(16, 6, gen);
    std::copy(rows.begin() + 3 * 16, rows.begin() + 4 * 16, rows.begin() + 5 * 16);  // row 5 == row 3
    const RankQuant index = index_of(16, 4, rows);
    const std::vector<float> q = gaussian(16, gen);

    const std::uint32_t twice[] = {2, 2, 0};
    const SearchResult rep = index.search_asymmetric_subset(q.data(), 16, twice, 3, 10);
    EXPECT_EQ(rep.nq, 1u);
    EXPECT_EQ(rep.k, 3u);
    // If id 2 were absent, the position would be 3, and the fatal assertion stops the test before
    // at + 1 is read. Both copies have the same score and id, so they must be neighbours.
    const auto at = std::find(rep.ids.begin(), rep.ids.end(), 2) - rep.ids.begin();
    ASSERT_LT(at, 2);
    EXPECT_EQ(rep.ids[at + 1], 2);
    EXPECT_EQ(rep.scores[at], rep.scores[at + 1]);

    // Equal scores: the lower global id wins, not the earlier slot.
    const std::uint32_t tied[] = {5, 3};
    // Row 5 is a copy of row 3 and is listed first, so a tie broken by slot would return 5 here.
    EXPECT_EQ(index.search_asymmetric_subset(q.data(), 16, tied, 2, 1).ids, std::vector<std::int64_t>{3});
    EXPECT_EQ(index.search_asymmetric_subset(q.data(), 16, tied, 2, 2).ids, (std::vector<std::int64_t>{3, 5}));

    // With k = 0 the result still counts one query but has no columns. The same holds for the
    // columns when the candidate list is empty, even with a null pointer.
    const SearchResult none = index.search_asymmetric_subset(q.data(), 16, tied, 2, 0);
    EXPECT_EQ(none.nq, 1u);
    EXPECT_EQ(none.k, 0u);
    EXPECT_TRUE(none.scores.empty() && none.ids.empty());
    EXPECT_EQ(index.search_asymmetric_subset(q.data(), 16, nullptr, 0, 5).k, 0u);
}

TEST(RankQuantSubset, Preconditions) {
    std::mt19937 gen(8);
    const RankQuant index = index_of(16, 2, corpus(16, 3, gen));
    const std::vector<float> q = gaussian(16, gen);
    const std::string too_many =
        "search_asymmetric_subset: candidate list length 4 exceeds n_vectors 3; deduplicate repeated ids before calling";
    const std::string out_of_range = "search_asymmetric_subset: candidate id out of range (n_vectors 3)";
    // This list is too long for three rows and also holds the invalid id 9, so the messages show
    // that the length is checked before the ids. The other list has an acceptable length and fails
    // only on id 3.
    const std::uint32_t four[] = {0, 1, 1, 9};
    const std::uint32_t bad[] = {0, 3};
    // A k of 0 does not skip validation: a bad candidate list is refused even though the result
    // would be empty.
    EXPECT_EQ(assertion_text([&] { index.search_asymmetric_subset(q.data(), 16, four, 4, 0); }), too_many);
    EXPECT_EQ(assertion_text([&] { index.search_asymmetric_subset(q.data(), 16, four, 4, 2); }), too_many);
    EXPECT_EQ(assertion_text([&] { index.search_asymmetric_subset(q.data(), 16, bad, 2, 0); }), out_of_range);
    // The candidate list is still the invalid one, so this call and the one with the infinite
    // value show that the query's length and finiteness are checked before the candidate ids.
    EXPECT_EQ(assertion_text([&] { index.search_asymmetric_subset(q.data(), 15, bad, 2, 1); })
                  .rfind("assertion `left == right` failed", 0),
              0u);
    std::vector<float> inf = q;
    inf[0] = INFINITY;
    EXPECT_EQ(assertion_text([&] { index.search_asymmetric_subset(inf.data(), 16, bad, 2, 1); }), NON_FINITE_ASSERT);
    const RankQuant empty(16, 2);
    EXPECT_EQ(assertion_text([&] { empty.search_asymmetric_subset(q.data(), 16, bad, 1, 0); }),
              "search_asymmetric_subset: candidate list length 1 exceeds n_vectors 0; deduplicate repeated ids "
              "before calling");
}

// Every candidate scores what the whole-index search gives its row, and the
// result is the candidates in (score desc, global id asc, slot asc) order.
TEST(RankQuantSubset, AgreesWithTheWholeIndexScores) {
    std::mt19937 gen(12);
    for (const auto& [dim, bits] : {std::pair<std::size_t, std::uint8_t>{64, 1}, {64, 2}, {40, 2}, {24, 4},
                                    {128, 4}, {300, 8}}) {
        SCOPED_TRACE(testing::Message() << "dim " << dim << " bits " << unsigned{bits});
        const std::size_t n = 200;
        const RankQuant index = index_of(dim, bits, corpus(dim, n, gen));
        const std::vector<float> q = gaussian(dim, gen);
        const SearchResult all = index.search_asymmetric(q.data(), dim, n);
        std::vector<float> score_of(n);
        // Because k equals n, the search returns every id once, and scattering the scores by id
        // fills score_of completely.
        for (std::size_t j = 0; j < n; ++j) score_of[static_cast<std::size_t>(all.ids[j])] = all.scores[j];

        // 150 ids are drawn from 200 with replacement, so repeats are to be expected, yet the list
        // stays within the limit of n candidates.
        std::vector<std::uint32_t> cands(150);
        for (auto& c : cands) c = static_cast<std::uint32_t>(gen() % n);
        std::vector<std::size_t> order(cands.size());
        std::iota(order.begin(), order.end(), 0);
        // Sorting slots rather than ids keeps repeated candidates as separate entries. The order
        // is worked out once, and the result for each k must be a prefix of it.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const float sa = score_of[cands[a]], sb = score_of[cands[b]];
            return sa != sb ? sa > sb : cands[a] < cands[b];
        });
        for (std::uint64_t k : {1ull, 7ull, 150ull}) {
            const SearchResult sub = index.search_asymmetric_subset(q.data(), dim, cands.data(), cands.size(), k);
            ASSERT_EQ(sub.k, k);
            for (std::size_t j = 0; j < k; ++j) {
                EXPECT_EQ(sub.ids[j], cands[order[j]]) << j;
                EXPECT_EQ(sub.scores[j], score_of[cands[order[j]]]) << j;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Whole-index searches against the one-query scan, for every pool size.

struct SplitCase {
    std::size_t dim;
    std::uint8_t bits;
};

// GoogleTest calls this to print the parameter in failure messages. Without the conversion to
// unsigned, bits would be streamed as a character.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << "dim " << c.dim << " bits " << unsigned{c.bits}; }

class RankQuantSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(RankQuantSplit, SameAsOneQueryScanForEveryPoolSize) {
    const auto [dim, bits] = GetParam();
    // The seed comes from the shape, for example 642 for dim 64 at 2 bits, so a failing case can
    // be repeated on its own with the same data.
    std::mt19937 gen(static_cast<unsigned>(dim * 10 + bits));
    const std::size_t n = 1500;
    const std::vector<float> rows = corpus(dim, n, gen);
    const RankQuant index = index_of(dim, bits, rows);
    // Shapes without constant composition, such as dim 40 at 8 bits, are compared on the
    // asymmetric search alone, since the symmetric one would refuse them.
    const bool symmetric = index.constant_composition();

    bool chunked = false, grouped = false;
    for (std::size_t nq : {1u, 7u, 300u}) {
        // Queries: stored rows (exact hits and ties among duplicates) and fresh vectors.
        std::vector<float> queries = corpus(dim, nq, gen);
        // Every even-numbered query is replaced by a stored row, while the odd ones stay as
        // generated. With a single query, that query is therefore always a stored row.
        for (std::size_t q = 0; q < nq; q += 2) {
            const std::size_t src = gen() % n;
            std::copy(rows.begin() + src * dim, rows.begin() + (src + 1) * dim, queries.begin() + q * dim);
        }
        for (std::uint64_t k : {1ull, 10ull, 1500ull}) {
            if (nq == 300 && k != 10) continue;  // slow under sanitizers, adds nothing
            // The references are computed once, outside the thread loop, so all pool sizes are
            // held to the same answer.
            const SearchResult want_asym = reference_asymmetric(index, queries, k);
            const SearchResult want_sym = symmetric ? reference_symmetric(index, queries, k) : SearchResult{};
            for (std::size_t threads = 1; threads <= 4; ++threads) {
                SCOPED_TRACE(testing::Message() << "nq " << nq << " k " << k << " threads " << threads);
                PoolThreads pool(threads);
                // The split is planned here with the same inputs only to record which kind
                // applies: several row chunks count as chunked, anything else as grouped. Runs
                // with one thread set neither flag.
                const ScanSplit plan = plan_scan_split(nq, n, k, threads, kRankQuantScanGroup);
                (plan.row_chunks > 1 ? chunked : grouped) |= threads > 1;
                expect_same_result(index.search_asymmetric(queries.data(), queries.size(), k), want_asym);
                if (symmetric) expect_same_result(index.search(queries.data(), queries.size(), k), want_sym);
            }
        }
    }
    // Both ways of splitting the work ran with more than one thread.
    EXPECT_TRUE(chunked);
    EXPECT_TRUE(grouped);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RankQuantSplit,
                         ::testing::Values(SplitCase{64, 1}, SplitCase{64, 2}, SplitCase{40, 2}, SplitCase{64, 4},
                                           SplitCase{24, 4}, SplitCase{256, 8}, SplitCase{40, 8}),
                         [](const auto& info) {
                             // The names are built from letters, digits and an underscore, as in
                             // dim64_bits1, and must be unique, so two cases with the same dim and
                             // bits cannot both be listed.
                             return "dim" + std::to_string(info.param.dim) + "_bits" +
                                    std::to_string(unsigned{info.param.bits});
                         });
