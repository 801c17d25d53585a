// The RankQuant index file: exact bytes written, round trips, the legacy
// magic, every load error in the order the loader checks them, and the
// refusal to write 8-bit indexes.
#include <gtest/gtest.h>

#include "file_test_support.hpp"
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/index_file.hpp"
#include "quant.hpp"
#include "transform.hpp"

namespace {

using tarnel::test_support::Bytes;
using tarnel::test_support::expect_io_error;
using tarnel::test_support::slurp;
using tarnel::test_support::TempDir;

namespace fs = std::filesystem;
using tarnel::IoError;
using tarnel::IoKind;
using tarnel::RankQuant;

// Appends the value least significant byte first, whatever the byte order of the host. 65520
// (0xFFF0) becomes F0 FF 00 00.
void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Builds the 14-byte header: four magic bytes, version, bits, then dim and row count as four bytes
// each. Nothing is validated, so the error cases can ask for impossible fields. The magic must
// supply at least four characters; its terminating NUL is not copied.
Bytes header(const char* magic, std::uint8_t version, std::uint8_t bits, std::uint32_t dim, std::uint32_t n) {
    Bytes b(magic, magic + 4);
    b.push_back(version);
    b.push_back(bits);
    put_u32(b, dim);
    put_u32(b, n);
    return b;
}

Bytes quant_file(const char* magic, std::uint8_t bits, std::uint32_t dim, const Bytes& codes) {
    // Rows are packed without padding, so dim 8 at 2 bits takes 2 bytes. The division is exact
    // only when the codes of a row fill whole bytes.
    const std::uint32_t row_bytes = dim * bits / 8;
    // The row count is derived from the payload, so the header agrees with it: four code bytes at
    // 2 bytes per row declare 2 rows. The zero test keeps a row size that rounds down to 0 from
    // dividing by zero.
    Bytes b = header(magic, 1, bits, dim, row_bytes ? static_cast<std::uint32_t>(codes.size() / row_bytes) : 0);
    b.insert(b.end(), codes.begin(), codes.end());
    return b;
}

// Adds zero bytes after the file and leaves the header alone, so the declared payload becomes
// shorter than what follows it.
Bytes with_tail(Bytes b, std::size_t extra) {
    b.resize(b.size() + extra, 0);
    return b;
}

// Keeps the first len bytes, with the header fields that survive unchanged. len must not exceed
// b.size(), or the end iterator runs past the buffer.
Bytes cut(const Bytes& b, std::size_t len) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len)); }

// The same arguments give the same rows within one standard library, so a failure can be repeated.
// With n = 0 the vector is empty and add receives a length of 0.
RankQuant random_index(std::uint32_t dim, std::uint8_t bits, std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    std::vector<float> rows(n * dim);
    for (float& x : rows) x = normal(gen);
    RankQuant index(dim, bits);
    // The length passed is the number of floats, n * dim, not the number of rows.
    index.add(rows.data(), rows.size());
    return index;
}

}  // namespace

// ---------------------------------------------------------------------------
// Round trips.

namespace {

// One index to write and reload. dim must be a multiple of 2^bits and its codes must fill whole
// bytes, since the loader rejects other shapes.
struct Shape {
    std::uint32_t dim;
    std::uint8_t bits;
    std::uint32_t n;
};

}  // namespace

class RankQuantFileRoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(RankQuantFileRoundTrip, WritesExactBytesAndLoadsBack) {
    const auto [dim, bits, n] = GetParam();
    TempDir tmp;
    const RankQuant index = random_index(dim, bits, n, dim + bits + n);
    const std::string path = tmp.path("index.tnrq");
    index.write(path);
    // Copied into Bytes because codes() returns a different container type, while quant_file and
    // slurp work on Bytes.
    const Bytes codes(index.codes().begin(), index.codes().end());
    EXPECT_EQ(slurp(path), quant_file("TNRQ", bits, dim, codes));
    // The directory must hold the index alone, so a temporary file left behind by write would fail
    // here.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"index.tnrq"});

    const RankQuant back = RankQuant::load(path);
    EXPECT_EQ(back.dim(), dim);
    EXPECT_EQ(back.bits(), bits);
    EXPECT_EQ(back.len(), n);
    EXPECT_TRUE(back.constant_composition());
    EXPECT_EQ(back.codes(), index.codes());
}

// Empty (just the 14-byte header), small, and payloads past the 8 KiB buffer.
INSTANTIATE_TEST_SUITE_P(Shapes, RankQuantFileRoundTrip,
                         ::testing::Values(Shape{8, 1, 0}, Shape{16, 4, 0}, Shape{8, 1, 5}, Shape{8, 2, 3},
                                           Shape{16, 4, 2}, Shape{384, 1, 300}, Shape{384, 2, 100},
                                           Shape{768, 4, 40}),
                         [](const auto& info) {
                             // These become gtest test names, so they use only letters, digits and
                             // underscores and must differ between shapes, as in dim8_bits1_n5.
                             return "dim" + std::to_string(info.param.dim) + "_bits" +
                                    std::to_string(unsigned{info.param.bits}) + "_n" + std::to_string(info.param.n);
                         });

