// The NormalRankQuant index file: exact bytes written, round trips, and every
// load error in the order the loader checks them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/index_file.hpp"
#include "file_test_support.hpp"
#include "normal_quant.hpp"
#include "normal_test_support.hpp"

namespace {

using tarnel::cat;
using tarnel::IoError;
using tarnel::IoKind;
using tarnel::NormalRankQuant;
using tarnel::test_support::Bytes;
using tarnel::test_support::expect_io_error;
using tarnel::test_support::put_le;
using tarnel::test_support::slurp;
using tarnel::test_support::TempDir;

// Lays out the 14 header bytes: magic at 0, version at 4, bits at 5, then dim at 6 and n at 10,
// both little-endian. Nothing is validated, so the error cases can put any version, width or count
// in it. The magic must have at least four characters; its terminating null is not copied.
Bytes header(const char* magic, std::uint8_t version, std::uint8_t bits, std::uint32_t dim, std::uint32_t n) {
    Bytes b(magic, magic + 4);
    b.push_back(version);
    b.push_back(bits);
    put_le(b, dim, 4);
    put_le(b, n, 4);
    return b;
}

// A version-1 file: the rows right after the header.
Bytes index_file(std::uint8_t bits, std::uint32_t dim, std::uint32_t n, const Bytes& rows) {
    Bytes b = header("TNNQ", 1, bits, dim, n);
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

// What write makes: version 2, the payload offset 4096 after the header, zeros
// up to it, then the rows.
Bytes index_file_v2(std::uint8_t bits, std::uint32_t dim, std::uint32_t n, const Bytes& rows) {
    Bytes b = header("TNNQ", 2, bits, dim, n);
    // Emits 4096 low byte first, as 0, 16, 0, 0, which fills bytes 14 to 17 of the file.
    for (std::uint32_t v = 4096, i = 0; i < 4; ++i, v >>= 8) b.push_back(static_cast<std::uint8_t>(v));
    // The size counts from the start of the file, so 4078 zeros follow the 18 header bytes and the
    // rows begin at exactly 4096.
    b.resize(4096, 0);
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

Bytes with_tail(Bytes b, std::size_t extra) {
    b.resize(b.size() + extra, 0);
    return b;
}

// The first len bytes of b; len must not exceed b.size(), since the end iterator is computed
// without a check.
Bytes cut(const Bytes& b, std::size_t len) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len)); }

// The fixed seed makes the rows, and so the packed codes, repeatable from call to call. The second
// argument of add counts floats, not rows: n * dim of them, and zero for an empty index.
NormalRankQuant random_index(std::uint32_t dim, std::uint8_t bits, std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    const std::vector<float> rows = tarnel::test_support::normal_floats(n * dim, gen);
    NormalRankQuant index(dim, bits);
    index.add(rows.data(), rows.size());
    return index;
}

// Two valid rows of (dim, bits), packed.
Bytes valid_rows(std::uint32_t dim, std::uint8_t bits, std::size_t n) {
    const NormalRankQuant index = random_index(dim, bits, n, 99);
    // Copied out because the index that owns the codes dies on return.
    return Bytes(index.codes().begin(), index.codes().end());
}

// Codes of one row of (dim, bits) after `edit`, packed.
template <class Edit>
Bytes edited_row(std::uint32_t dim, std::uint8_t bits, Edit edit) {
    const NormalRankQuant index = random_index(dim, bits, 1, 7);
    const std::size_t padded = tarnel::normal_padded_dim(dim);
    // One byte per code at the padded width, so `edit` can index positions past dim as well.
    std::vector<std::uint8_t> codes(padded);
    tarnel::normal_unpack_row(index.codes().data(), padded, bits, codes.data());
    edit(codes);
    // Pack the padded width so the padding positions carry what `edit` put there.
    Bytes row(tarnel::normal_row_bytes(dim, bits));
    tarnel::normal_pack_row(codes.data(), padded, bits, row.data());
    return row;
}

struct Shape {
    std::uint32_t dim;
    std::uint8_t bits;
    std::uint32_t n;
};

// One crafted file with the error kind and full message its load must give. The name becomes the
// test's suffix, so it has to be unique and made of letters, digits and underscores.
struct LoadErrorCase {
    std::string name;
    Bytes file;
    IoKind kind;
    std::string message;
};

}  // namespace

class NormalFileRoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(NormalFileRoundTrip, WritesExactBytesAndLoadsBack) {
    const auto [dim, bits, n] = GetParam();
    TempDir tmp;
    const NormalRankQuant index = random_index(dim, bits, n, dim + bits + n);
    const std::string path = tmp.path("index.tnnq");
    index.write(path);
    const Bytes rows(index.codes().begin(), index.codes().end());
    // The expected bytes are assembled by hand here rather than by the writer, so a change to the
    // format cannot cancel itself out in a round trip.
    EXPECT_EQ(slurp(path), index_file_v2(bits, dim, n, rows));
    // The index is the sole entry in the directory, so write may leave no temporary file behind.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"index.tnnq"});

    const NormalRankQuant back = NormalRankQuant::load(path);
    EXPECT_EQ(back.dim(), dim);
    EXPECT_EQ(back.bits(), bits);
    EXPECT_EQ(back.len(), n);
    EXPECT_EQ(back.codes(), index.codes());
    // Written again over the old file: same bytes.
    back.write(path);
    EXPECT_EQ(slurp(path), index_file_v2(bits, dim, n, rows));

    // Mapped: the same rows in place, read-only; a version-1 file loads too.
    const NormalRankQuant mapped = NormalRankQuant::load(path, true);
    EXPECT_TRUE(mapped.is_mapped());
    EXPECT_EQ(Bytes(mapped.code_data(), mapped.code_data() + rows.size()), rows);
    // Holds because a mapping starts on a page boundary and the payload offset, 4096, is a
    // multiple of 64.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mapped.code_data()) % 64, 0u);
    const std::vector<float> one(dim, 1.0f);
    EXPECT_THROW(const_cast<NormalRankQuant&>(mapped).add(one.data(), one.size()), tarnel::InvalidArgument);
    // Mapping is requested here too, but version-1 rows start at byte 14, which is not 64-byte
    // aligned; the loader is expected to hold them unmapped with equal codes.
    const NormalRankQuant old = NormalRankQuant::load(tmp.put("v1.tnnq", index_file(bits, dim, n, rows)), true);
    EXPECT_FALSE(old.is_mapped());
    EXPECT_EQ(old.codes(), index.codes());
}

INSTANTIATE_TEST_SUITE_P(Shapes, NormalFileRoundTrip,
                         ::testing::Values(Shape{2, 2, 0}, Shape{7, 3, 3}, Shape{384, 4, 100}, Shape{385, 5, 40},
                                           Shape{16, 4, 2}),
                         [](const auto& info) {
                             // bits is widened because uint8_t is a character type and should
                             // appear as a number: Shape{7, 3, 3} becomes dim7_bits3_n3.
                             return cat("dim", info.param.dim, "_bits", unsigned{info.param.bits}, "_n", info.param.n);
                         });

// ---------------------------------------------------------------------------
// Load errors, one crafted file each; several hold a second fault a later
// check would report, to pin the order.

