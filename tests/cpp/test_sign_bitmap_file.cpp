// The SignBitmap file: exact bytes written, round trips, the legacy magic and
// every load error in the order the loader checks them.
#include <gtest/gtest.h>

#include "file_test_support.hpp"
#include "test_support.hpp"

#include <random>
#include <string>
#include <vector>

#include "sign_bitmap.hpp"

namespace {

using tarnel::IoKind;
using tarnel::SignBitmap;
using tarnel::test_support::as_vector;
using tarnel::test_support::Bytes;
using tarnel::test_support::expect_io_error;
using tarnel::test_support::put_le;
using tarnel::test_support::slurp;
using tarnel::test_support::TempDir;

// Builds the expected bytes by hand: 4 of magic, a byte 1, then dim and n in 4 bytes each, a
// 13-byte header, then 8 bytes a word. The count n is written as given, not taken from `words`, so
// a case can declare rows it does not carry.
Bytes sign_file(const char* magic, std::uint32_t dim, std::uint32_t n, const std::vector<std::uint64_t>& words) {
    Bytes b(magic, magic + 4);
    b.push_back(1);
    put_le(b, dim, 4);
    put_le(b, n, 4);
    for (std::uint64_t w : words) put_le(b, w, 8);
    return b;
}

}  // namespace

TEST(SignBitmapFile, WritesExactBytesAndLoadsBack) {
    TempDir dir;
    std::mt19937 gen(1);
    std::normal_distribution<float> normal;
    std::vector<float> x(3 * 128);
    for (auto& v : x) v = normal(gen);
    SignBitmap s(128);
    s.add(x.data(), x.size());
    const std::string path = dir.path("s.tnsb");
    s.write(path);
    const std::vector<std::uint64_t> words = as_vector(s.words());
    // Comparing with bytes built apart from the writer catches a layout change that write and load
    // would share and a round trip would miss.
    EXPECT_EQ(slurp(path), sign_file("TNSB", 128, 3, words));
    const SignBitmap back = SignBitmap::load(path);
    EXPECT_EQ(back.dim(), 128u);
    EXPECT_EQ(back.len(), 3u);
    EXPECT_EQ(as_vector(back.words()), words);

    SignBitmap empty(64);
    empty.write(dir.path("e.tnsb"));
    // An empty index is the header alone, 4 + 1 + 4 + 4 = 13 bytes.
    EXPECT_EQ(slurp(dir.path("e.tnsb")).size(), 13u);
    EXPECT_EQ(SignBitmap::load(dir.path("e.tnsb")).repr(), "SignBitmap(dim=64, n=0)");

    // Any bit pattern is a vector; the legacy magic is read and not written.
    const std::vector<std::uint64_t> ends = {0, ~0ull, ~0ull, 0};
    const SignBitmap legacy = SignBitmap::load(dir.put("l.kwsb", sign_file("KWSB", 128, 2, ends)));
    EXPECT_EQ(as_vector(legacy.words()), ends);
    legacy.write(dir.path("l.tnsb"));
    EXPECT_EQ(slurp(dir.path("l.tnsb")), sign_file("TNSB", 128, 2, ends));
    // The largest dim is itself accepted, and with no rows the file needs no payload.
    EXPECT_EQ(SignBitmap::load(dir.put("max.tnsb", sign_file("TNSB", 16777216, 0, {}))).dim(), 16777216u);
}

TEST(SignBitmapFile, LoadErrorsInCheckOrder) {
    TempDir dir;
    const auto range_msg = [](std::uint32_t d) { return "TNSB dim " + std::to_string(d) + " out of range [64, 16777216]"; };
    // Three rows of 128 bits take two words each, so 6 words or 48 bytes.
    const std::vector<std::uint64_t> three(6, 0x0123456789ABCDEFull);
    const Bytes good = sign_file("TNSB", 128, 3, three);
    // The cut cases rely on this size: 11 bytes end two bytes into n, and 60 bytes leave 60 - 13 =
    // 47 of payload.
    ASSERT_EQ(good.size(), 13u + 48u);
    // Some cases break two rules to fix the order of checks. Dim 32 is no multiple of 64 yet gets
    // the range message, while 96 passes the range and gets the other. The oversized count has no
    // payload either, but the count is reported first.
    const struct {
        const char* name;
        Bytes bytes;
        IoKind kind;
        std::string message;
    } cases[] = {
        {"magic", sign_file("TNRQ", 128, 0, {}), IoKind::InvalidData, "not an TNSB/KWSB (SignBitmap) file: wrong magic"},
        {"dim0", sign_file("TNSB", 0, 0, {}), IoKind::InvalidData, range_msg(0)},
        {"dim32", sign_file("TNSB", 32, 0, {}), IoKind::InvalidData, range_msg(32)},
        {"dim_over", sign_file("TNSB", 16777280, 0, {}), IoKind::InvalidData, range_msg(16777280)},
        {"dim96", sign_file("TNSB", 96, 0, {}), IoKind::InvalidData, "TNSB dim 96 is not a multiple of 64"},
        {"n_over", sign_file("TNSB", 64, 67108865, {}), IoKind::InvalidData,
         "n_vectors 67108865 exceeds MAX_VECTORS=67108864"},
        {"cut_in_n", Bytes(good.begin(), good.begin() + 11), IoKind::UnexpectedEof,
         "TNSB header truncated while reading n_vectors"},
        {"short", Bytes(good.begin(), good.begin() + 60), IoKind::InvalidData,
         "TNSB payload truncated: header declares 48 B but file has 47 B remaining"},
        {"long", [&] { Bytes b = good; b.push_back(0); return b; }(), IoKind::InvalidData,
         "TNSB payload has trailing bytes: header declares 48 B but file has 49 B remaining"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.put(std::string(c.name) + ".tnsb", c.bytes);
        // The loaded value is dropped; both the error kind and the full message must match.
        expect_io_error([&] { SignBitmap::load(path); }, c.kind, c.message);
    }
}
