// Index-file headers read on their own: every format as its index writes it,
// the older magics, and the failures, which name the path (content) or keep
// the operating system's error number (open).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "bitmap.hpp"
#include "file_test_support.hpp"
#include "index_header.hpp"
#include "normal_quant.hpp"
#include "normal_test_support.hpp"
#include "quant.hpp"
#include "rank.hpp"
#include "sign_bitmap.hpp"

using namespace tarnel;
using tarnel::test_support::Bytes;
using tarnel::test_support::expect_io_error;
using tarnel::test_support::normal_floats;
using tarnel::test_support::slurp;
using tarnel::test_support::TempDir;

namespace {

// What describe_index_file should report for one file. A field the format does not have is
// expected as 0, so a Rank row has 0 for both bits and n_top.
struct Expected {
    const char* kind;
    std::uint64_t dim, n, bytes_per_vec, bits, n_top;
};

// Checks the file length from two sides: the reported file_bytes must equal the bytes really on
// disk, and must also equal the payload's start plus n rows of bytes_per_vec. A wrong row size or
// offset therefore fails even if the reader reports it consistently.
void expect_header(const std::string& path, const Expected& want) {
    SCOPED_TRACE(want.kind);
    const IndexFileInfo info = describe_index_file(path);
    EXPECT_STREQ(info.header.format->name, want.kind);
    // The same flag picks the payload's start below: a version 2 payload begins at MAP_ALIGN, the
    // others right after header_size.
    const bool normal = std::string(want.kind) == "NormalRankQuant";  // written as version 2
    EXPECT_EQ(info.version, normal ? 2u : 1u);
    EXPECT_EQ(info.header.dim, want.dim);
    EXPECT_EQ(info.header.n, want.n);
    EXPECT_EQ(info.header.bytes_per_vec, want.bytes_per_vec);
    EXPECT_EQ(info.header.bits, want.bits);
    EXPECT_EQ(info.header.n_top, want.n_top);
    EXPECT_EQ(info.file_bytes, slurp(path).size());
    EXPECT_EQ(info.file_bytes,
              (normal ? tarnel::io::MAP_ALIGN : info.header.format->header_size) + want.n * want.bytes_per_vec);
}

}  // namespace

TEST(IndexHeader, DescribesEveryFormatItsIndexWrites) {
    TempDir dir;
    std::mt19937 gen(1);
    // Seven rows of 128 values. The NormalRankQuant index takes only the first 700 of them, as
    // seven rows of 100.
    const std::vector<float> x = normal_floats(7 * 128, gen);
    Rank rank(128);
    rank.add(x.data(), x.size());
    rank.write(dir.path("a.tnr"));
    RankQuant quant(128, 2);
    quant.add(x.data(), x.size());
    quant.write(dir.path("a.tnrq"));
    SignBitmap sign(128);
    sign.add(x.data(), x.size());
    sign.write(dir.path("a.tnsb"));
    Bitmap bitmap(128, 20);
    bitmap.add(x.data(), x.size());
    bitmap.write(dir.path("a.tnbm"));
    NormalRankQuant normal(100, 5);
    normal.add(x.data(), 7 * 100);
    normal.write(dir.path("a.tnnq"));

    // Row sizes for 128 values: 2 bytes each in Rank gives 256, 2 bits each in RankQuant gives 32,
    // and one bit each in the two bitmaps gives 16.
    expect_header(dir.path("a.tnr"), {"Rank", 128, 7, 256, 0, 0});
    expect_header(dir.path("a.tnrq"), {"RankQuant", 128, 7, 32, 2, 0});
    expect_header(dir.path("a.tnsb"), {"SignBitmap", 128, 7, 16, 0, 0});
    expect_header(dir.path("a.tnbm"), {"Bitmap", 128, 7, 16, 0, 20});
    // 65 is 5 times 13, the bytes that 100 bits round up to; 500 bits packed without gaps would
    // take 63.
    expect_header(dir.path("a.tnnq"), {"NormalRankQuant", 100, 7, 65, 5, 0});

    // The older magic of a format, and a payload the header never reads.
    Bytes legacy = slurp(dir.path("a.tnbm"));
    std::copy_n("KWBM", 4, legacy.begin());
    // 17 bytes are the whole header: 4 of magic, 1 of version, and 4 each for dim, n_top and n.
    // The header still declares 7 rows, so describing a file does not require its payload to be
    // there.
    legacy.resize(17);
    const std::string path = dir.put("legacy.tnbm", legacy);
    const IndexFileInfo info = describe_index_file(path);
    EXPECT_STREQ(info.header.format->name, "Bitmap");
    EXPECT_EQ(info.header.n, 7u);
    EXPECT_EQ(info.file_bytes, 17u);
}

TEST(IndexHeader, ContentFailuresNameThePath) {
    TempDir dir;
    // Writes the bytes to a file and expects describing it to fail with the path, a colon and the
    // message.
    const auto fails = [&](const char* name, const Bytes& bytes, IoKind kind, const std::string& message) {
        const std::string path = dir.put(name, bytes);
        expect_io_error([&] { describe_index_file(path); }, kind, path + ": " + message);
    };
    fails("empty", {}, IoKind::UnexpectedEof, "index header truncated while reading magic");
    // The unknown magic is shown as its four bytes in file order, so 'E', 'L', 'F' appear as 45,
    // 4c, 46.
    fails("elf", {0x7f, 'E', 'L', 'F', 2}, IoKind::InvalidData, "not a tarnel index file: unknown magic 0x7f454c46");
    fails("version", {'T', 'N', 'S', 'B', 2}, IoKind::InvalidData, "unsupported TNSB version: 2");
    // Version 1 and bits 4 are accepted, then only two of dim's four bytes are left.
    fails("short", {'T', 'N', 'R', 'Q', 1, 4, 128, 0}, IoKind::UnexpectedEof, "TNRQ header truncated while reading dim");
    // The file ends right after the bits byte, so bits must be refused before dim is read;
    // otherwise this would be a truncation error.
    fails("bits", {'T', 'N', 'N', 'Q', 1, 7}, IoKind::InvalidData, "unsupported TNNQ bits: 7 (expected 2, 3, 4, or 5)");
    // Both dim and n_top are 64 in little-endian order, and n is absent: the range check has to
    // come before n is read.
    fails("n_top", {'T', 'N', 'B', 'M', 1, 64, 0, 0, 0, 64, 0, 0, 0}, IoKind::InvalidData,
          "TNBM n_top 64 must satisfy 0 < n_top < dim (64)");
}

TEST(IndexHeader, OpenFailuresKeepTheErrorNumber) {
    TempDir dir;
    // The empty name yields the directory's own path with a trailing slash, which is how the check
    // below tells the two cases apart.
    for (const std::string& path : {dir.path("missing.tnr"), dir.path("")}) {
        try {
            describe_index_file(path);
            ADD_FAILURE() << "no IoError for " << path;
        } catch (const IoError& e) {
            EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(IoKind::Os));
            EXPECT_EQ(e.os_errno(), path.back() == '/' ? EISDIR : ENOENT) << e.what();
        }
    }
    // A FIFO without a writer is refused at once, never waited on.
    const std::string fifo = dir.path("fifo");
    // A plain read-only open of a FIFO blocks until a writer appears, so this test would hang if
    // the file type were not dealt with.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    expect_io_error([&] { describe_index_file(fifo); }, IoKind::Os, fifo + ": not a regular file");
}