namespace {

std::vector<LoadErrorCase> load_error_cases() {
    constexpr auto Eof = IoKind::UnexpectedEof;
    constexpr auto Bad = IoKind::InvalidData;
    const auto trunc = [](const char* field) { return std::string("TNNQ header truncated while reading ") + field; };
    // The remaining count leaves out the header, so a 29-byte version-1 file has 15 B remaining.
    const auto length = [](const char* what, std::uint64_t declared, std::uint64_t remaining) {
        return cat("TNNQ payload ", what, ": header declares ", declared, " B but file has ", remaining, " B remaining");
    };
    std::vector<LoadErrorCase> cases;

    const Bytes two = index_file(4, 16, 2, valid_rows(16, 4, 2));  // 8 B rows
    // Indexed by the length of the cut file, which is also the offset of the first missing byte: a
    // file of 5 bytes ends before bits, one of 9 bytes inside dim.
    const char* fields[14] = {"magic", "magic", "magic",     "magic",     "version",   "bits",      "dim",
                              "dim",   "dim",   "dim",       "n_vectors", "n_vectors", "n_vectors", "n_vectors"};
    for (std::size_t len = 0; len < 14; ++len)
        cases.push_back({cat("cut_at_", len), cut(two, len), Eof, trunc(fields[len])});

    const std::string wrong = "not an TNNQ (NormalRankQuant) file: wrong magic";
    Bytes rq = two;
    rq[2] = 'R';
    cases.push_back({"rankquant_magic", rq, Bad, wrong});
    // Eight bytes in all, so the version is unsupported and dim is incomplete too; the magic must
    // still be what is reported.
    cases.push_back({"lowercase_magic", with_tail(Bytes{'t', 'n', 'n', 'q', 9}, 3), Bad, wrong});
    // Bits 9 and dim 0 are invalid as well, which pins the version check ahead of both.
    cases.push_back({"version_3", header("TNNQ", 3, 9, 0, 0), Bad, "unsupported TNNQ version: 3"});
    Bytes offset = header("TNNQ", 2, 2, 8, 0);
    // Little-endian 0, 8, 0, 0 is 8 * 256 = 2048.
    offset.insert(offset.end(), {0, 8, 0, 0});
    cases.push_back({"version_2_payload_offset", offset, Bad, "TNNQ payload offset 2048 (expected 4096)"});
    Bytes padding = index_file_v2(2, 8, 0, {});
    // Byte 100 lies between the 18 header bytes and the payload at 4096, and the file is otherwise
    // a valid empty index.
    padding[100] = 1;
    cases.push_back({"version_2_padding", padding, Bad, "TNNQ header padding is not zero"});
    cases.push_back({"version_0", header("TNNQ", 0, 4, 16, 0), Bad, "unsupported TNNQ version: 0"});

    // Dim 1 is out of range too, so these cases also show that bits is judged first.
    for (unsigned bits : {0u, 1u, 6u, 8u, 255u})
        cases.push_back({cat("bits_", bits), header("TNNQ", 1, static_cast<std::uint8_t>(bits), 1, 0), Bad,
                         cat("unsupported TNNQ bits: ", bits, " (expected 2, 3, 4, or 5)")});
    // Six bytes end right after bits; reading dim before judging bits would give a truncation
    // error instead.
    cases.push_back({"bits_checked_before_dim_is_read", cut(header("TNNQ", 1, 1, 16, 0), 6), Bad,
                     "unsupported TNNQ bits: 1 (expected 2, 3, 4, or 5)"});

    cases.push_back({"dim_0", header("TNNQ", 1, 2, 0, 0), Bad, "dim 0 out of range [2, 65535]"});
    cases.push_back({"dim_1", header("TNNQ", 1, 3, 1, 0), Bad, "dim 1 out of range [2, 65535]"});
    // n is one over its limit as well, but dim is reported first.
    cases.push_back({"dim_65536", header("TNNQ", 1, 4, 65536, 67108865), Bad, "dim 65536 out of range [2, 65535]"});
    cases.push_back({"dim_checked_before_n_is_read", cut(header("TNNQ", 1, 4, 65536, 0), 10), Bad,
                     "dim 65536 out of range [2, 65535]"});

    cases.push_back({"n_over_max", header("TNNQ", 1, 2, 8, 67108865), Bad,
                     "n_vectors 67108865 exceeds MAX_VECTORS=67108864"});
    // 40960 B rows of 65535 five-bit codes times 2^26 rows: far over the cap,
    // whatever the file holds.
    const std::string cap = "payload 2748779069440 B exceeds MAX_PAYLOAD=137438953472";
    cases.push_back({"payload_over_cap", header("TNNQ", 1, 5, 65535, 67108864), Bad, cap});
    cases.push_back({"payload_over_cap_with_bytes", with_tail(header("TNNQ", 1, 5, 65535, 67108864), 9), Bad, cap});
    // 4096 four-bit codes take 2048 B, and 2048 * 2^26 is exactly the cap. The cap is therefore
    // inclusive, and the next check reports that no payload follows.
    cases.push_back({"payload_at_cap_passes_to_length_check", header("TNNQ", 1, 4, 4096, 67108864), Bad,
                     length("truncated", 137438953472, 0)});

    cases.push_back({"payload_one_byte_short", cut(two, two.size() - 1), Bad, length("truncated", 16, 15)});
    cases.push_back({"payload_one_byte_long", with_tail(two, 1), Bad, length("has trailing bytes", 16, 17)});
    cases.push_back({"empty_index_with_a_trailing_byte", with_tail(header("TNNQ", 1, 2, 8, 0), 1), Bad,
                     length("has trailing bytes", 0, 1)});

    // Composition: a code swapped for its neighbour, in the second row.
    const tarnel::NormalCodeBook& book = tarnel::normal_code_book(16, 4);
    // The first row stays valid, so the fault must be reported for row 1, counting from zero.
    Bytes rows = valid_rows(16, 4, 1);
    const Bytes bumped = edited_row(16, 4, [&](std::vector<std::uint8_t>& c) {
        for (auto& x : c)
            if (x == book.code_of_rank[0]) {
                // Replacing a single occurrence leaves one code a count short and the other a
                // count over; the expected message names the one that fell short. Without the
                // break every occurrence would change and the count would not be bucket_size - 1.
                x = book.code_of_rank[15];
                break;
            }
    });
    rows.insert(rows.end(), bumped.begin(), bumped.end());
    cases.push_back({"second_row_composition", index_file(4, 16, 2, rows), Bad,
                     cat("TNNQ row 1 violates constant composition: code ", unsigned{book.code_of_rank[0]}, " has ",
                         book.bucket_size[book.code_of_rank[0]] - 1, " codes, expected ",
                         book.bucket_size[book.code_of_rank[0]], " (the code book's bucket size)")});
    // Padding: dim 13 leaves three padding positions; the last one set.
    const Bytes padded = edited_row(13, 5, [](std::vector<std::uint8_t>& c) { c[15] = 17; });
    cases.push_back({"padding_code", index_file(5, 13, 1, padded), Bad,
                     "TNNQ row 0 violates constant composition: padding position 15 holds code 17, expected 0"});
    return cases;
}

}  // namespace

