// The Rank index file: exact bytes written, round trips, every load error in
// the order the loader checks them, and crash-safe overwrites.

#include <gtest/gtest.h>

#include "file_test_support.hpp"
#include "test_support.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/index_file.hpp"
#include "rank.hpp"

namespace {

using tarnel::test_support::Bytes;
using tarnel::test_support::expect_io_error;
using tarnel::test_support::slurp;
using tarnel::test_support::TempDir;

using tarnel::BigBuffer;

using tarnel::test_support::as_vector;
// Checks an on-disk format from both sides against files assembled byte by byte, so a matching
// mistake in writer and loader cannot cancel out. The header and payload builders accept invalid
// values on purpose, and two small helpers lengthen or shorten their output; a table of such
// damaged files drives the load error tests. The remaining tests provoke real operating-system
// failures in a temporary directory, then inspect both the error and what is left on disk. One of
// them lowers a process-wide limit, which a scoped object puts back.
template <class T>
BigBuffer<T> as_big(const std::vector<T>& v) {
    return {v.begin(), v.end()};
}

namespace fs = std::filesystem;
using tarnel::IoError;
using tarnel::IoKind;
using tarnel::Rank;

// ---------------------------------------------------------------------------
// Building files by hand, independently of the writer.

void put_u32(Bytes& b, std::uint32_t v) {
    // Least significant byte first by shifting, so the result does not depend on the host's byte
    // order: 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Always 13 bytes: 4 of magic, 1 of version, 4 of dim and 4 of row count. Only the first four
// characters of magic are copied, without the terminator, and no field is validated.
Bytes header(const char* magic, std::uint8_t version, std::uint32_t dim, std::uint32_t n) {
    Bytes b(magic, magic + 4);
    b.push_back(version);
    put_u32(b, dim);
    put_u32(b, n);
    return b;
}

// The row count is derived from the data, so dim must not be zero and ranks should hold whole
// rows. The values themselves go in unchecked, which is how the cases with bad ranks are made.
Bytes rank_file(const char* magic, std::uint32_t dim, const std::vector<std::uint16_t>& ranks) {
    Bytes b = header(magic, 1, dim, static_cast<std::uint32_t>(ranks.size() / dim));
    for (std::uint16_t v : ranks) {
        b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(v >> 8));
    }
    return b;
}

// Works on its own copy and leaves the header alone, so the file ends up longer than the header
// declares.
Bytes with_tail(Bytes b, std::size_t extra) {
    b.resize(b.size() + extra, 0);
    return b;
}

// len must not exceed the size of b, since the end iterator is computed without a check.
Bytes cut(const Bytes& b, std::size_t len) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len)); }