// The old magic is accepted on input only: the codes load unchanged, and writing them again yields
// a file that differs from the source in its magic alone.
TEST(RankQuantFile, LegacyMagicLoadsAndIsRewrittenWithTheCurrentOne) {
    TempDir tmp;
    const Bytes codes = {0x1B, 0x1B, 0x8D, 0xE1};  // two rows, bits 2, dim 8
    const RankQuant index = RankQuant::load(tmp.put("old.kwrq", quant_file("KWRQ", 2, 8, codes)));
    EXPECT_EQ(index.len(), 2u);
    EXPECT_EQ(index.codes(), tarnel::BigBuffer<std::uint8_t>(codes.begin(), codes.end()));
    const std::string path = tmp.path("new.tnrq");
    index.write(path);
    EXPECT_EQ(slurp(path), quant_file("TNRQ", 2, 8, codes));
}

// ---------------------------------------------------------------------------
// Load errors, one crafted file each. Several files hold a second fault that
// a later check would report, to pin the order.

struct LoadErrorCase {
    // Becomes the gtest parameter name, so it must be unique in the list and hold only letters,
    // digits and underscores.
    std::string name;
    Bytes file;
    IoKind kind;
    std::string message;
};

std::string trunc(const char* field) { return std::string("TNRQ header truncated while reading ") + field; }
// declared is the row count times the bytes per row; remaining counts what follows the 14-byte
// header, not the whole file.
std::string length_msg(const char* what, std::uint64_t declared, std::uint64_t remaining) {
    return tarnel::cat("TNRQ payload ", what, ": header declares ", declared, " B but file has ", remaining,
                       " B remaining");
}
// want is the same for each bucket of a row: dim 8 at 2 bits has four buckets of 2 codes.
std::string composition(std::uint64_t row, unsigned bucket, std::uint64_t have, std::uint64_t want) {
    return tarnel::cat("TNRQ row ", row, " violates constant composition: bucket ", bucket, " has ", have,
                       " codes, expected ", want, " (= dim / 2^bits)");
}

