// The refinement store: how rows are encoded, rescoring against a
// double-precision reference on the decoded rows, row changes, and its file
// (exact bytes, read and mapped loads, every load error in check order).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "file_test_support.hpp"
#include "refine.hpp"
#include "test_support.hpp"

using namespace tarnel;
using tarnel::test_support::Bytes;
using tarnel::test_support::expect_io_error;
using tarnel::test_support::put_le;
using tarnel::test_support::slurp;
using tarnel::test_support::TempDir;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The generator is taken by reference, so successive calls continue one sequence. The order of
// calls after seeding therefore decides which values each test sees.
std::vector<float> random_floats(std::size_t n, std::mt19937& gen) {
    std::normal_distribution<float> normal;
    std::vector<float> v(n);
    for (float& x : v) x = normal(gen);
    return v;
}

// Sums the squares in double, so a coordinate such as 3e38 gives about 9e76 instead of overflowing
// float, and rounds each quotient to float just once. A zero vector skips the division and comes
// back as zeros, which avoids 0/0.
std::vector<float> normalised(const float* x, std::size_t dim) {
    double sq = 0;
    for (std::size_t i = 0; i < dim; ++i) sq += double{x[i]} * x[i];
    std::vector<float> y(dim, 0.0f);
    if (sq > 0)
        for (std::size_t i = 0; i < dim; ++i) y[i] = static_cast<float>(x[i] / std::sqrt(sq));
    return y;
}

// Row r of the store, decoded.
std::vector<double> decoded(const Refine& s, std::uint64_t r) {
    const std::size_t dim = s.dim();
    // Rows are packed one after another, so the byte offset is the row number times the row's
    // encoded size, not times dim.
    const std::uint8_t* row = s.row_data() + r * s.bytes_per_vec();
    std::vector<double> x(dim);
    for (std::size_t i = 0; i < dim; ++i) {
        if (s.kind() == RefineKind::kFloat16) {
            std::uint16_t h;
            // Copied bytewise because the row is only a byte pointer, and reading a uint16 through
            // a cast pointer could break alignment and aliasing rules.
            std::memcpy(&h, row + 2 * i, 2);
            x[i] = half_to_float(h);
        } else {
            // The cast to int8 restores the sign: byte 0xFF is code -1, not 255. The scale is kept
            // per row, so a code has no meaning apart from its own row.
            x[i] = static_cast<double>(static_cast<std::int8_t>(row[i])) * refine_row_scale(row, dim);
        }
    }
    return x;
}

// The query is normalised here but the row is used as stored. Encoding loss is thus part of the
// expected score, and only the arithmetic of rescore is measured against it. The row number must
// not be the -1 marker; callers filter it out first.
double ref_score(const Refine& s, const float* query, std::int64_t r) {
    const std::vector<float> q = normalised(query, s.dim());
    const std::vector<double> x = decoded(s, static_cast<std::uint64_t>(r));
    double dot = 0;
    for (std::size_t i = 0; i < q.size(); ++i) dot += q[i] * x[i];
    return dot;
}

// The same arguments give the same rows, and n = 0 gives an empty store. Note that add takes the
// number of floats, n * dim, not the number of rows.
Refine filled(std::size_t dim, RefineKind kind, std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    const std::vector<float> v = random_floats(n * dim, gen);
    Refine s(dim, kind);
    s.add(v.data(), v.size());
    return s;
}

// Returns a copy, so a snapshot taken before a change to the store stays valid for comparison
// afterwards.
Bytes payload(const Refine& s) { return Bytes(s.row_data(), s.row_data() + s.byte_size()); }

// A call that does not throw yields a text no real message equals, so the caller's plain string
// comparison fails visibly. Exceptions of other types pass through and fail the test.
std::string read_only_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "<accepted>";
}

}  // namespace

class RefineKinds : public ::testing::TestWithParam<RefineKind> {};