// n random permutations of [0, dim), row after row.
std::vector<std::uint16_t> permutations(std::size_t dim, std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint16_t> out;
    std::vector<std::uint16_t> row(dim);
    std::iota(row.begin(), row.end(), std::uint16_t{0});
    for (std::size_t r = 0; r < n; ++r) {
        // Shuffles the previous row further instead of starting over; it remains a permutation of
        // the same values.
        std::shuffle(row.begin(), row.end(), rng);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Round trips: the writer's bytes are exactly the hand-built file, and
// loading them gives back the same index.

struct Shape {
    std::uint32_t dim;
    std::uint32_t n;
};

class RankFileRoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(RankFileRoundTrip, WritesExactBytesAndLoadsBack) {
    const auto [dim, n] = GetParam();
    TempDir tmp;
    const std::vector<std::uint16_t> ranks = permutations(dim, n, dim * 31 + n);
    // The index receives a copy because the original ranks are still needed for both comparisons
    // below.
    const Rank index = Rank::from_parts(dim, n, BigBuffer<std::uint16_t>(ranks.begin(), ranks.end()));

    const std::string path = tmp.path("index.tnr");
    index.write(path);
    // Byte equality with the hand-built file fixes the layout itself, which a round trip alone
    // would not.
    EXPECT_EQ(slurp(path), rank_file("TNR1", dim, ranks));
    // Exactly one directory entry also proves that the writer's temporary file is gone after
    // success.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"index.tnr"});

    const Rank back = Rank::load(path);
    EXPECT_EQ(back.dim(), dim);
    EXPECT_EQ(back.len(), n);
    EXPECT_EQ(as_vector(back.ranks()), ranks);
}

// Empty, all-in-one-buffer, exactly one buffer (8192 B with the header's
// first bytes), and payloads read straight past the buffer.
INSTANTIATE_TEST_SUITE_P(Shapes, RankFileRoundTrip,
                         ::testing::Values(Shape{3, 0}, Shape{65535, 0}, Shape{4, 3}, Shape{300, 2},
                                           Shape{4096, 1}, Shape{5000, 3}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, hence
                             // forms like dim300_n2.
                             return "dim" + std::to_string(info.param.dim) + "_n" + std::to_string(info.param.n);
                         });

TEST(RankFile, EmptyIndexIsJustTheHeader) {
    TempDir tmp;
    const std::string path = tmp.path("empty.tnr");
    Rank::from_parts(7, 0, {}).write(path);
    // Thirteen bytes: the magic, version 1, dim 7 and a row count of 0, the last two as four
    // little-endian bytes each.
    const Bytes expected = {'T', 'N', 'R', '1', 1, 7, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(slurp(path), expected);
}

// The old magic matters only on input. The index does not carry it along, so writing it again
// changes the magic and keeps dim, count and payload.
TEST(RankFile, LegacyMagicLoadsAndIsRewrittenWithTheCurrentOne) {
    TempDir tmp;
    const std::vector<std::uint16_t> ranks = permutations(300, 2, 7);
    const Rank index = Rank::load(tmp.put("old.tnr", rank_file("KWR1", 300, ranks)));
    EXPECT_EQ(index.dim(), 300u);
    EXPECT_EQ(as_vector(index.ranks()), ranks);

    const std::string path = tmp.path("new.tnr");
    index.write(path);
    EXPECT_EQ(slurp(path), rank_file("TNR1", 300, ranks));
}

// ---------------------------------------------------------------------------
// Load errors, each with a crafted file. The loader checks in a fixed order,
// so several rows hold a second fault that must not be the one reported.

struct LoadErrorCase {
    // Becomes part of the test name, so it has to be unique and limited to letters, digits and
    // underscores.
    std::string name;
    Bytes file;
    IoKind kind;
    std::string message;
};

// The text says TNR1 even for files with the KWR1 magic, as the legacy cases below confirm.
std::string trunc(const char* field) { return std::string("TNR1 header truncated while reading ") + field; }
// Remaining counts the bytes after the 13-byte header, not the size of the file.
std::string length_msg(const char* what, std::uint64_t declared, std::uint64_t remaining) {
    return tarnel::cat("TNR1 payload ", what, ": header declares ", declared, " B but file has ", remaining,
                       " B remaining");
}
const char* const WRONG_MAGIC = "not an TNR1/KWR1 (Rank) file: wrong magic";
// Ends the out-of-range message only; the message for a repeated value names the row and has its
// own wording.
const char* const PERM = "; ranks must be a permutation of [0, dim)";

// A file that ends inside the header is reported as UnexpectedEof. A payload of the wrong length
// is InvalidData instead, because the declared size is compared with what the file holds.
std::vector<LoadErrorCase> load_error_cases() {
    constexpr auto Eof = IoKind::UnexpectedEof;
    constexpr auto Bad = IoKind::InvalidData;
    std::vector<LoadErrorCase> cases;

    // A header cut inside each field.
    const Bytes valid = rank_file("TNR1", 3, {2, 0, 1});
    // Indexed by the number of bytes present, which names the field holding the first absent byte:
    // with 4 bytes the version is next, with 5 the dim, with 9 the row count.
    const char* fields[13] = {"magic", "magic", "magic", "magic", "version", "dim",      "dim",
                              "dim",   "dim",   "n_vectors", "n_vectors", "n_vectors", "n_vectors"};
    for (std::size_t len = 0; len < 13; ++len)
        cases.push_back({"cut_at_" + std::to_string(len), cut(valid, len), Eof, trunc(fields[len])});
    // Seven bytes are the magic, the version and half of dim.
    cases.push_back({"legacy_cut_in_dim", cut(rank_file("KWR1", 3, {2, 0, 1}), 7), Eof, trunc("dim")});

    cases.push_back({"magic_of_another_format", rank_file("TNRQ", 3, {2, 0, 1}), Bad, WRONG_MAGIC});
    cases.push_back({"lowercase_magic", rank_file("tnr1", 3, {2, 0, 1}), Bad, WRONG_MAGIC});
    // Four wrong bytes are also a truncated header. The magic is judged as soon as it is read, so
    // the kind is InvalidData and not UnexpectedEof.
    cases.push_back({"wrong_magic_before_truncation", Bytes{'X', 'X', 'X', 'X'}, Bad, WRONG_MAGIC});

    cases.push_back({"version_0", header("TNR1", 0, 3, 0), Bad, "unsupported TNR1 version: 0"});
    cases.push_back({"version_2", header("TNR1", 2, 3, 0), Bad, "unsupported TNR1 version: 2"});
    cases.push_back({"legacy_version_255", header("KWR1", 255, 3, 0), Bad, "unsupported TNR1 version: 255"});
    // Dim 0 is a second fault here, which must stay unreported because the version is checked
    // first.
    cases.push_back({"version_before_dim", header("TNR1", 2, 0, 0), Bad, "unsupported TNR1 version: 2"});

    cases.push_back({"dim_0", header("TNR1", 1, 0, 0), Bad, "dim 0 out of range [2, 65535]"});
    cases.push_back({"dim_1", header("TNR1", 1, 1, 0), Bad, "dim 1 out of range [2, 65535]"});
    // The dim field is 32 bits wide although the limit fits in 16; a loader that narrowed it first
    // would see 0 here and report the wrong value.
    cases.push_back({"dim_65536", header("TNR1", 1, 65536, 0), Bad, "dim 65536 out of range [2, 65535]"});
    cases.push_back({"dim_u32_max", header("TNR1", 1, 0xFFFFFFFF, 0), Bad, "dim 4294967295 out of range [2, 65535]"});
    // Nine bytes end right after dim, so the bad dim has to be reported before the loader notices
    // that the row count is absent.
    cases.push_back({"dim_checked_before_n_is_read", cut(header("TNR1", 1, 1, 0), 9), Bad,
                     "dim 1 out of range [2, 65535]"});

    cases.push_back({"n_over_max", header("TNR1", 1, 2, 67108865), Bad,
                     "n_vectors 67108865 exceeds MAX_VECTORS=67108864"});
    // The largest permitted count gets past the count check, and 67108864 * 2 * 2 = 268435456
    // declared bytes then meet an empty payload.
    cases.push_back({"n_at_max_passes_to_length_check", header("TNR1", 1, 2, 67108864), Bad,
                     length_msg("truncated", 268435456, 0)});

    // 65535 * 1048593 * 2 B is just over the cap; the file length never matters.
    const std::string cap = "payload 137439084510 B exceeds MAX_PAYLOAD=137438953472";
    cases.push_back({"payload_over_cap", header("TNR1", 1, 65535, 1048593), Bad, cap});
    cases.push_back({"payload_over_cap_with_bytes", with_tail(header("TNR1", 1, 65535, 1048593), 10), Bad, cap});
    // One row fewer gives 65535 * 1048592 * 2 = 137438953440, which is 32 bytes under the cap, so
    // the length check is the one that reports.
    cases.push_back({"payload_at_cap_passes_to_length_check", header("TNR1", 1, 65535, 1048592), Bad,
                     length_msg("truncated", 137438953440, 0)});

    const Bytes two_rows = rank_file("TNR1", 3, {2, 0, 1, 0, 1, 2});
    // Two rows of three 2-byte ranks declare 12 bytes; one is cut off, leaving 11.
    cases.push_back({"payload_one_byte_short", cut(two_rows, two_rows.size() - 1), Bad,
                     length_msg("truncated", 12, 11)});
    cases.push_back({"payload_one_byte_long", with_tail(two_rows, 1), Bad, length_msg("has trailing bytes", 12, 13)});
    // A declared payload of zero is still compared with the file, so a stray byte after an empty
    // index is an error.
    cases.push_back({"empty_index_with_a_trailing_byte", with_tail(header("TNR1", 1, 3, 0), 1), Bad,
                     length_msg("has trailing bytes", 0, 1)});
    // The full file has 13 + 6 = 19 bytes; cutting it to 18 leaves 5 of the 6.
    cases.push_back({"legacy_payload_short", cut(rank_file("KWR1", 3, {2, 0, 1}), 18), Bad,
                     length_msg("truncated", 6, 5)});

    cases.push_back({"rank_equal_to_dim", rank_file("TNR1", 3, {0, 3, 1}), Bad,
                     std::string("TNR1 rank value 3 >= dim (3)") + PERM});
    // 256 is stored as 00 01; reading it big-endian would give a valid 1.
    cases.push_back({"rank_256_little_endian", rank_file("TNR1", 3, {0, 256, 2}), Bad,
                     std::string("TNR1 rank value 256 >= dim (3)") + PERM});
    // The largest 16-bit value equals the largest dim, so the range check still matters there:
    // valid ranks end at 65534.
    cases.push_back({"rank_u16_max", rank_file("TNR1", 65535, std::vector<std::uint16_t>(65535, 65535)), Bad,
                     std::string("TNR1 rank value 65535 >= dim (65535)") + PERM});
    cases.push_back({"first_row_starts_0_0", rank_file("TNR1", 3, {0, 0, 1}), Bad,
                     "TNR1 row 0 is not a permutation of [0, dim): value 0 repeats"});
    // Identical valid rows must not count as repeats of one another.
    cases.push_back({"fourth_row_repeats",
                     rank_file("TNR1", 4, {1, 0, 2, 3, 1, 0, 2, 3, 1, 0, 2, 3, 2, 1, 2, 0}), Bad,
                     "TNR1 row 3 is not a permutation of [0, dim): value 2 repeats"});
    // This case and the next hold the same two faults in opposite order. Values are judged one at
    // a time from the left, both for range and for repeats, so the earlier fault is reported.
    cases.push_back({"repeat_before_out_of_range", rank_file("TNR1", 3, {1, 1, 5}), Bad,
                     "TNR1 row 0 is not a permutation of [0, dim): value 1 repeats"});
    cases.push_back({"out_of_range_before_repeat", rank_file("TNR1", 3, {5, 1, 1}), Bad,
                     std::string("TNR1 rank value 5 >= dim (3)") + PERM});
    // Row 2 starts with an out-of-range 9, but row 1 repeats a value first, so no pass over the
    // whole payload may look for range errors ahead of the repeats.
    cases.push_back({"first_bad_row_wins", rank_file("TNR1", 3, {0, 1, 2, 0, 2, 2, 9, 0, 1}), Bad,
                     "TNR1 row 1 is not a permutation of [0, dim): value 2 repeats"});
    cases.push_back({"legacy_content_error", rank_file("KWR1", 2, {1, 1}), Bad,
                     "TNR1 row 0 is not a permutation of [0, dim): value 1 repeats"});
    return cases;
}

class RankFileLoadError : public ::testing::TestWithParam<LoadErrorCase> {};

// Compares both kind and full message, so changing the loader's wording or the order of its checks
// shows up here.
TEST_P(RankFileLoadError, ReportsTheFirstFault) {
    const LoadErrorCase& c = GetParam();
    TempDir tmp;
    const std::string path = tmp.put("bad.tnr", c.file);
    expect_io_error([&] { Rank::load(path); }, c.kind, c.message);
}

INSTANTIATE_TEST_SUITE_P(Files, RankFileLoadError, ::testing::ValuesIn(load_error_cases()),
                         [](const auto& info) { return info.param.name; });

// Companion to the dim errors above: 2 and 65535 are themselves accepted. The second part loads a
// real payload at the smallest dim, where only two permutations exist.
TEST(RankFile, LoadsBoundaryDims) {
    TempDir tmp;
    for (std::uint32_t dim : {2u, 65535u}) {
        const Rank r = Rank::load(tmp.put("edge.tnr", header("TNR1", 1, dim, 0)));
        EXPECT_EQ(r.dim(), dim);
        EXPECT_EQ(r.len(), 0u);
    }
    const Rank two = Rank::load(tmp.put("two.tnr", rank_file("TNR1", 2, {1, 0, 0, 1})));
    EXPECT_EQ(as_vector(two.ranks()), (std::vector<std::uint16_t>{1, 0, 0, 1}));
}

TEST(RankFile, PayloadSizeChecks) {
    using namespace tarnel::io;
    // This product is far above MAX_PAYLOAD yet accepted: the multiplication only guards against
    // overflow, and the cap is a separate check that has to follow it.
    EXPECT_EQ(checked_size_mul(RANK_FORMAT, 65535, 67108864), 65535ull * 67108864ull);
    // The true product is 2^64, which would wrap to 0 in 64 bits and then pass any upper limit.
    expect_io_error([] { checked_size_mul(RANK_FORMAT, 1ull << 32, 1ull << 32); }, IoKind::InvalidData,
                    "TNR1 payload size overflows usize");
    expect_io_error([] { checked_size_mul(RANK_FORMAT, (1ull << 63), 2); }, IoKind::InvalidData,
                    "TNR1 payload size overflows usize");
    // The cap is inclusive; one byte more is refused.
    EXPECT_NO_THROW(check_payload_cap(tarnel::MAX_PAYLOAD));
    expect_io_error([] { check_payload_cap(tarnel::MAX_PAYLOAD + 1); }, IoKind::InvalidData,
                    "payload 137438953473 B exceeds MAX_PAYLOAD=137438953472");
}

// ---------------------------------------------------------------------------
// Operating-system failures.

TEST(RankFile, OsErrorsCarryTheSystemMessage) {
    TempDir tmp;
    const Rank index = Rank::from_parts(3, 1, {2, 0, 1});
    const std::string missing = tmp.path("no-such-dir/index.tnr");
    // Reading and writing must both pass on the system's own message and number, not a general
    // failure text.
    expect_io_error([&] { Rank::load(missing); }, IoKind::Os, "No such file or directory (os error 2)");
    expect_io_error([&] { index.write(missing); }, IoKind::Os, "No such file or directory (os error 2)");

    // A regular file stands where a directory is needed, which the system reports differently from
    // a path that does not exist.
    const std::string under_file = tmp.put("plain", {1, 2, 3}) + "/index.tnr";
    expect_io_error([&] { index.write(under_file); }, IoKind::Os, "Not a directory (os error 20)");

    // Opening a directory succeeds; the read error must surface as such, not
    // as a truncated header.
    fs::create_directory(tmp.path("a-dir"));
    expect_io_error([&] { Rank::load(tmp.path("a-dir")); }, IoKind::Os, "Is a directory (os error 21)");

    // The failed writes must have left nothing behind: only the entries created by the test itself
    // are present.
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"a-dir", "plain"}));
}

