// The Bitmap file: exact bytes written, round trips, the legacy magic and
// every load error in the order the loader checks them, down to the set-bit
// count of every row.
#include <gtest/gtest.h>

#include "file_test_support.hpp"
#include "test_support.hpp"

#include <random>
#include <string>
#include <vector>

#include "bitmap.hpp"

namespace {

using tarnel::Bitmap;
using tarnel::IoKind;
using tarnel::test_support::as_vector;
using tarnel::test_support::Bytes;
using tarnel::test_support::expect_io_error;
using tarnel::test_support::put_le;
using tarnel::test_support::slurp;
using tarnel::test_support::TempDir;

// Builds a file image by hand, so the expected bytes do not come from the writer under test. The
// header takes 4 + 1 + 3 * 4 = 17 bytes and each word adds 8. Nothing checks n against the number
// of words, which lets a test declare one thing and store another.
Bytes bitmap_file(const char* magic, std::uint32_t dim, std::uint32_t n_top, std::uint32_t n,
                  const std::vector<std::uint64_t>& words) {
    // Copies exactly four characters, so the string's terminator stays out of the file.
    Bytes b(magic, magic + 4);
    b.push_back(1);
    put_le(b, dim, 4);
    put_le(b, n_top, 4);
    put_le(b, n, 4);
    for (std::uint64_t w : words) put_le(b, w, 8);
    return b;
}

}  // namespace

TEST(BitmapFile, WritesExactBytesAndLoadsBack) {
    TempDir dir;
    std::mt19937 gen(2);
    std::normal_distribution<float> normal;
    std::vector<float> x(3 * 128);
    for (auto& v : x) v = normal(gen);
    Bitmap b(128, 5);
    // add takes the number of floats, not of rows: 384 floats at dim 128 make the 3 rows that repr
    // reports below.
    b.add(x.data(), x.size());
    b.write(dir.path("b.tnbm"));
    const std::vector<std::uint64_t> words = as_vector(b.words());
    EXPECT_EQ(slurp(dir.path("b.tnbm")), bitmap_file("TNBM", 128, 5, 3, words));
    const Bitmap back = Bitmap::load(dir.path("b.tnbm"));
    EXPECT_EQ(back.repr(), "Bitmap(dim=128, n_top=5, n=3)");
    EXPECT_EQ(as_vector(back.words()), words);

    // With no rows added the file is the 17-byte header alone, and it still loads.
    Bitmap(64, 3).write(dir.path("e.tnbm"));
    EXPECT_EQ(slurp(dir.path("e.tnbm")).size(), 17u);
    EXPECT_EQ(Bitmap::load(dir.path("e.tnbm")).repr(), "Bitmap(dim=64, n_top=3, n=0)");

    // 0x7 and 0xE0 have three bits set each, matching n_top = 3, so both rows pass the bit-count
    // check. The old magic is accepted on load, but writing the result back gives TNBM.
    const Bitmap legacy = Bitmap::load(dir.put("l.kwbm", bitmap_file("KWBM", 64, 3, 2, {0x7, 0xE0})));
    legacy.write(dir.path("l.tnbm"));
    EXPECT_EQ(slurp(dir.path("l.tnbm")), bitmap_file("TNBM", 64, 3, 2, {0x7, 0xE0}));
    // 65472 is 1023 * 64, the largest multiple of 64 within the dim limit of 65535, and n_top =
    // dim - 1 is the largest value that n_top < dim admits.
    EXPECT_EQ(Bitmap::load(dir.put("big.tnbm", bitmap_file("TNBM", 65472, 65471, 0, {}))).dim(), 65472u);
}

TEST(BitmapFile, LoadErrorsInCheckOrder) {
    TempDir dir;
    // Rows 0 and 1 have three bits set and row 2 only two, so the whole image fails on row 2. Its
    // prefixes give the truncation cases: 9 bytes end just after dim, 13 just after n_top, and
    // dropping the last byte leaves 23 of the 24 payload bytes.
    const Bytes full = bitmap_file("TNBM", 64, 3, 3, {0x7, 0x70, 0x3});
    const struct {
        const char* name;
        Bytes bytes;
        IoKind kind;
        std::string message;
    } cases[] = {
        {"magic", bitmap_file("TNSB", 64, 3, 0, {}), IoKind::InvalidData, "not an TNBM/KWBM (Bitmap) file: wrong magic"},
        {"dim1", bitmap_file("TNBM", 1, 3, 0, {}), IoKind::InvalidData, "dim 1 out of range [2, 65535]"},
        {"dim32", bitmap_file("TNBM", 32, 3, 0, {}), IoKind::InvalidData, "TNBM dim 32 is not a multiple of 64"},
        {"dim65535", bitmap_file("TNBM", 65535, 3, 0, {}), IoKind::InvalidData,
         "TNBM dim 65535 is not a multiple of 64"},
        {"cut_after_dim", Bytes(full.begin(), full.begin() + 9), IoKind::UnexpectedEof,
         "TNBM header truncated while reading n_top"},
        {"n_top0", bitmap_file("TNBM", 64, 0, 0, {}), IoKind::InvalidData,
         "TNBM n_top 0 must satisfy 0 < n_top < dim (64)"},
        {"n_top_dim", bitmap_file("TNBM", 64, 64, 0, {}), IoKind::InvalidData,
         "TNBM n_top 64 must satisfy 0 < n_top < dim (64)"},
        {"cut_after_n_top", Bytes(full.begin(), full.begin() + 13), IoKind::UnexpectedEof,
         "TNBM header truncated while reading n_vectors"},
        {"short", Bytes(full.begin(), full.end() - 1), IoKind::InvalidData,
         "TNBM payload truncated: header declares 24 B but file has 23 B remaining"},
        {"four_bits", bitmap_file("TNBM", 64, 3, 1, {0xF}), IoKind::InvalidData,
         "TNBM row 0 has 4 bits set, expected n_top = 3"},
        {"row2", full, IoKind::InvalidData, "TNBM row 2 has 2 bits set, expected n_top = 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.put(std::string(c.name) + ".tnbm", c.bytes);
        // The file is put in place before the lambda runs, so the error caught can only come from
        // the load.
        expect_io_error([&] { Bitmap::load(path); }, c.kind, c.message);
    }
}
