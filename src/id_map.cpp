#include "id_map.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/checks.hpp"

namespace tarnel {

namespace {

std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Slots for `live` entries after a growth: 1.6 per entry, so the table is
// 0.625 full then and grows again at 0.8.
std::size_t capacity_for(std::uint64_t live) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(16, live + live * 3 / 5 + 1));
}

}  // namespace

void IdMap::assert_writable() const {
    if (is_mapped()) throw InvalidArgument(kReadOnlyMessage);
}

std::size_t IdMap::home(std::int64_t id) const noexcept {
    const unsigned __int128 wide =
        static_cast<unsigned __int128>(mix(static_cast<std::uint64_t>(id))) * table_.size();
    return static_cast<std::size_t>(wide >> 64);
}

void IdMap::set_live(std::uint64_t row, bool live) noexcept {
    const std::uint64_t bit = std::uint64_t{1} << (row & 63);
    if (live) words_[static_cast<std::size_t>(row >> 6)] |= bit;
    else words_[static_cast<std::size_t>(row >> 6)] &= ~bit;
}

void IdMap::insert(std::uint32_t row) {
    const std::size_t cap = table_.size();
    std::size_t i = home(ids_[row]);
    while (table_[i] != kEmpty) i = i + 1 == cap ? 0 : i + 1;
    table_[i] = row;
    ++in_table_;
}

void IdMap::erase(std::uint32_t row) noexcept {
    const std::size_t cap = table_.size();
    std::size_t i = home(ids_[row]);
    while (table_[i] != row) i = i + 1 == cap ? 0 : i + 1;
    // Backward shift: later entries of the run move up into the hole when
    // their home allows, so no probe ever stops early.
    for (std::size_t j = i;;) {
        j = j + 1 == cap ? 0 : j + 1;
        const std::uint32_t r = table_[j];
        if (r == kEmpty) break;
        const std::size_t h = home(ids_[r]);
        const bool movable = i <= j ? (h <= i || h > j) : (h <= i && h > j);
        if (movable) {
            table_[i] = r;
            i = j;
        }
    }
    table_[i] = kEmpty;
    --in_table_;
}

void IdMap::rebuild_table(std::size_t capacity) {
    table_.own.assign(capacity, kEmpty);
    in_table_ = 0;
    for (std::uint64_t r = 0; r < n_; ++r)
        if (is_live(r)) insert(static_cast<std::uint32_t>(r));
}

void IdMap::materialise() {
    if (!identity_) return;
    ids_.own.resize(static_cast<std::size_t>(n_));
    for (std::uint64_t r = 0; r < n_; ++r) ids_[static_cast<std::size_t>(r)] = static_cast<std::int64_t>(r);
    identity_ = false;
    rebuild_table(capacity_for(live()));
}

void IdMap::check_new(const std::int64_t* ids, std::size_t count) const {
    std::vector<std::int64_t> sorted(ids, ids + count);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < count; ++i) {
        if (sorted[i] == kNoId) throw InvalidArgument("id -1 is reserved: it marks a missing result");
        if (i > 0 && sorted[i] == sorted[i - 1]) throw InvalidArgument(cat("id ", sorted[i], " is given twice"));
    }
    for (std::size_t i = 0; i < count; ++i)
        if (row_of(ids[i]) >= 0) throw InvalidArgument(cat("id ", ids[i], " is already in the index"));
}

void IdMap::add(const std::int64_t* ids, std::size_t count) {
    assert_writable();
    if (count == 0) return;
    TARNEL_ASSERT(n_ + count <= MAX_VECTORS, cat("IdMap would exceed MAX_VECTORS rows: ", n_, " + ", count));
    std::int64_t last = 0;
    if (ids == nullptr) {
        if (next_id_ > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(count))
            throw InvalidArgument(cat("no default ids left after id ", next_id_ - 1, "; give ids explicitly"));
        last = next_id_ + static_cast<std::int64_t>(count) - 1;
    } else {
        check_new(ids, count);
        last = *std::max_element(ids, ids + count);
    }
    // Still row numbers when the new ids are exactly the next rows.
    bool sequential = identity_ && next_id_ == static_cast<std::int64_t>(n_);
    if (ids != nullptr)
        for (std::size_t i = 0; i < count && sequential; ++i)
            sequential = ids[i] == static_cast<std::int64_t>(n_ + i);
    if (!sequential) materialise();

    const std::uint64_t old_n = n_;
    const std::size_t words = static_cast<std::size_t>((old_n + count + 63) / 64);
    // Every allocation first, so nothing below can fail part-way.
    words_.own.resize(words, 0);
    if (!identity_) {
        ids_.own.reserve(static_cast<std::size_t>(old_n + count));
        if ((in_table_ + count) * 5 > table_.size() * 4) {
            table_.own.assign(capacity_for(in_table_ + count), kEmpty);
            in_table_ = 0;
            for (std::uint64_t r = 0; r < old_n; ++r)
                if (is_live(r)) insert(static_cast<std::uint32_t>(r));
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t row = old_n + i;
        n_ = row + 1;
        set_live(row, true);
        if (!identity_) {
            ids_.own.push_back(ids != nullptr ? ids[i] : next_id_ + static_cast<std::int64_t>(i));
            insert(static_cast<std::uint32_t>(row));
        }
    }
    next_id_ = std::max(next_id_, last == std::numeric_limits<std::int64_t>::max() ? last : last + 1);
}

std::uint64_t IdMap::remove(const std::int64_t* ids, std::size_t count) {
    assert_writable();
    std::uint64_t removed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t row = row_of(ids[i]);
        if (row < 0) continue;
        if (!identity_) erase(static_cast<std::uint32_t>(row));
        set_live(static_cast<std::uint64_t>(row), false);
        ++removed;
    }
    removed_ += removed;
    return removed;
}

