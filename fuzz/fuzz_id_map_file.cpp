// Fuzz target for the id map file (.tnid). The input bytes are loaded twice,
// read (map=false) and mapped (map=true); either may refuse them only with an
// IoError.
//
// A read load checks the whole file and rebuilds the table from the ids, so
// the table's bytes (and the padding after an odd slot count) are not kept:
// an accepted file writes back the same bytes up to the table and the same
// length, and what it writes is canonical (loads to an equal map that writes
// the same bytes again). The map it gives
//   - finds every live id at its row and no other id, one by one and in
//     batches, and lists the live rows alike through live_ids, live_rows,
//     ids_of, allowed_rows and live_filter;
//   - compacts (take_rows of its live rows) to the same ids in order;
//   - takes a remove and a re-add, a default id (never the reserved -1), the
//     largest id, and adds undone back to an equal map, each written and
//     loaded again;
//   - maps the file it wrote to the same lookups.
//
// A mapped load checks the header, the length and the live bitmap only, and
// uses the file's table as it is. Whatever else the file holds, lookups stay
// bounded and sound (a row found is live and holds the id asked for), the
// lists agree with each other, take_rows gives an owned map, and remove() and
// add() are refused with InvalidArgument. It accepts every file a read load
// accepts, with the same rows and ids.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/limits.hpp"
#include "id_map.hpp"
#include "index_file_fuzz.hpp"

