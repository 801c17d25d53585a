// Fuzz target for the partition store's file (.tnpl). The input is loaded
// read (map=false) and mapped (map=true); either may refuse it only with an
// IoError, and the mapped load accepts whatever the read load accepts.
//
// A read store is checked whole, so it
//   - writes back the input's bytes exactly, and loads from them again;
//   - answers a search with well-formed rows of distinct rows below n, with
//     every list probed as the mapped load of the same file does;
//   - gives take_rows and an undone add back as the stores they must be.
// A mapped store has only its header, length, centroids and offsets
// checked: whatever its rows, positions and codes hold, searches, probes,
// the ragged rerank and take_rows stay in bounds (a position out of range is
// refused with InvalidArgument), and add() is refused.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/limits.hpp"
#include "index_file_fuzz.hpp"
#include "partitions.hpp"

namespace {

using tarnel::Partitions;
using tarnel::SearchResult;
using tarnel::fuzz::Scratch;

bool same_result(const SearchResult& x, const SearchResult& y) {
    if (x.nq != y.nq || x.k != y.k || x.ids != y.ids || x.scores.size() != y.scores.size()) return false;
    for (std::size_t i = 0; i < x.scores.size(); ++i)
        if (tarnel::total_order_key(x.scores[i]) != tarnel::total_order_key(y.scores[i])) return false;
    return true;
}

bool same_store(const Partitions& a, const Partitions& b) {
    if (a.len() != b.len() || a.nlist() != b.nlist() || a.dim() != b.dim() || a.bits() != b.bits()) return false;
    if (std::memcmp(a.centroids(), b.centroids(), a.nlist() * a.dim() * 4) != 0) return false;
    if (a.list_sizes() != b.list_sizes()) return false;
    for (std::size_t l = 0; l < a.nlist(); ++l) {
        const std::size_t n = a.list_size(l);
        if (n == 0) continue;
        if (std::memcmp(a.list_rows(l), b.list_rows(l), n * 4) != 0) return false;
        if (std::memcmp(a.list_codes(l), b.list_codes(l), n * a.bytes_per_vec()) != 0) return false;
    }
    return true;
}

// Rows of one query, well formed for a store of n rows.
void check_row(const SearchResult& r, std::uint64_t n, std::uint64_t k) {
    TARNEL_FUZZ_CHECK(r.nq == 1 && r.k == std::min(k, n));
    for (std::uint64_t c = 0; c < r.k; ++c) {
        TARNEL_FUZZ_CHECK(r.ids[c] >= 0 && static_cast<std::uint64_t>(r.ids[c]) < n);
        if (c > 0) TARNEL_FUZZ_CHECK(tarnel::total_order_key(r.scores[c - 1]) >= tarnel::total_order_key(r.scores[c]));
        for (std::uint64_t e = 0; e < c; ++e) TARNEL_FUZZ_CHECK(r.ids[e] != r.ids[c]);
    }
}

// Everything a mapped store answers, bounded whatever it holds.
void exercise_mapped(const Partitions& m, const std::vector<float>& q) {
    const std::uint64_t n = m.len();
    try {
        const SearchResult r = m.search(q.data(), q.size(), 3, 1);
        TARNEL_FUZZ_CHECK(r.nq == 1 && r.k == std::min<std::uint64_t>(3, n));
        (void)m.search(q.data(), q.size(), 3, m.nlist());
        const Partitions::Probe p = m.probe(q.data(), q.size(), 2);
        TARNEL_FUZZ_CHECK(p.nq == 1 && p.p == std::min<std::uint64_t>(2, m.nlist()));
    } catch (const tarnel::InvalidArgument&) {
    }
    if (n == 0) return;
    const auto last = static_cast<std::uint32_t>(n - 1);
    const std::uint32_t rows[] = {last, 0};
    const std::size_t count = last == 0 ? 1 : 2;
    const std::uint64_t offsets[] = {0, count};
    try {
        (void)m.search_asymmetric_subset_ragged(q.data(), q.size(), offsets, rows, count, 2);
        const Partitions t = m.take_rows(rows, count);
        TARNEL_FUZZ_CHECK(t.len() == count && !t.is_mapped());
    } catch (const tarnel::InvalidArgument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    const std::string& input = scratch.put_input(data, size);
    std::optional<Partitions> read, mapped;
    try {
        read.emplace(Partitions::load(input));
    } catch (const tarnel::IoError&) {
    }
    try {
        mapped.emplace(Partitions::load(input, true));
    } catch (const tarnel::IoError&) {
    }
    if (read) TARNEL_FUZZ_CHECK(mapped.has_value());
    if (!mapped) return 0;
    TARNEL_FUZZ_CHECK(mapped->is_mapped());
    const std::vector<float> q = tarnel::fuzz::floats_from(data, size, mapped->dim());
    exercise_mapped(*mapped, q);
    try {
        mapped->add(q.data(), q.size());
        TARNEL_FUZZ_CHECK(false);
    } catch (const tarnel::InvalidArgument&) {
    }
    if (!read) return 0;

    Partitions& p = *read;
    TARNEL_FUZZ_CHECK(same_store(p, *mapped));
    const std::string out = scratch.path("written.tnpl");
    p.write(out);
    TARNEL_FUZZ_CHECK(Scratch::slurp(out) == std::vector<std::uint8_t>(data, data + size));
    TARNEL_FUZZ_CHECK(same_store(Partitions::load(out), p));
    check_row(p.search(q.data(), q.size(), 3, 1), p.len(), 3);
    TARNEL_FUZZ_CHECK(same_result(p.search(q.data(), q.size(), 4, p.nlist()),
                                  mapped->search(q.data(), q.size(), 4, p.nlist())));
    std::vector<std::uint32_t> all(p.len());
    for (std::size_t r = 0; r < all.size(); ++r) all[r] = static_cast<std::uint32_t>(r);
    TARNEL_FUZZ_CHECK(same_store(p.take_rows(all.data(), all.size()), p));
    const std::uint64_t n = p.len();
    p.add(q.data(), q.size());
    TARNEL_FUZZ_CHECK(p.len() == n + 1);
    p.undo_adds_after(n);
    TARNEL_FUZZ_CHECK(same_store(p, *mapped));
    return 0;
}