std::int64_t IdMap::row_of(std::int64_t id) const noexcept {
    if (identity_) {
        if (id < 0 || static_cast<std::uint64_t>(id) >= n_) return -1;
        return is_live(static_cast<std::uint64_t>(id)) ? id : -1;
    }
    const std::size_t cap = table_.size();
    if (cap == 0) return -1;
    // At most one pass over the table, whatever a mapped file holds.
    std::size_t i = home(id);
    for (std::size_t probes = 0; probes < cap; ++probes) {
        const std::uint32_t r = table_[i];
        if (r == kEmpty) return -1;
        if (r < n_ && ids_[r] == id && is_live(r)) return r;
        i = i + 1 == cap ? 0 : i + 1;
    }
    return -1;
}

void IdMap::ids_of(const std::int64_t* rows, std::size_t count, std::int64_t* out) const {
    for (std::size_t i = 0; i < count; ++i) {
        TARNEL_ASSERT(rows[i] == kNoId || (rows[i] >= 0 && static_cast<std::uint64_t>(rows[i]) < n_),
                      cat("row ", rows[i], " out of range (", n_, " rows)"));
        out[i] = rows[i] < 0 ? kNoId : id_at(static_cast<std::uint64_t>(rows[i]));
    }
}

std::vector<std::uint32_t> IdMap::allowed_rows(const std::int64_t* ids, std::size_t count) const {
    std::vector<std::uint32_t> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t r = row_of(ids[i]);
        if (r >= 0) rows.push_back(static_cast<std::uint32_t>(r));
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

RowFilter IdMap::live_filter() const { return RowFilter::from_words(n_, words_.data(), n_words()); }

std::vector<std::uint32_t> IdMap::live_rows() const { return live_filter().rows(); }

std::vector<std::int64_t> IdMap::live_ids() const {
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(live()));
    for (std::uint64_t r = 0; r < n_; ++r)
        if (is_live(r)) out.push_back(id_at(r));
    return out;
}

IdMap IdMap::take_rows(const std::uint32_t* rows, std::size_t count) const {
    IdMap out;
    out.next_id_ = out.floor_ = next_id_;
    if (count == 0) {
        out.identity_ = next_id_ == 0;
        if (!out.identity_) out.table_.own.assign(capacity_for(0), kEmpty);
        return out;
    }
    for (std::size_t i = 0; i < count; ++i)
        TARNEL_ASSERT(rows[i] < n_ && is_live(rows[i]) && (i == 0 || rows[i] > rows[i - 1]),
                      cat("take_rows: row ", rows[i], " is not a live row after the one before"));
    out.n_ = count;
    out.words_.own.assign(static_cast<std::size_t>((count + 63) / 64), ~std::uint64_t{0});
    if (count % 64 != 0) out.words_.own.back() = (std::uint64_t{1} << (count % 64)) - 1;
    bool sequential = next_id_ == static_cast<std::int64_t>(count);
    for (std::size_t i = 0; i < count && sequential; ++i) sequential = id_at(rows[i]) == static_cast<std::int64_t>(i);
    out.identity_ = sequential;
    if (!sequential) {
        out.ids_.own.resize(count);
        for (std::size_t i = 0; i < count; ++i) out.ids_.own[i] = id_at(rows[i]);
        out.rebuild_table(capacity_for(count));
    }
    return out;
}

void IdMap::undo_adds_after(std::uint64_t n) {
    TARNEL_ASSERT(n <= n_, cat("truncate to ", n, " rows of an id map holding ", n_));
    if (n == n_) return;
    assert_writable();
    for (std::uint64_t r = n; r < n_; ++r) {
        if (!is_live(r)) {
            --removed_;
            continue;
        }
        if (!identity_) erase(static_cast<std::uint32_t>(r));
    }
    n_ = n;
    words_.own.resize(n_words());
    if (n % 64 != 0) words_.own.back() &= (std::uint64_t{1} << (n % 64)) - 1;
    std::int64_t next = std::max<std::int64_t>(floor_, identity_ ? static_cast<std::int64_t>(n) : 0);
    if (!identity_) {
        ids_.own.resize(static_cast<std::size_t>(n));
        for (std::int64_t id : ids_.own)
            next = std::max(next, id == std::numeric_limits<std::int64_t>::max() ? id : id + 1);
    }
    next_id_ = next;
}

std::uint64_t IdMap::byte_size() const noexcept {
    return static_cast<std::uint64_t>(ids_.size()) * 8 + static_cast<std::uint64_t>(words_.size()) * 8 +
           static_cast<std::uint64_t>(table_.size()) * 4;
}

std::string IdMap::repr() const { return cat("IdMap(n=", live(), ", removed=", removed_, ")"); }

}  // namespace tarnel