namespace {

using tarnel::IdMap;
using tarnel::fuzz::Scratch;
using Ids = std::vector<std::int64_t>;
using Rows = std::vector<std::uint32_t>;

constexpr std::size_t kHeader = 64;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Where the table starts in the file of `m` (its end when there is none).
std::uint64_t table_offset(const IdMap& m) {
    return kHeader + m.n_words() * 8 + (m.identity() ? 0 : m.len() * 8);
}

// The ids a file accepted by either load stores, row by row.
Ids stored_ids(const IdMap& m, const std::uint8_t* data) {
    Ids out(static_cast<std::size_t>(m.len()));
    const std::uint8_t* ids = data + kHeader + m.n_words() * 8;
    for (std::size_t r = 0; r < out.size(); ++r)
        out[r] = m.identity() ? static_cast<std::int64_t>(r) : static_cast<std::int64_t>(get_u64(ids + 8 * r));
    return out;
}

// Ids to look up beyond the stored ones: the edges, the neighbours of
// next_id and of each stored id, and a few from the input bytes.
Ids probe_ids(const IdMap& m, const Ids& stored, const std::uint8_t* data, std::size_t size) {
    Ids out = {tarnel::kNoId, 0, 1, kMin, kMax, kMax - 1, 1LL << 40, m.next_id()};
    if (m.next_id() != kMin) out.push_back(m.next_id() - 1);
    for (std::size_t i = 0; i < stored.size() && i < 64; ++i) {
        if (stored[i] != kMax) out.push_back(stored[i] + 1);
        if (stored[i] != kMin) out.push_back(stored[i] - 1);
    }
    std::uint64_t x = size;
    for (std::size_t i = 0; i < size; ++i) x = (x ^ data[i]) * 0x100000001B3ull;
    for (int i = 0; i < 16; ++i) {
        x += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        out.push_back(static_cast<std::int64_t>(i < 8 ? z : z % 1000));
    }
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}

Ids ids_of_rows(const IdMap& m, const Rows& rows) {
    Ids r(rows.begin(), rows.end());
    Ids out(r.size());
    m.ids_of(r.data(), r.size(), out.data());
    return out;
}

Ids all_ids(const IdMap& m) {
    Rows rows(static_cast<std::size_t>(m.len()));
    std::iota(rows.begin(), rows.end(), 0u);
    return ids_of_rows(m, rows);
}

bool has(const Ids& sorted, std::int64_t id) { return std::binary_search(sorted.begin(), sorted.end(), id); }

// How much a map's lookups can be trusted.
enum class Table {
    kHostile,  // a mapped file's: a row found holds the id, nothing more
    kBuilt,    // built by the library from ids that may repeat: every live id is found at a row holding it
    kExact,    // built from unique ids: every live id is found at its row, nothing else is found
};

// The live rows and ids agree through every accessor, and lookups of `probes`
// are what `table` promises.
void check_lookups(const IdMap& m, const Ids& probes, Table table) {
    const Rows rows = m.live_rows();
    const Ids ids = m.live_ids();
    TARNEL_FUZZ_CHECK(rows.size() == m.live() && ids.size() == m.live());
    TARNEL_FUZZ_CHECK(std::is_sorted(rows.begin(), rows.end()) &&
                      std::adjacent_find(rows.begin(), rows.end()) == rows.end());
    TARNEL_FUZZ_CHECK(rows.empty() || rows.back() < m.len());
    TARNEL_FUZZ_CHECK(ids_of_rows(m, rows) == ids);
    const tarnel::RowFilter filter = m.live_filter();
    TARNEL_FUZZ_CHECK(filter.n() == m.len() && filter.count() == m.live());
    for (const std::uint32_t r : rows) TARNEL_FUZZ_CHECK(filter.allows(r));
    const std::int64_t none = tarnel::kNoId;
    std::int64_t out = 0;
    m.ids_of(&none, 1, &out);
    TARNEL_FUZZ_CHECK(out == tarnel::kNoId);

    Ids live_sorted = ids;
    std::sort(live_sorted.begin(), live_sorted.end());
    auto found_ok = [&](std::int64_t id, std::int64_t r) {
        if (r < 0) return r == -1;
        if (static_cast<std::uint64_t>(r) >= m.len() || !filter.allows(static_cast<std::uint64_t>(r))) return false;
        m.ids_of(&r, 1, &out);
        return out == id;
    };
    // Looked up in batches (rows_of) as one by one (row_of).
    Ids batch(probes.size());
    m.rows_of(probes.data(), probes.size(), batch.data());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const std::int64_t id = probes[i], r = m.row_of(id);
        TARNEL_FUZZ_CHECK(batch[i] == r && found_ok(id, r));
        if (table != Table::kHostile) TARNEL_FUZZ_CHECK((r >= 0) == has(live_sorted, id));
    }
    batch.resize(ids.size());
    m.rows_of(ids.data(), ids.size(), batch.data());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::int64_t r = m.row_of(ids[i]);
        TARNEL_FUZZ_CHECK(batch[i] == r);
        TARNEL_FUZZ_CHECK(found_ok(ids[i], r));
        if (table == Table::kBuilt) TARNEL_FUZZ_CHECK(r >= 0);
        if (table == Table::kExact) TARNEL_FUZZ_CHECK(r == rows[i]);
    }
    if (table == Table::kExact)
        TARNEL_FUZZ_CHECK(std::adjacent_find(live_sorted.begin(), live_sorted.end()) == live_sorted.end());

    // Every probe and live id at once: live rows only, ascending, each once,
    // each holding an id asked for (with the live ids among them, all of them
    // when the table is built).
    Ids asked = probes;
    asked.insert(asked.end(), ids.begin(), ids.end());
    const Rows allowed = m.allowed_rows(asked.data(), asked.size());
    TARNEL_FUZZ_CHECK(std::is_sorted(allowed.begin(), allowed.end()) &&
                      std::adjacent_find(allowed.begin(), allowed.end()) == allowed.end());
    std::sort(asked.begin(), asked.end());
    for (const std::uint32_t r : allowed) {
        TARNEL_FUZZ_CHECK(r < m.len() && filter.allows(r));
        const std::int64_t row = r;
        m.ids_of(&row, 1, &out);
        TARNEL_FUZZ_CHECK(has(asked, out));
    }
    if (table == Table::kExact) TARNEL_FUZZ_CHECK(allowed == rows);
}