// ---------------------------------------------------------------------------
// Overwrites go through a temporary file: a failed write leaves whatever was
// at the path untouched and no temporary file behind.

TEST(RankFileAtomicWrite, ReplacesAnExistingFile) {
    TempDir tmp;
    // The old file is much larger than the new one, 100000 bytes against 13 + 20 = 33, so any
    // leftover tail would break the byte comparison.
    const std::string path = tmp.put("index.tnr", Bytes(100000, 0xAB));
    const std::vector<std::uint16_t> ranks = permutations(5, 2, 3);
    Rank::from_parts(5, 2, BigBuffer<std::uint16_t>(ranks.begin(), ranks.end())).write(path);
    EXPECT_EQ(slurp(path), rank_file("TNR1", 5, ranks));
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"index.tnr"});
}

// The data can be written in full here, and the failure comes only when the finished file is to
// take a name held by a directory. That exercises the cleanup after a late error.
TEST(RankFileAtomicWrite, DirectoryAtThePathSurvivesAFailedRename) {
    TempDir tmp;
    const std::string path = tmp.path("index.tnr");
    fs::create_directory(path);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the write is attempted.
    std::ofstream(path + "/keep") << "x";

    expect_io_error([&] { Rank::from_parts(3, 1, {2, 0, 1}).write(path); }, IoKind::Os,
                    "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(slurp(path + "/keep"), Bytes{'x'});
    // The directory is the only entry, so the temporary file was removed after the rename failed.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"index.tnr"});
}

// Caps this process's file size (works as root too) and restores it.
class FileSizeLimit {
public:
    // Lowers only the soft limit, which a process may raise again up to the hard limit without
    // privileges. Failure is recorded instead of thrown, so callers have to check ok() before
    // relying on the cap.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Exceeding the limit raises SIGXFSZ, whose default action ends the process. With the
        // signal ignored, the write call fails with error 27 instead, so this must come before the
        // limit is set.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        lim.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    // Undoes the steps in reverse: the limit is lifted while the signal is still ignored, so no
    // write can trigger the default action in between.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
    bool ok_ = false;
};

TEST(RankFileAtomicWrite, WriteFailingHalfwayKeepsTheOldFile) {
    TempDir tmp;
    const Bytes old = rank_file("TNR1", 3, {2, 0, 1});
    const std::string path = tmp.put("index.tnr", old);
    // 120000 B of payload: the header and the first buffer go out before the
    // limit bites.
    const Rank big = Rank::from_parts(1000, 60, as_big(permutations(1000, 60, 11)));
    {
        // The limit applies to the whole process, so it lives only in this block and is gone
        // before the files are read back. 16384 bytes are well below the 120013 the complete file
        // needs.
        FileSizeLimit limit(16384);
        ASSERT_TRUE(limit.ok());
        expect_io_error([&] { big.write(path); }, IoKind::Os, "File too large (os error 27)");
        // The second write has no earlier file at its path, so failure must leave that path absent
        // instead of holding a partial index.
        expect_io_error([&] { big.write(tmp.path("fresh.tnr")); }, IoKind::Os, "File too large (os error 27)");
    }
    EXPECT_EQ(slurp(path), old);
    // Covers both failures at once: neither fresh.tnr nor a temporary file may remain beside the
    // old index.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"index.tnr"});
}

}  // namespace
