// The body every index-file fuzz target shares. The input bytes become a file
// and the format's loader reads it; an IoError is the only acceptable way to
// refuse it. Anything else escaping load() (an AssertionFailure, any other
// exception), a sanitizer report or a failed check below is a finding.
//
// A file the loader accepts is then held to what the format promises:
//   - it is canonical (fixed header, exact payload, no padding), so write()
//     gives back the input byte for byte, only a legacy magic becoming the
//     current one;
//   - loading that output gives an equal index;
//   - a search with its first row as the query (the probe) finds that row,
//     or an identical one, first, with a well-formed result;
//   - add() of the probe appends a copy of the first row and leaves the
//     loaded rows alone, and the grown index survives a round trip too (an
//     empty index gets a probe made from the input bytes).
// Search and add() are skipped above kMaxExercisedDim.
//
// A target defines a Format with the members used below and calls run<Format>
// from LLVMFuzzerTestOneInput. A Format may also define
//   - canonical(data, size): the bytes write() must give for an accepted
//     input, when that is not the input itself bar the magic (an older
//     version written as the current one);
//   - accepted(index, input, data, size): more checks of an accepted file,
//     with the input still at path `input` (a mapped load, say);
//   - refused(input, error, data, size): checks of a refused one (another
//     loader of the same bytes that must refuse it too, or may check less).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/limits.hpp"
#include "base/topk.hpp"

namespace tarnel::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "tarnel fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

#define TARNEL_FUZZ_CHECK(cond)                                               \
    do {                                                                      \
        if (!(cond)) ::tarnel::fuzz::fail(#cond, __FILE__, __LINE__);         \
    } while (0)

// Widest index the round trip still searches and grows: one query or vector
// costs dim floats, and SignBitmap headers alone may declare 2^24.
inline constexpr std::uint64_t kMaxExercisedDim = 65536;

// Where inputs and written indexes live, private to this process: the input
// in a memfd opened through /proc/self/fd (no disk traffic), written indexes
// in a fresh directory (IndexWriter renames a temporary file beside its
// target), on /dev/shm when there is one.
class Scratch {
public:
    Scratch() {
        std::string base;
        if (const char* env = std::getenv("TARNEL_FUZZ_TMPDIR"); env && *env) {
            base = env;
        } else if (::access("/dev/shm", W_OK) == 0) {
            base = "/dev/shm";
        } else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
            base = tmp;
        } else {
            base = "/tmp";
        }
        std::string tmpl = base + "/tarnel-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            std::perror("tarnel fuzz: mkdtemp");
            std::abort();
        }
        dir_ = tmpl;

        memfd_ = ::memfd_create("tarnel-fuzz-input", MFD_CLOEXEC);
        if (memfd_ >= 0) {
            input_ = "/proc/self/fd/" + std::to_string(memfd_);
            if (::access(input_.c_str(), R_OK) != 0) {  // no /proc: fall back to a plain file
                ::close(memfd_);
                memfd_ = -1;
            }
        }
        if (memfd_ < 0) input_ = path("input");
    }

    ~Scratch() {
        if (memfd_ >= 0) ::close(memfd_);
        else ::unlink(input_.c_str());
        ::rmdir(dir_.c_str());
    }

    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string path(const char* name) const { return dir_ + "/" + name; }

    // Makes `data` the whole content of the input file and returns its path.
    const std::string& put_input(const std::uint8_t* data, std::size_t size) {
        int fd = memfd_;
        if (fd < 0) fd = ::open(input_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        TARNEL_FUZZ_CHECK(fd >= 0);
        if (memfd_ >= 0) TARNEL_FUZZ_CHECK(::ftruncate(fd, 0) == 0);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            TARNEL_FUZZ_CHECK(n > 0);
            done += static_cast<std::size_t>(n);
        }
        if (memfd_ < 0) ::close(fd);
        return input_;
    }

    static std::vector<std::uint8_t> slurp(const std::string& path) {
        std::vector<std::uint8_t> out;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        TARNEL_FUZZ_CHECK(fd >= 0);
        std::uint8_t buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            TARNEL_FUZZ_CHECK(n >= 0);
            if (n == 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        ::close(fd);
        return out;
    }

private:
    std::string dir_;
    std::string input_;
    int memfd_ = -1;
};