// Same rows, ids, removals and next id; the same form (identity or ids
// stored) unless `any_form`.
void check_same(const IdMap& x, const IdMap& y, bool any_form = false) {
    TARNEL_FUZZ_CHECK(x.len() == y.len() && x.removed() == y.removed() && x.next_id() == y.next_id());
    TARNEL_FUZZ_CHECK(any_form || x.identity() == y.identity());
    TARNEL_FUZZ_CHECK(x.live_rows() == y.live_rows());
    TARNEL_FUZZ_CHECK(all_ids(x) == all_ids(y));
}

// A compaction keeps the live ids in order, and its file loads back.
IdMap check_compaction(const IdMap& m, const Ids& probes, Table table, Scratch& scratch, bool must_load) {
    const Rows rows = m.live_rows();
    const IdMap c = m.take_rows(rows.data(), rows.size());
    TARNEL_FUZZ_CHECK(!c.is_mapped());
    TARNEL_FUZZ_CHECK(c.len() == m.live() && c.removed() == 0 && c.next_id() == m.next_id());
    TARNEL_FUZZ_CHECK(c.live_ids() == m.live_ids());
    check_lookups(c, probes, table);
    const std::string path = scratch.path("compacted.tnid");
    c.write(path);
    try {
        const IdMap back = IdMap::load(path);
        check_same(c, back);
    } catch (const tarnel::IoError&) {
        // Ids a mapped file never had checked (repeated, or not below next_id).
        TARNEL_FUZZ_CHECK(!must_load);
    }
    ::unlink(path.c_str());
    return c;
}

template <class F>
bool throws_invalid_argument(F&& f) {
    try {
        f();
    } catch (const tarnel::InvalidArgument&) {
        return true;
    }
    return false;
}

void check_mapped(const IdMap& m, const Ids& probes, Scratch& scratch, bool read_accepted) {
    if constexpr (std::endian::native == std::endian::little) TARNEL_FUZZ_CHECK(m.is_mapped());
    check_lookups(m, probes, Table::kHostile);
    check_compaction(m, probes, read_accepted ? Table::kExact : Table::kBuilt, scratch, read_accepted);
    if (!m.is_mapped()) return;
    IdMap copy = m;
    const std::int64_t id = probes.back();
    TARNEL_FUZZ_CHECK(throws_invalid_argument([&] { copy.remove(&id, 1); }));
    TARNEL_FUZZ_CHECK(throws_invalid_argument([&] { copy.add(nullptr, 1); }));
    const std::int64_t fresh = 12345;
    TARNEL_FUZZ_CHECK(throws_invalid_argument([&] { copy.add(&fresh, 1); }));
    if (m.len() > 0) TARNEL_FUZZ_CHECK(throws_invalid_argument([&] { copy.undo_adds_after(0); }));
    check_same(copy, m);
}