TEST_P(RefineKinds, AddNormalisesAndEncodesEachRow) {
    const RefineKind kind = GetParam();
    const std::size_t dim = 19;
    std::mt19937 gen(3);
    std::vector<float> v = random_floats(4 * dim, gen);
    std::fill(v.begin() + 2 * dim, v.begin() + 3 * dim, 0.0f);  // a zero row
    // Once normalised, this coordinate is close to 1 and the others of row 3 are nearly zero. An
    // encoder that summed squares in float would get infinity and write zeros instead.
    v[3 * dim] = 3e38f;                                         // squares past float range
    Refine s(dim, kind);
    EXPECT_EQ(s.repr(), cat("Refine(dim=19, kind='", refine_kind_name(kind), "', n=0)"));
    s.add(v.data(), v.size());
    ASSERT_EQ(s.len(), 4u);
    // For dim 19, float16 takes 2 * 19 = 38 bytes, and int8 takes 19 codes plus a 4-byte float
    // scale, 23 bytes.
    EXPECT_EQ(s.bytes_per_vec(), kind == RefineKind::kFloat16 ? 38u : 23u);
    EXPECT_EQ(s.byte_size(), 4 * s.bytes_per_vec());
    for (std::size_t r = 0; r < 4; ++r) {
        const std::vector<float> y = normalised(&v[r * dim], dim);
        const std::uint8_t* row = s.row_data() + r * s.bytes_per_vec();
        if (kind == RefineKind::kFloat16) {
            for (std::size_t i = 0; i < dim; ++i) {
                std::uint16_t h;
                std::memcpy(&h, row + 2 * i, 2);
                EXPECT_EQ(h, float_to_half(y[i])) << r << " " << i;
            }
        } else {
            float max_abs = 0;
            for (float x : y) max_abs = std::max(max_abs, std::fabs(x));
            // The largest magnitude maps to 127 or -127, so -128 is not produced. With a maximum
            // of 0.5 the scale is about 0.003937, and a coordinate of -0.1 becomes -25.4, stored
            // as -25.
            const float scale = max_abs / 127.0f;
            EXPECT_EQ(refine_row_scale(row, dim), scale) << r;
            for (std::size_t i = 0; i < dim; ++i) {
                // The zero row has scale 0, and dividing by it would give NaN, so its codes are
                // expected to be 0 outright.
                const float want = scale == 0 ? 0.0f : std::nearbyint(y[i] / scale);
                EXPECT_EQ(static_cast<std::int8_t>(row[i]), static_cast<int>(want)) << r << " " << i;
            }
        }
    }
    // A row that is not finite: nothing is added.
    const Bytes before = payload(s);
    // Index 5 lies in row 0. The call must refuse the whole batch, though rows 1 to 3 are finite.
    v[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(s.add(v.data(), v.size()), AssertionFailure);
    EXPECT_EQ(payload(s), before);
}

// Random candidate lists (repeats, empty slots, a query with none, a
// duplicated row for exact ties) against the reference on the decoded rows,
// serially and on the pool.
TEST_P(RefineKinds, RescoreKeepsTheBestCandidates) {
    const RefineKind kind = GetParam();
    const std::size_t dim = 45, n = 300, nq = 64, m = 40;
    std::mt19937 gen(11);
    std::vector<float> v = random_floats(n * dim, gen);
    std::copy(v.begin() + 7 * dim, v.begin() + 8 * dim, v.begin() + 250 * dim);  // row 250 repeats row 7
    Refine s(dim, kind);
    s.add(v.data(), v.size());
    std::vector<float> q = random_floats(nq * dim, gen);
    std::copy(v.begin() + 7 * dim, v.begin() + 8 * dim, q.begin() + 3 * dim);  // query 3 is row 7
    std::vector<std::int64_t> rows(nq * m);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint32_t x = gen();
        rows[i] = x % 5 == 0 ? -1 : static_cast<std::int64_t>(x % n);
    }
    // Clears chance copies of the two tied rows from the later slots, so query 3 has exactly the
    // three best candidates placed by hand below and the expected top three is certain.
    for (std::size_t j = 3; j < m; ++j)
        if (rows[3 * m + j] == 7 || rows[3 * m + j] == 250) rows[3 * m + j] = -1;
    // Row 250 is given before row 7 on purpose: 7 can then come first only through the tie rule on
    // row number, not through input order.
    rows[3 * m] = 250, rows[3 * m + 1] = 7, rows[3 * m + 2] = 250;
    std::fill(rows.begin() + 5 * m, rows.begin() + 6 * m, -1);

    for (std::size_t threads : {1u, 2u}) {
        test_support::PoolThreads pool(threads);
        for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{m + 5}}) {
            SCOPED_TRACE(cat("threads ", threads, " k ", k));
            const SearchResult r = s.rescore(q.data(), q.size(), rows.data(), m, k);
            // The result is no wider than the candidate list: k = 45 with m = 40 gives 40 columns,
            // and all indexing below uses this width rather than k.
            const std::size_t cols = std::min<std::size_t>(k, m);
            ASSERT_EQ(r.nq, nq);
            ASSERT_EQ(r.k, cols);
            for (std::size_t qi = 0; qi < nq; ++qi) {
                // Scores are stored negated so that a plain ascending sort puts the highest score
                // first and, among equal scores, the lowest row number. Repeated candidates stay
                // as separate entries.
                std::vector<std::pair<double, std::int64_t>> want;
                for (std::size_t j = 0; j < m; ++j)
                    if (rows[qi * m + j] >= 0)
                        want.push_back({-ref_score(s, &q[qi * dim], rows[qi * m + j]), rows[qi * m + j]});
                std::sort(want.begin(), want.end());
                for (std::size_t c = 0; c < cols; ++c) {
                    const float got = r.scores[qi * cols + c];
                    const std::int64_t id = r.ids[qi * cols + c];
                    // Empty slots are left out of the wanted list, so it can be shorter than the
                    // row of results. The remaining columns must hold the filler pair, which for
                    // query 5 means every column.
                    if (c >= want.size()) {
                        EXPECT_EQ(got, -kInf);
                        EXPECT_EQ(id, -1);
                        continue;
                    }
                    // Rank by rank within float rounding; the row's own score too.
                    EXPECT_NEAR(got, -want[c].first, 1e-6) << "query " << qi << " column " << c;
                    // Ids are not compared with the reference order, since two scores closer than
                    // float rounding may swap places. Checking the returned id's own score instead
                    // still catches an id paired with another row's score.
                    EXPECT_NEAR(got, ref_score(s, &q[qi * dim], id), 1e-6) << "query " << qi << " column " << c;
                    if (c > 0) {
                        const float prev = r.scores[qi * cols + c - 1];
                        EXPECT_TRUE(prev > got || (prev == got && r.ids[qi * cols + c - 1] <= id));  // a repeat ties itself
                    }
                }
            }
            // Rows 7 and 250 hold query 3's vector: equal best scores, row 7
            // first, and the repeated 250 scored as often as it was given.
            const std::vector<std::int64_t> top = {7, 250, 250};
            // The comparison is exact, without tolerance, because both rows hold identical bytes
            // and so must score identically. With k = 1 only the first column exists.
            for (std::size_t c = 0; c < std::min<std::size_t>(cols, 3); ++c) {
                EXPECT_EQ(r.ids[3 * cols + c], top[c]);
                EXPECT_EQ(r.scores[3 * cols + c], r.scores[3 * cols]);
            }
        }
    }
}