// The cases follow the order of the checks: header fields as they are read, then the payload cap,
// the payload length, and last the composition of each row. A new check belongs at its own place
// in that order.
std::vector<LoadErrorCase> load_error_cases() {
    constexpr auto Eof = IoKind::UnexpectedEof;
    constexpr auto Bad = IoKind::InvalidData;
    std::vector<LoadErrorCase> cases;

    const Bytes valid = quant_file("TNRQ", 2, 8, {0x1B, 0x1B});
    // Indexed by the length of the cut file: with len bytes present, byte len is the first one
    // missing, and the entry names the field that owns it. A 6-byte file ends after bits, so
    // reading dim fails.
    const char* fields[14] = {"magic", "magic", "magic", "magic", "version", "bits", "dim",
                              "dim",   "dim",   "dim",   "n_vectors", "n_vectors", "n_vectors", "n_vectors"};
    for (std::size_t len = 0; len < 14; ++len)
        cases.push_back({"cut_at_" + std::to_string(len), cut(valid, len), Eof, trunc(fields[len])});

    const std::string wrong = "not an TNRQ/KWRQ (RankQuant) file: wrong magic";
    cases.push_back({"rank_file_magic", quant_file("TNR1", 2, 8, {0x1B, 0x1B}), Bad, wrong});
    // The magic is compared case by case, so lowercase letters do not match.
    cases.push_back({"lowercase_magic", quant_file("tnrq", 2, 8, {0x1B, 0x1B}), Bad, wrong});
    cases.push_back({"version_2", header("TNRQ", 2, 2, 8, 0), Bad, "unsupported TNRQ version: 2"});
    // The bits value 9 is a second fault, and version 0 must be reported before it. The message
    // says TNRQ even though the file carries the legacy magic.
    cases.push_back({"legacy_version_0", header("KWRQ", 0, 9, 8, 0), Bad, "unsupported TNRQ version: 0"});

    // 8 is a valid width in memory but not in a file, so the loader has to refuse it along with
    // the meaningless widths.
    for (unsigned bits : {0u, 3u, 8u, 255u})
        cases.push_back({"bits_" + std::to_string(bits), header("TNRQ", 1, static_cast<std::uint8_t>(bits), 8, 0), Bad,
                         tarnel::cat("unsupported TNRQ bits: ", bits, " (expected 1, 2, or 4)")});
    // Six bytes end right after bits. If dim were read before bits was checked, this would come
    // out as a truncated header instead.
    cases.push_back({"bits_checked_before_dim_is_read", cut(header("TNRQ", 1, 3, 8, 0), 6), Bad,
                     "unsupported TNRQ bits: 3 (expected 1, 2, or 4)"});

    // 1 is also no multiple of 2^1, so this pins the range check ahead of the divisibility check.
    // In the next two cases, 0 and 65536 divide evenly by 2^bits, and only the range check can
    // stop them.
    cases.push_back({"dim_1", header("TNRQ", 1, 1, 1, 0), Bad, "dim 1 out of range [2, 65535]"});
    cases.push_back({"dim_0", header("TNRQ", 1, 2, 0, 0), Bad, "dim 0 out of range [2, 65535]"});
    cases.push_back({"dim_65536", header("TNRQ", 1, 4, 65536, 0), Bad, "dim 65536 out of range [2, 65535]"});
    const std::string not_pow = "; constant-composition invariant violated";
    cases.push_back({"bits4_dim8", header("TNRQ", 1, 4, 8, 0), Bad,
                     "TNRQ dim 8 is not a multiple of 2^bits = 16" + not_pow});
    // 6 is a multiple of neither 2^bits nor codes_per_byte, both 4 at this width; the 2^bits
    // message has to win.
    cases.push_back({"bits2_dim6", header("TNRQ", 1, 2, 6, 0), Bad,
                     "TNRQ dim 6 is not a multiple of 2^bits = 4" + not_pow});
    // 6 divides by 2^1 but leaves a byte partly filled. Of the three widths only 1 bit can fail
    // this check alone, because 8 codes share a byte while 2^bits is just 2.
    cases.push_back({"bits1_dim6", header("TNRQ", 1, 1, 6, 0), Bad,
                     "TNRQ dim 6 is not a multiple of codes_per_byte = 8"});
    // Ten bytes stop right before n_vectors, so a loader that read the count first would report a
    // truncated header.
    cases.push_back({"dim_checked_before_n_is_read", cut(header("TNRQ", 1, 4, 8, 0), 10), Bad,
                     "TNRQ dim 8 is not a multiple of 2^bits = 16" + not_pow});

    // One past 2^26. Rows here take a single byte, which keeps the payload far below its own cap
    // and leaves the count as the only limit broken.
    cases.push_back({"n_over_max", header("TNRQ", 1, 1, 8, 67108865), Bad,
                     "n_vectors 67108865 exceeds MAX_VECTORS=67108864"});
    // 32760 B per row times 2^26 rows is far over the cap; the file length never matters.
    const std::string cap = "payload 2198486384640 B exceeds MAX_PAYLOAD=137438953472";
    // The product does not fit in 32 bits, so the size has to be computed in a wider type before
    // it is compared.
    cases.push_back({"payload_over_cap", header("TNRQ", 1, 4, 65520, 67108864), Bad, cap});
    cases.push_back({"payload_over_cap_with_bytes", with_tail(header("TNRQ", 1, 4, 65520, 67108864), 9), Bad, cap});
    // 4096 codes at 4 bits are 2048 B, and 2^11 * 2^26 = 2^37 is exactly the cap. The limit is
    // inclusive, so the fault reported is the missing payload.
    cases.push_back({"payload_at_cap_passes_to_length_check", header("TNRQ", 1, 4, 4096, 67108864), Bad,
                     length_msg("truncated", 137438953472, 0)});

    const Bytes two_rows = quant_file("TNRQ", 2, 8, {0x1B, 0x1B, 0x8D, 0xE1});
    cases.push_back({"payload_one_byte_short", cut(two_rows, two_rows.size() - 1), Bad,
                     length_msg("truncated", 4, 3)});
    cases.push_back({"payload_one_byte_long", with_tail(two_rows, 1), Bad, length_msg("has trailing bytes", 4, 5)});
    // With no rows the declared payload is 0 B, and the file must end with the header.
    cases.push_back({"empty_index_with_a_trailing_byte", with_tail(header("TNRQ", 1, 1, 8, 0), 1), Bad,
                     length_msg("has trailing bytes", 0, 1)});

    // Codes 0 0 0 0 0 1 2 3: five zeros where two belong.
    cases.push_back({"bits2_five_zeros", quant_file("TNRQ", 2, 8, {0x00, 0x1B}), Bad, composition(0, 0, 5, 2)});
    // Row 1 holds codes 0 0 1 1 1 2 3 3: bucket 0 is right, bucket 1 is the first wrong one.
    cases.push_back({"bits2_second_row_bucket_1", quant_file("TNRQ", 2, 8, {0x1B, 0x1B, 0x05, 0x6F}), Bad,
                     composition(1, 1, 3, 2)});
    // 0xAC has four ones and four zeros, so row 0 passes. 0xFF gives bucket 0 no codes and bucket
    // 1 eight; the lower bucket is reported.
    cases.push_back({"bits1_all_ones", quant_file("TNRQ", 1, 8, {0xAC, 0xFF}), Bad, composition(1, 0, 0, 4)});
    // The low nibble is a code of its own: 0x01 0x23 ... 0xEE repeats 14 instead of ending with 15.
    cases.push_back({"bits4_low_nibble", quant_file("TNRQ", 4, 16, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEE}),
                     Bad, composition(0, 14, 2, 1)});
    // Legacy files get the same content check. FF 00 splits 8 and 8; FF 01 has nine ones and seven
    // zeros.
    cases.push_back({"legacy_content_error", quant_file("KWRQ", 1, 16, {0xFF, 0x00, 0xFF, 0x01}), Bad,
                     composition(1, 0, 7, 8)});
    return cases;
}