// A read load's map: canonical file, exact lookups, and changes that round
// trip.
void check_read(const IdMap& a, const std::uint8_t* data, std::size_t size, const Ids& probes,
                const std::optional<IdMap>& mapped, Scratch& scratch) {
    TARNEL_FUZZ_CHECK(!a.is_mapped());
    check_lookups(a, probes, Table::kExact);
    if (mapped) check_same(a, *mapped);

    const std::string first = scratch.path("first.tnid");
    const std::string second = scratch.path("second.tnid");
    a.write(first);
    const std::vector<std::uint8_t> written = Scratch::slurp(first);
    const std::uint64_t table_at = table_offset(a);
    TARNEL_FUZZ_CHECK(written.size() == size && table_at <= size);
    TARNEL_FUZZ_CHECK(std::equal(data, data + table_at, written.begin()));
    const IdMap b = IdMap::load(first);
    check_same(a, b);
    check_lookups(b, probes, Table::kExact);
    b.write(second);
    TARNEL_FUZZ_CHECK(Scratch::slurp(second) == written);
    // The table as written is what a mapped load looks ids up in.
    check_lookups(IdMap::load(first, true), probes, Table::kExact);
    if (mapped && std::equal(data, data + size, written.begin())) check_lookups(*mapped, probes, Table::kExact);

    check_compaction(a, probes, Table::kExact, scratch, true);

    // Adds undone, with ids of their own (leaving identity) and default ones.
    for (const bool own : {true, false}) {
        IdMap g = a;
        const std::uint64_t before = g.len();
        constexpr std::size_t kAdded = 100;
        Ids fresh;
        for (std::int64_t i = 0; fresh.size() < kAdded; ++i) {
            const std::int64_t id = kMin / 2 + i * 7919;
            if (a.row_of(id) < 0) fresh.push_back(id);
        }
        if (own) {
            g.add(fresh.data(), fresh.size());
        } else if (a.next_id() > kMax - static_cast<std::int64_t>(kAdded)) {
            continue;
        } else {
            g.add(nullptr, kAdded);
        }
        TARNEL_FUZZ_CHECK(g.len() == before + kAdded);
        g.undo_adds_after(before);
        check_same(a, g, true);
        check_lookups(g, probes, Table::kExact);
        g.write(second);
        const IdMap back = IdMap::load(second);
        check_same(g, back);
        check_lookups(back, probes, Table::kExact);
    }

    // A remove and a re-add of the first live id, then a default id.
    IdMap g = a;
    const Ids live = a.live_ids();
    if (!live.empty()) {
        const std::int64_t id = live.front();
        TARNEL_FUZZ_CHECK(g.remove(&id, 1) == 1 && g.row_of(id) == -1 && g.live() == a.live() - 1);
        TARNEL_FUZZ_CHECK(g.remove(&id, 1) == 0);
        g.add(&id, 1);
        TARNEL_FUZZ_CHECK(g.row_of(id) == static_cast<std::int64_t>(a.len()));
        TARNEL_FUZZ_CHECK(g.next_id() == a.next_id() && g.live() == a.live());
    }
    const std::int64_t next = g.next_id();
    const std::uint64_t rows = g.len();
    if (next == kMax) {
        TARNEL_FUZZ_CHECK(throws_invalid_argument([&] { g.add(nullptr, 1); }));
        TARNEL_FUZZ_CHECK(g.len() == rows);
    } else {
        g.add(nullptr, 1);
        const std::int64_t row = static_cast<std::int64_t>(rows);
        std::int64_t id = 0;
        g.ids_of(&row, 1, &id);
        TARNEL_FUZZ_CHECK(id == next && id != tarnel::kNoId);
        TARNEL_FUZZ_CHECK(g.row_of(id) == row && g.next_id() == next + 1);
    }
    // The largest id: no default id follows it, next_id stays at it.
    const std::int64_t top = kMax;
    if (g.row_of(top) < 0) {
        g.add(&top, 1);
        TARNEL_FUZZ_CHECK(g.next_id() == kMax && g.row_of(top) == static_cast<std::int64_t>(g.len() - 1));
    }
    Ids grown_probes = probes;
    grown_probes.push_back(next);
    check_lookups(g, grown_probes, Table::kExact);
    g.write(second);
    const IdMap back = IdMap::load(second);
    check_same(g, back);
    check_lookups(back, grown_probes, Table::kExact);

    ::unlink(first.c_str());
    ::unlink(second.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    const std::string& input = scratch.put_input(data, size);
    std::optional<IdMap> read;
    try {
        read.emplace(IdMap::load(input));
    } catch (const tarnel::IoError&) {
    }
    std::optional<IdMap> mapped;
    try {
        mapped.emplace(IdMap::load(input, true));
    } catch (const tarnel::IoError&) {
    }
    // The mapped load checks a part of what the read load checks.
    if (read) TARNEL_FUZZ_CHECK(mapped.has_value());
    if (!mapped) return 0;
    TARNEL_FUZZ_CHECK(size >= kHeader && table_offset(*mapped) <= size);
    const Ids probes = probe_ids(*mapped, stored_ids(*mapped, data), data, size);
    check_mapped(*mapped, probes, scratch, read.has_value());
    if (read) check_read(*read, data, size, probes, mapped, scratch);
    return 0;
}