// Also covers the parameterised file test further down, since instantiation happens when the test
// program starts, not at this point. The names returned become part of the test names, so they
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, RefineKinds, ::testing::Values(RefineKind::kFloat16, RefineKind::kInt8),
                         [](const auto& info) { return std::string(refine_kind_name(info.param)); });

TEST(Refine, RescoreRefusesRowsOutsideTheStore) {
    const Refine s = filled(8, RefineKind::kInt8, 5, 1);
    const std::vector<float> q(16, 1.0f);
    for (std::int64_t bad : {std::int64_t{5}, std::int64_t{-2}, std::numeric_limits<std::int64_t>::min()}) {
        // Two queries of three slots each: slot 4 is the second slot of query 1, which is the
        // query the message must name. The bad values are the first row past the end, the first
        // value below the marker, and the extreme.
        const std::vector<std::int64_t> rows = {0, -1, 4, 1, bad, 2};
        try {
            s.rescore(q.data(), q.size(), rows.data(), 3, 2);
            ADD_FAILURE() << bad << " accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), cat("rescore: candidate ", bad,
                                                 " of query 1 is out of range (the store holds 5 rows; -1 marks an "
                                                 "empty slot)"));
        }
    }
    // No candidates at all, or k = 0: the right shape, nothing scored.
    const SearchResult none = s.rescore(q.data(), q.size(), nullptr, 0, 5);
    EXPECT_EQ(none.nq, 2u);
    EXPECT_EQ(none.k, 0u);
    const std::vector<std::int64_t> rows = {0, 1, 2, 3, 4, -1};
    EXPECT_EQ(s.rescore(q.data(), q.size(), rows.data(), 3, 0).k, 0u);
}