class NormalFileLoadError : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(NormalFileLoadError, ReportsTheFirstFault) {
    const LoadErrorCase& c = GetParam();
    TempDir tmp;
    const std::string path = tmp.put("bad.tnnq", c.file);
    // Kind and message are both compared, so a file with two faults fails here if the loader's
    // checks change order.
    expect_io_error([&] { NormalRankQuant::load(path); }, c.kind, c.message);
}

INSTANTIATE_TEST_SUITE_P(Files, NormalFileLoadError, ::testing::ValuesIn(load_error_cases()),
                         [](const auto& info) { return info.param.name; });

// The lowest faulty row must be named, whichever thread finds its fault first.
TEST(NormalRankQuantFile, FirstFaultyRowOfManyIsReported) {
    // Enough rows for the check to run in parallel; rows 3000 and 700 broken.
    Bytes rows = valid_rows(16, 2, 4000);
    // Sixteen two-bit codes take 4 B, so row 700 covers bytes 2800 to 2803.
    const std::size_t rb = tarnel::normal_row_bytes(16, 2);
    std::fill(rows.begin() + 3000 * rb, rows.begin() + 3001 * rb, 0x00);  // every code 0
    std::fill(rows.begin() + 700 * rb, rows.begin() + 701 * rb, 0xFF);    // every code 3
    TempDir tmp;
    const std::string path = tmp.put("many.tnnq", index_file(2, 16, 4000, rows));
    try {
        NormalRankQuant::load(path);
        // Without this a load that wrongly succeeds would skip the handler and pass.
        ADD_FAILURE() << "loaded";
    } catch (const IoError& e) {
        // rfind from position 0 matches only at the start, so this tests the prefix and leaves the
        // rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind("TNNQ row 700 violates constant composition: ", 0), 0u) << e.what();
    }
}

TEST(NormalRankQuantFile, OsErrors) {
    TempDir tmp;
    expect_io_error([&] { NormalRankQuant::load(tmp.path("missing.tnnq")); }, IoKind::Os,
                    "No such file or directory (os error 2)");
    try {
        random_index(8, 2, 2, 1).write(tmp.path("no/such/dir.tnnq"));
        ADD_FAILURE() << "write into a missing directory succeeded";
    } catch (const IoError& e) {
        // Only the kind is checked here, not the message text; the casts let a mismatch print as
        // plain numbers.
        EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(IoKind::Os));
    }
}
