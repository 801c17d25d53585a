// The index-file machinery as every loader uses it: payloads read and checked
// in chunks of whole rows (the first refused row ends the read, the interrupt
// check runs between chunks), and failures that name their file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/index_file.hpp"
#include "bitmap.hpp"
#include "file_test_support.hpp"
#include "index_header.hpp"
#include "normal_code.hpp"
#include "normal_quant.hpp"
#include "quant.hpp"
#include "rank.hpp"
#include "sign_bitmap.hpp"

namespace {

namespace io = tarnel::io;
using tarnel::IoError;
using tarnel::IoKind;
using tarnel::test_support::Bytes;
using tarnel::test_support::put_le;
using tarnel::test_support::TempDir;

// Counts interrupt checks and says stop from the `stop_at`-th call on (0:
// never); uninstalled with the guard.
int g_checks = 0;
int g_stop_at = 0;

bool counting_check() { return ++g_checks == g_stop_at || (g_stop_at > 0 && g_checks > g_stop_at); }

struct CountingInterrupts {
    explicit CountingInterrupts(int stop_at = 0) {
        g_checks = 0;
        g_stop_at = stop_at;
        io::set_interrupt_check(counting_check);
    }
    ~CountingInterrupts() { io::set_interrupt_check(nullptr); }
};

// A file of `bytes` open for reading, positioned at its start.
class OpenFile {
public:
    OpenFile(const TempDir& tmp, const Bytes& bytes) : fd_(::open(tmp.put("rows", bytes).c_str(), O_RDONLY)) {}
    ~OpenFile() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

Bytes u16_bytes(const std::vector<std::uint16_t>& values) {
    Bytes b;
    for (const std::uint16_t v : values) put_le(b, v, 2);
    return b;
}

struct Chunk {
    std::uint64_t first;
    std::vector<std::uint16_t> rows;
};

TEST(IndexFileRows, ChunksAreWholeRowsInOrderAndTheBufferIsThePayload) {
    TempDir tmp;
    // 7 rows of 3 values; 16-byte chunks hold 2 rows of 6 bytes.
    std::vector<std::uint16_t> values(21);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(1000 + i * 257);
    for (const std::size_t chunk_bytes : {std::size_t{16}, std::size_t{1}, std::size_t{1} << 20}) {
        OpenFile file(tmp, u16_bytes(values));
        io::Reader reader(file.fd());
        std::vector<Chunk> seen;
        const auto out = io::read_u16_rows(
            reader, 3, 7,
            [&](std::uint64_t first, const std::uint16_t* rows, std::uint64_t count) {
                seen.push_back({first, std::vector<std::uint16_t>(rows, rows + count * 3)});
            },
            chunk_bytes);
        EXPECT_EQ(std::vector<std::uint16_t>(out.begin(), out.end()), values);
        // At least one row per chunk, however small the chunk; the last one short.
        const std::uint64_t per_chunk = chunk_bytes == 16 ? 2 : chunk_bytes == 1 ? 1 : 7;
        ASSERT_EQ(seen.size(), (7 + per_chunk - 1) / per_chunk) << chunk_bytes;
        for (std::size_t c = 0; c < seen.size(); ++c) {
            const std::uint64_t first = c * per_chunk;
            EXPECT_EQ(seen[c].first, first);
            EXPECT_EQ(seen[c].rows, std::vector<std::uint16_t>(values.begin() + static_cast<std::ptrdiff_t>(first * 3),
                                                               values.begin() + static_cast<std::ptrdiff_t>(
                                                                                    std::min<std::uint64_t>(7, first + per_chunk) * 3)));
        }
    }
}

TEST(IndexFileRows, ARefusedChunkEndsTheReadAndTheInterruptCheckRunsBetweenChunks) {
    TempDir tmp;
    const std::vector<std::uint16_t> values(40, 7);  // 10 rows of 4 values, 2 rows (16 bytes) per chunk
    {
        OpenFile file(tmp, u16_bytes(values));
        io::Reader reader(file.fd());
        CountingInterrupts checks;
        int calls = 0;
        tarnel::test_support::expect_io_error(
            [&] {
                io::read_u16_rows(
                    reader, 4, 10,
                    [&](std::uint64_t first, const std::uint16_t*, std::uint64_t) {
                        ++calls;
                        if (first == 4) io::throw_invalid_data("row 4 refused");
                    },
                    16);
            },
            IoKind::InvalidData, "row 4 refused");
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(g_checks, 2);  // before the second and the third chunk, never before the first
        EXPECT_EQ(reader.position(), 48u);  // nothing read past the refused chunk
    }
    {
        OpenFile file(tmp, u16_bytes(values));
        io::Reader reader(file.fd());
        CountingInterrupts checks(/*stop_at=*/2);
        int calls = 0;
        EXPECT_THROW(io::read_u16_rows(
                         reader, 4, 10, [&](std::uint64_t, const std::uint16_t*, std::uint64_t) { ++calls; }, 16),
                     tarnel::Interrupted);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(reader.position(), 32u);
    }
    {
        // The file ends inside the payload (it shrank after its length was taken).
        OpenFile file(tmp, u16_bytes(std::vector<std::uint16_t>(39, 7)));
        io::Reader reader(file.fd());
        tarnel::test_support::expect_io_error([&] { io::read_u16_rows(reader, 4, 10, nullptr, 16); },
                                              IoKind::UnexpectedEof, "unexpected end of file while reading payload");
    }
}

// ---------------------------------------------------------------------------
// Every loader, on a sparse file whose header declares three chunks of zeros:
// an all-zero row is refused by every format but SignBitmap's, and the load
// stops at it without reading a second chunk. SignBitmap takes any words, so
// its zero rows load, and a load of it stops between chunks when told to.

struct SparseCase {
    const char* name;
    Bytes header;
    std::uint64_t row_bytes;
    std::function<void(const std::string&)> load;
    std::string message;  // how the refusal starts
};

Bytes header(const char* magic, std::initializer_list<std::pair<std::uint64_t, int>> fields) {
    Bytes b(magic, magic + 4);
    b.push_back(1);
    for (const auto& [v, width] : fields) put_le(b, v, width);
    return b;
}

std::vector<SparseCase> sparse_cases() {
    return {
        {"Rank", header("TNR1", {{1024, 4}, {3 * 32768, 4}}), 2048, [](const std::string& p) { tarnel::Rank::load(p); },
         "TNR1 row 0 is not a permutation of [0, dim): value 0 repeats"},
        {"RankQuant", header("TNRQ", {{2, 1}, {1024, 4}, {3 * 262144, 4}}), 256,
         [](const std::string& p) { tarnel::RankQuant::load(p); },
         "TNRQ row 0 violates constant composition: bucket 0 has 1024 codes, expected 256 (= dim / 2^bits)"},
        {"Bitmap", header("TNBM", {{1024, 4}, {32, 4}, {3 * 524288, 4}}), 128,
         [](const std::string& p) { tarnel::Bitmap::load(p); }, "TNBM row 0 has 0 bits set, expected n_top = 32"},
        {"NormalRankQuant",
         header("TNNQ", {{4, 1}, {1024, 4}, {3 * ((std::uint64_t{64} << 20) / tarnel::normal_row_bytes(1024, 4)), 4}}),
         tarnel::normal_row_bytes(1024, 4), [](const std::string& p) { tarnel::NormalRankQuant::load(p); },
         "TNNQ row 0 violates constant composition: "},
    };
}

TEST(IndexFileSparse, AZeroRowIsRefusedWithinTheFirstChunk) {
    TempDir tmp;
    for (const SparseCase& c : sparse_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.put(c.name, c.header);
        const std::uint64_t n = tarnel::describe_index_file(path).header.n;
        std::filesystem::resize_file(path, c.header.size() + n * c.row_bytes);  // a hole: no blocks behind it
        // Reading on past the first chunk would pass the interrupt check,
        // which stops the load: the refusal must come first.
        CountingInterrupts checks(/*stop_at=*/1);
        try {
            c.load(path);
            ADD_FAILURE() << "loaded";
        } catch (const IoError& e) {
            EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(IoKind::InvalidData));
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            EXPECT_EQ(e.path(), path);
        }
        EXPECT_EQ(g_checks, 0) << "a chunk was read after the refused one";
        std::filesystem::remove(path);
    }
}

TEST(IndexFileSparse, AValidLoadStopsBetweenChunksWhenInterrupted) {
    TempDir tmp;
    // 1024-bit rows of 128 bytes: two chunks and one row more.
    const std::uint64_t n = 2 * ((std::uint64_t{64} << 20) / 128) + 1;
    const Bytes head = header("TNSB", {{1024, 4}, {n, 4}});
    const std::string path = tmp.put("zeros.tnsb", head);
    std::filesystem::resize_file(path, head.size() + n * 128);
    {
        CountingInterrupts checks(/*stop_at=*/1);
        EXPECT_THROW(tarnel::SignBitmap::load(path), tarnel::Interrupted);
        EXPECT_EQ(g_checks, 1);
    }
    {
        CountingInterrupts checks;
        const tarnel::SignBitmap loaded = tarnel::SignBitmap::load(path);
        EXPECT_EQ(loaded.len(), n);
        EXPECT_EQ(g_checks, 2);
    }
}

// ---------------------------------------------------------------------------
// Failures name their file: with several files per index directory, the
// caller must be able to tell which one failed.

struct FileCalls {
    const char* name;
    std::function<void(const std::string&)> load;
    std::function<void(const std::string&)> write;
};

std::vector<FileCalls> file_calls() {
    return {
        {"Rank", [](const std::string& p) { tarnel::Rank::load(p); },
         [](const std::string& p) { tarnel::Rank(4).write(p); }},
        {"RankQuant", [](const std::string& p) { tarnel::RankQuant::load(p); },
         [](const std::string& p) { tarnel::RankQuant(8, 2).write(p); }},
        {"SignBitmap", [](const std::string& p) { tarnel::SignBitmap::load(p); },
         [](const std::string& p) { tarnel::SignBitmap(64).write(p); }},
        {"Bitmap", [](const std::string& p) { tarnel::Bitmap::load(p); },
         [](const std::string& p) { tarnel::Bitmap(64, 8).write(p); }},
        {"NormalRankQuant", [](const std::string& p) { tarnel::NormalRankQuant::load(p); },
         [](const std::string& p) { tarnel::NormalRankQuant(8, 2).write(p); }},
        {"describe_index_file", [](const std::string& p) { tarnel::describe_index_file(p); }, nullptr},
    };
}

// The IoError `f` throws, or a failure.
IoError io_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const IoError& e) {
        return e;
    }
    ADD_FAILURE() << "no IoError";
    return IoError(IoKind::Os, "none");
}

TEST(IndexFilePaths, EveryLoadAndWriteFailureNamesItsFile) {
    TempDir tmp;
    const std::string missing = tmp.path("no-such-dir/index");
    const std::string junk = tmp.put("junk", Bytes{'J', 'U', 'N', 'K', 1, 2, 3});
    for (const FileCalls& c : file_calls()) {
        SCOPED_TRACE(c.name);
        const IoError gone = io_error_of([&] { c.load(missing); });
        EXPECT_EQ(gone.os_errno(), ENOENT);
        EXPECT_EQ(gone.path(), missing);
        const IoError bad = io_error_of([&] { c.load(junk); });
        EXPECT_EQ(static_cast<int>(bad.kind()), static_cast<int>(IoKind::InvalidData));
        EXPECT_EQ(bad.path(), junk);
        if (!c.write) continue;
        const IoError unwritable = io_error_of([&] { c.write(missing); });
        EXPECT_EQ(unwritable.os_errno(), ENOENT);
        EXPECT_EQ(unwritable.path(), missing);
    }
    // What names no file says so.
    EXPECT_EQ(IoError(IoKind::InvalidData, "x").path(), "");
}

}  // namespace