TEST(Refine, TakeRowsTruncateAndReserve) {
    Refine s = filled(33, RefineKind::kFloat16, 10, 2);
    const Bytes all = payload(s);
    const std::size_t rb = s.bytes_per_vec();
    // Out of order and with a repeat, so the copy must follow the list as given rather than sort
    // it or drop duplicates.
    const std::vector<std::uint32_t> pick = {9, 0, 9, 4};
    const Refine t = s.take_rows(pick.data(), pick.size());
    ASSERT_EQ(t.len(), 4u);
    for (std::size_t i = 0; i < pick.size(); ++i)
        EXPECT_EQ(Bytes(t.row_data() + i * rb, t.row_data() + (i + 1) * rb),
                  Bytes(all.begin() + pick[i] * rb, all.begin() + (pick[i] + 1) * rb));
    s.reserve(100);
    // The argument is the number of rows to keep. The byte size must then be 6 * 66 = 396,
    // counting rows held and not the space reserved just before.
    s.undo_adds_after(6);
    EXPECT_EQ(s.len(), 6u);
    EXPECT_EQ(payload(s), Bytes(all.begin(), all.begin() + 6 * rb));
    EXPECT_EQ(s.byte_size(), 6 * rb);
}

// ---------------------------------------------------------------------------
// The .tnrf file.