// Finite floats from the input bytes: a query or vector for an index that has
// no row of its own to offer.
inline std::vector<float> floats_from(const std::uint8_t* data, std::size_t size, std::uint64_t dim) {
    std::vector<float> v(dim);
    for (std::uint64_t j = 0; j < dim; ++j)
        v[j] = static_cast<float>(size ? data[j % size] : 0) - 127.5f + static_cast<float>(j % 7) * 0.25f;
    return v;
}

// A full search result of one query over n rows, k asked: min(k, n) columns,
// ids of distinct rows, best first in the total order.
inline void check_result(const SearchResult& r, std::uint64_t n, std::uint64_t k) {
    const std::uint64_t cols = std::min(k, n);
    TARNEL_FUZZ_CHECK(r.nq == 1 && r.k == cols);
    TARNEL_FUZZ_CHECK(r.scores.size() == cols && r.ids.size() == cols);
    for (std::uint64_t c = 0; c < cols; ++c) {
        TARNEL_FUZZ_CHECK(r.ids[c] >= 0 && static_cast<std::uint64_t>(r.ids[c]) < n);
        if (c > 0) TARNEL_FUZZ_CHECK(total_order_key(r.scores[c - 1]) >= total_order_key(r.scores[c]));
        for (std::uint64_t e = 0; e < c; ++e) TARNEL_FUZZ_CHECK(r.ids[e] != r.ids[c]);
    }
}

// Rows a and b of a stored buffer hold the same elements.
template <class Buffer>
bool same_rows(const Buffer& buf, std::uint64_t row_len, std::uint64_t a, std::uint64_t b) {
    return std::equal(buf.begin() + a * row_len, buf.begin() + (a + 1) * row_len, buf.begin() + b * row_len);
}

template <class Format>
int run(const std::uint8_t* data, std::size_t size) {
    using Index = typename Format::Index;
    static Scratch scratch;
    const std::string first = scratch.path("first.idx");
    const std::string second = scratch.path("second.idx");

    const std::string& input = scratch.put_input(data, size);
    std::optional<Index> loaded;
    try {
        loaded.emplace(Index::load(input));
    } catch (const IoError& e) {
        if constexpr (requires { Format::refused(input, e, data, size); }) Format::refused(input, e, data, size);
        return 0;
    }
    const Index& a = *loaded;

    // Canonical: the same bytes back, bar a legacy magic.
    a.write(first);
    std::vector<std::uint8_t> expected;
    if constexpr (requires { Format::canonical(data, size); }) {
        expected = Format::canonical(data, size);
    } else {
        expected.assign(data, data + size);
        TARNEL_FUZZ_CHECK(size >= 4);
        std::memcpy(expected.data(), Format::kMagic, 4);
    }
    TARNEL_FUZZ_CHECK(Scratch::slurp(first) == expected);

    Index b = Index::load(first);
    TARNEL_FUZZ_CHECK(Format::same(a, b));
    if constexpr (requires { Format::accepted(a, input, data, size); }) Format::accepted(a, input, data, size);

    if (a.dim() <= kMaxExercisedDim) {
        const std::vector<float> probe =
            a.len() > 0 ? Format::row_as_query(a, 0) : floats_from(data, size, a.dim());
        Format::search(b, probe);

        // A row's own probe encodes back to that row.
        b.add(probe.data(), probe.size());
        TARNEL_FUZZ_CHECK(b.len() == a.len() + 1 && b.dim() == a.dim());
        const auto& before = Format::buffer(a);
        const auto& after = Format::buffer(b);
        const std::uint64_t row_len = Format::row_len(a);
        TARNEL_FUZZ_CHECK(after.size() == before.size() + row_len);
        TARNEL_FUZZ_CHECK(std::equal(before.begin(), before.end(), after.begin()));
        if (a.len() > 0) TARNEL_FUZZ_CHECK(same_rows(after, row_len, 0, a.len()));
        b.write(second);
        const Index c = Index::load(second);
        TARNEL_FUZZ_CHECK(Format::same(b, c));
    }
    ::unlink(first.c_str());
    ::unlink(second.c_str());
    return 0;
}

}  // namespace tarnel::fuzz