class RankQuantFileLoadError : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(RankQuantFileLoadError, ReportsTheFirstFault) {
    const LoadErrorCase& c = GetParam();
    TempDir tmp;
    const std::string path = tmp.put("bad.tnrq", c.file);
    expect_io_error([&] { RankQuant::load(path); }, c.kind, c.message);
}

INSTANTIATE_TEST_SUITE_P(Files, RankQuantFileLoadError, ::testing::ValuesIn(load_error_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(RankQuantFile, AcceptsEveryBucketedPermutationLayout) {
    TempDir tmp;
    // One row per width whose codes each appear dim / 2^bits times.
    const RankQuant one = RankQuant::load(tmp.put("1.tnrq", quant_file("TNRQ", 1, 8, {0xAC})));
    const RankQuant two = RankQuant::load(tmp.put("2.tnrq", quant_file("TNRQ", 2, 8, {0x1B, 0x1B})));
    const RankQuant four = RankQuant::load(
        tmp.put("4.tnrq", quant_file("TNRQ", 4, 16, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10})));
    EXPECT_EQ(one.len(), 1u);
    EXPECT_EQ(two.len(), 1u);
    EXPECT_EQ(four.len(), 1u);
    EXPECT_EQ(four.repr(), "RankQuant(dim=16, bits=4, n=1)");
    // 65520 is the largest multiple of 16 within the 65535 limit. With no rows, the header alone
    // is a complete file.
    EXPECT_EQ(RankQuant::load(tmp.put("edge.tnrq", header("TNRQ", 1, 4, 65520, 0))).dim(), 65520u);
}

TEST(RankQuantFile, OsErrors) {
    TempDir tmp;
    expect_io_error([&] { RankQuant::load(tmp.path("missing.tnrq")); }, IoKind::Os,
                    "No such file or directory (os error 2)");
    // Only the kind is checked here, so the exception is caught by hand; ADD_FAILURE covers the
    // path where write returns without throwing.
    try {
        random_index(8, 1, 2, 1).write(tmp.path("no/such/dir.tnrq"));
        ADD_FAILURE() << "write into a missing directory succeeded";
    } catch (const IoError& e) {
        EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(IoKind::Os));
    }
}

// ---------------------------------------------------------------------------
// 8-bit indexes have no file form; the refusal comes before the filesystem.

TEST(RankQuantFile, EightBitWriteIsRefusedWithoutTouchingTheFilesystem) {
    // The three escapes are the UTF-8 bytes of the element-of sign. A hex escape takes in every
    // hex digit that follows, so the space after the last one also ends it.
    const std::string message =
        "RankQuant b=8 persistence is not supported yet (the .tnrq loader accepts bits \xE2\x88\x88 {1, 2, 4}); b=8 "
        "is an in-memory evidence surface in this phase";
    TempDir tmp;
    const Bytes old = quant_file("TNRQ", 2, 8, {0x1B, 0x1B});
    const std::string existing = tmp.put("existing.tnrq", old);
    // One index holds rows and the other is empty, so the refusal must depend on the width and not
    // on there being codes to save.
    for (const RankQuant& index : {random_index(256, 8, 3, 2), random_index(300, 8, 0, 3)}) {
        expect_io_error([&] { index.write(existing); }, IoKind::Unsupported, message);
        expect_io_error([&] { index.write(tmp.path("fresh.tnrq")); }, IoKind::Unsupported, message);
        // Refused before the directory is even looked at.
        expect_io_error([&] { index.write(tmp.path("no/such/dir.tnrq")); }, IoKind::Unsupported, message);
    }
    // The old file keeps its bytes, and neither fresh.tnrq nor a temporary file has appeared
    // beside it.
    EXPECT_EQ(slurp(existing), old);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"existing.tnrq"});
}