namespace {

// Fourteen bytes: magic at 0 to 3, version at 4, kind at 5, dim at 6 to 9 and the row count at 10
// to 13, both little-endian. The field table in the load error cases relies on these positions.
Bytes header(std::uint8_t version, std::uint8_t kind, std::uint32_t dim, std::uint32_t n) {
    Bytes b{'T', 'N', 'R', 'F', version, kind};
    put_le(b, dim, 4);
    put_le(b, n, 4);
    return b;
}

// What write makes: the header, zeros up to 4096, the rows.
Bytes refine_file(std::uint8_t kind, std::uint32_t dim, std::uint32_t n, const Bytes& rows) {
    // Row r therefore starts at 4096 + r * bytes per row, the arithmetic by which the load error
    // cases damage chosen rows.
    Bytes b = header(1, kind, dim, n);
    b.resize(4096, 0);
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

}  // namespace

TEST_P(RefineKinds, FileRoundTripReadAndMapped) {
    const RefineKind kind = GetParam();
    TempDir tmp;
    for (std::size_t n : {0u, 1u, 57u}) {
        const Refine s = filled(21, kind, n, static_cast<unsigned>(n));
        const std::string path = tmp.path(cat("s", n, ".tnrf"));
        s.write(path);
        // The kind byte is the enum's own numeric value, so renumbering RefineKind would change
        // the file format and fail here.
        EXPECT_EQ(slurp(path), refine_file(static_cast<std::uint8_t>(kind), 21, static_cast<std::uint32_t>(n), payload(s)));
        const Refine read = Refine::load(path);
        const Refine mapped = Refine::load(path, true);
        EXPECT_FALSE(read.is_mapped());
        EXPECT_TRUE(mapped.is_mapped());
        for (const Refine* x : {&read, &mapped}) {
            EXPECT_EQ(x->dim(), 21u);
            EXPECT_EQ(x->kind(), kind);
            EXPECT_EQ(x->len(), n);
            EXPECT_EQ(payload(*x), payload(s));
        }
        // The candidates below name row 0 and row n - 1, neither of which exists in an empty
        // store.
        if (n == 0) continue;
        std::mt19937 gen(5);
        const std::vector<float> q = random_floats(3 * 21, gen);
        const std::vector<std::int64_t> rows = {0, static_cast<std::int64_t>(n - 1), -1, static_cast<std::int64_t>(n / 2),
                                                -1, 0};
        const SearchResult want = s.rescore(q.data(), q.size(), rows.data(), 2, 2);
        const SearchResult got = mapped.rescore(q.data(), q.size(), rows.data(), 2, 2);
        EXPECT_EQ(got.ids, want.ids);
        EXPECT_EQ(got.scores, want.scores);
        // A mapped store is read-only: every change refused, nothing changed.
        Refine m = Refine::load(path, true);
        const std::vector<float> one(21, 1.0f);
        // The list is built in full before the loop body runs, so all three changes are attempted
        // on the same store before the first message is compared.
        for (const std::string& text : {read_only_message([&] { m.add(one.data(), one.size()); }),
                                        read_only_message([&] { m.reserve(n + 10); }),
                                        read_only_message([&] { m.undo_adds_after(0); })})
            EXPECT_EQ(text, kReadOnlyMessage);
        EXPECT_EQ(m.len(), n);
        // take_rows of a mapped store is an owned copy.
        const std::uint32_t first = 0;
        EXPECT_FALSE(m.take_rows(&first, 1).is_mapped());
    }
}

namespace {

struct LoadErrorCase {
    std::string name;
    Bytes file;
    IoKind kind;
    std::string message;
    bool mapped_loads;  // a fault in the rows, which a mapped load does not read
};

std::vector<LoadErrorCase> load_error_cases() {
    constexpr auto Eof = IoKind::UnexpectedEof;
    constexpr auto Bad = IoKind::InvalidData;
    std::vector<LoadErrorCase> cases;
    const Refine halves = filled(4, RefineKind::kFloat16, 3, 9);
    const Refine codes = filled(4, RefineKind::kInt8, 3, 9);
    const Bytes good = refine_file(0, 4, 3, payload(halves));
    // Indexed by how many bytes the cut file has, which gives the field holding the first missing
    // byte: a file of 8 bytes stops inside dim.
    const char* fields[14] = {"magic", "magic", "magic", "magic", "version", "kind", "dim",
                              "dim", "dim", "dim", "n_vectors", "n_vectors", "n_vectors", "n_vectors"};
    for (std::size_t len = 0; len < 14; ++len)
        cases.push_back({cat("cut_at_", len), Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)), Eof,
                         len < 4 ? std::string("TNRF header truncated while reading magic")
                                 : cat("TNRF header truncated while reading ", fields[len]),
                         false});
    cases.push_back({"cut_in_padding", Bytes(good.begin(), good.begin() + 100), Eof,
                     "TNRF header truncated while reading padding", false});
    Bytes magic = good;
    magic[3] = 'Q';
    cases.push_back({"wrong_magic", magic, Bad, "not an TNRF (Refine) file: wrong magic", false});
    // This and the next four files are a bare 14-byte header. They would fail as truncated padding
    // if padding were read first, so they also pin the field checks before that read.
    cases.push_back({"version_2", header(2, 0, 4, 0), Bad, "unsupported TNRF version: 2", false});
    cases.push_back({"kind_2", header(1, 2, 4, 0), Bad, "unsupported TNRF kind 2 (expected 0, float16, or 1, int8)", false});
    cases.push_back({"dim_0", header(1, 0, 0, 0), Bad, "dim 0 out of range [1, 65535]", false});
    cases.push_back({"dim_65536", header(1, 1, 65536, 0), Bad, "dim 65536 out of range [1, 65535]", false});
    cases.push_back({"n_over_max", header(1, 1, 4, 67108865), Bad, "n_vectors 67108865 exceeds MAX_VECTORS=67108864", false});
    Bytes padding = good;
    padding[4000] = 1;
    cases.push_back({"padding", padding, Bad, "TNRF header padding is not zero", false});
    // Three rows of 4 halves take 3 * 8 = 24 bytes; dropping the last leaves 23.
    Bytes shorter(good.begin(), good.end() - 1);
    cases.push_back({"payload_short", shorter, Bad, "TNRF payload truncated: header declares 24 B but file has 23 B remaining", false});
    Bytes longer = good;
    longer.push_back(0);
    cases.push_back({"payload_long", longer, Bad, "TNRF payload has trailing bytes: header declares 24 B but file has 25 B remaining", false});

    // Rows: row 1's coordinate 2 (bytes 4 and 5 of the row) set to +inf, a
    // NaN, and -inf; int8 row 2's scale negative, NaN, infinite.
    for (const std::uint16_t h : {std::uint16_t{0x7C00}, std::uint16_t{0x7E01}, std::uint16_t{0xFC00}}) {
        // A half with all five exponent bits set is infinite when its mantissa is zero and NaN
        // otherwise. Row 1 starts 8 bytes into the rows, and the low byte is written first.
        Bytes f = good;
        f[4096 + 8 + 4] = static_cast<std::uint8_t>(h);
        f[4096 + 8 + 5] = static_cast<std::uint8_t>(h >> 8);
        cases.push_back({cat("half_", h), f, Bad, "TNRF row 1 holds a non-finite value at coordinate 2", true});
    }
    for (const float scale : {-0.5f, std::numeric_limits<float>::quiet_NaN(), kInf}) {
        Bytes f = refine_file(1, 4, 3, payload(codes));
        // An int8 row of dim 4 is also 8 bytes, 4 codes then the scale, so row 2's scale is the
        // last four bytes of the file.
        std::memcpy(&f[4096 + 2 * 8 + 4], &scale, 4);
        cases.push_back({cat("scale_", scale), f, Bad,
                         cat("TNRF row 2 has scale ", scale, " (expected finite and not negative)"), true});
    }
    return cases;
}

}  // namespace

TEST(RefineFile, LoadErrorsInCheckOrder) {
    TempDir tmp;
    for (const LoadErrorCase& c : load_error_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.put(c.name, c.file);
        expect_io_error([&] { (void)Refine::load(path); }, c.kind, c.message);
        if (c.mapped_loads) {
            // The rows are not read: the store maps, and rescoring it is safe.
            const Refine m = Refine::load(path, true);
            const std::vector<float> q(4, 1.0f);
            const std::vector<std::int64_t> rows = {0, 1, 2};
            const SearchResult r = m.rescore(q.data(), q.size(), rows.data(), 3, 3);
            // Only the shape is checked, since scores from damaged rows may be infinite or NaN.
            EXPECT_EQ(r.k, 3u);
        } else {
            // Faults in the header, padding or payload size must be refused by a mapped load too,
            // with the same kind and message.
            expect_io_error([&] { (void)Refine::load(path, true); }, c.kind, c.message);
        }
    }
    // Every failure names its file.
    try {
        (void)Refine::load(tmp.path("missing.tnrf"));
        ADD_FAILURE();
    } catch (const IoError& e) {
        EXPECT_EQ(e.path(), tmp.path("missing.tnrf"));
    }
}
