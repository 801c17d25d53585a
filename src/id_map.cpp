/*
 * Maps caller ids to row numbers in one of two forms: identity, where a row's id is its number and
 * only the live bitmap is stored, or explicit, with an id array and a linearly probed hash table.
 * Id lookups go through find, which accepts a slot only when its tag, stored id and live bit all
 * agree. add leaves identity through materialise when the new ids do not continue the rows, and
 * undo_adds_after can return to it. An id must be in ids_ before insert or erase runs for its row,
 * because both hash it from there.
 */
#include "id_map.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/checks.hpp"

namespace tarnel {

namespace {

// Each step can be inverted modulo 2^64 (xor-shifts and odd multipliers), so two different ids
// never share a full hash, though they can share a home slot and a tag. The mixing carries
// differences in low bits up to the high ones, which decide both.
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
    // No entries give the minimum of 16 slots; 100 entries give 100 + 60 + 1 = 161. The result is
    // always larger than live, so a probe for a free slot ends.
    return static_cast<std::size_t>(std::max<std::uint64_t>(16, live + live * 3 / 5 + 1));
}

}  // namespace

void IdMap::assert_writable() const {
    // A mapped map reads through column views, while the non-const operator[] goes to `own`, which
    // is empty there.
    if (is_mapped()) throw InvalidArgument(kReadOnlyMessage);
}

std::size_t IdMap::home(std::uint64_t hash) const noexcept {
    // Scales the hash to 0 .. size - 1 by taking the high half of a 128-bit product, so the
    // capacity need not be a power of two. A hash of 2^63 in 161 slots lands on slot 80. An empty
    // table also gives 0, which is no valid slot, so callers need at least one.
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * table_.size()) >> 64);
}

namespace {

// The tag of a hash: 6 bits, never 62 or 63, so no live slot is kEmpty or kTomb.
inline std::uint32_t tag_of(std::uint64_t hash) noexcept {
    const std::uint32_t t = static_cast<std::uint32_t>(hash >> 58);
    // Tags 62 and 63 fold onto 60 and 61. Sharing a tag costs only an extra id comparison, because
    // find checks the stored id as well.
    return t >= 62 ? t - 2 : t;
}

}  // namespace

void IdMap::set_live(std::uint64_t row, bool live) noexcept {
    // Row 70 is bit 6 of word 1. The bitmap must already be long enough for the row.
    const std::uint64_t bit = std::uint64_t{1} << (row & 63);
    if (live) words_[static_cast<std::size_t>(row >> 6)] |= bit;
    else words_[static_cast<std::size_t>(row >> 6)] &= ~bit;
}

// Does not look for an equal id and has no stop for a full table: callers check for duplicates and
// make room beforehand.
void IdMap::insert(std::uint32_t row) {
    const std::size_t cap = table_.size();
    const std::uint64_t h = mix(static_cast<std::uint64_t>(ids_[row]));
    std::size_t i = home(h);
    while (table_[i] != kEmpty && table_[i] != kTomb) i = i + 1 == cap ? 0 : i + 1;
    // A reused tombstone was already counted in used_, so only taking an empty slot raises it.
    if (table_[i] == kEmpty) ++used_;
    table_[i] = row | tag_of(h) << kRowBits;
    ++in_table_;
}

// Searches for the exact slot value, row and tag together, so no id is compared. The row must be
// in the table, since nothing else ends the loop.
void IdMap::erase(std::uint32_t row) noexcept {
    const std::size_t cap = table_.size();
    const std::uint64_t h = mix(static_cast<std::uint64_t>(ids_[row]));
    const std::uint32_t slot = row | tag_of(h) << kRowBits;
    std::size_t i = home(h);
    while (table_[i] != slot) i = i + 1 == cap ? 0 : i + 1;
    // The slot cannot become kEmpty: find stops there and would miss entries that had been pushed
    // past it.
    table_[i] = kTomb;
    --in_table_;
}

void IdMap::rebuild_table(std::size_t capacity) {
    table_.own.assign(capacity, kEmpty);
    // insert counts both of these up again. Tombstones are gone afterwards, so the two end equal.
    in_table_ = used_ = 0;
    for (std::uint64_t r = 0; r < n_; ++r)
        if (is_live(r)) insert(static_cast<std::uint32_t>(r));
}

void IdMap::materialise() {
    if (!identity_) return;
    ids_.own.resize(static_cast<std::size_t>(n_));
    // Removed rows get their ids stored too, to keep ids_ indexed by row, but rebuild_table gives
    // them no slot.
    for (std::uint64_t r = 0; r < n_; ++r) ids_[static_cast<std::size_t>(r)] = static_cast<std::int64_t>(r);
    identity_ = false;
    rebuild_table(capacity_for(live()));
}

void IdMap::check_new(const std::int64_t* ids, std::size_t count) const {
    // Sorting a copy brings repeats side by side and leaves the caller's order alone, which the
    // default of matching ids[i] to rows[i] below relies on.
    std::vector<std::int64_t> sorted(ids, ids + count);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < count; ++i) {
        if (sorted[i] == kNoId) throw InvalidArgument("id -1 is reserved: it marks a missing result");
        if (i > 0 && sorted[i] == sorted[i - 1]) throw InvalidArgument(cat("id ", sorted[i], " is given twice"));
    }
    std::vector<std::int64_t> rows(count);
    // A removed id also comes back as -1 here, which is what lets it be added again.
    rows_of(ids, count, rows.data());
    for (std::size_t i = 0; i < count; ++i)
        if (rows[i] >= 0) throw InvalidArgument(cat("id ", ids[i], " is already in the index"));
}

void IdMap::add(const std::int64_t* ids, std::size_t count) {
    assert_writable();
    if (count == 0) return;
    TARNEL_ASSERT(n_ + count <= MAX_VECTORS, cat("IdMap would exceed MAX_VECTORS rows: ", n_, " + ", count));
    std::int64_t last = 0;
    if (ids == nullptr) {
        // Subtracting from the maximum avoids overflow in next_id_ + count. With next_id_ at the
        // maximum less 2, two ids still fit and three are refused, so the largest id is never
        // given by default.
        if (next_id_ > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(count))
            throw InvalidArgument(cat("no default ids left after id ", next_id_ - 1, "; give ids explicitly"));
        last = next_id_ + static_cast<std::int64_t>(count) - 1;
    } else {
        check_new(ids, count);
        last = *std::max_element(ids, ids + count);
    }
    // Still row numbers when the new ids are exactly the next rows.
    bool sequential = identity_ && next_id_ == static_cast<std::int64_t>(n_);
    // With 3 rows held, ids 3, 4 keep identity and 3, 5 end it. Default ids end it as well when
    // next_id_ is ahead of n_, as after an undo below floor_: with 8 rows and next_id_ 10, row 8
    // gets id 10.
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
        // Tombstones count towards the load because they lengthen probes, but the new size is
        // based on live entries only. With 161 slots the limit is 644 / 5, so 128 used slots fit
        // and 129 cause a growth.
        if ((used_ + count) * 5 > table_.size() * 4) {
            table_.own.assign(capacity_for(in_table_ + count), kEmpty);
            in_table_ = used_ = 0;
            for (std::uint64_t r = 0; r < old_n; ++r)
                if (is_live(r)) insert(static_cast<std::uint32_t>(r));
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t row = old_n + i;
        n_ = row + 1;
        set_live(row, true);
        if (!identity_) {
            // The id is stored before insert hashes it. next_id_ stays fixed during the loop, so
            // adding i gives consecutive ids.
            ids_.own.push_back(ids != nullptr ? ids[i] : next_id_ + static_cast<std::int64_t>(i));
            insert(static_cast<std::uint32_t>(row));
        }
    }
    // Ids below next_id_ leave it as it is: with next_id_ 10, adding 5 keeps 10 and adding 41
    // makes it 42. The largest id has no successor, so next_id_ stops at it.
    next_id_ = std::max(next_id_, last == std::numeric_limits<std::int64_t>::max() ? last : last + 1);
}

std::uint64_t IdMap::remove(const std::int64_t* ids, std::size_t count) {
    assert_writable();
    std::uint64_t removed = 0;
    constexpr std::size_t kBatch = 256;
    // Fixed arrays on the stack mean a removal allocates nothing, however long the list is.
    std::int64_t rows[kBatch];
    std::size_t slots[kBatch];
    for (std::size_t at = 0; at < count; at += kBatch) {
        const std::size_t b = std::min(kBatch, count - at);
        find(ids + at, b, rows, slots);
        for (std::size_t i = 0; i < b; ++i) {
            // A repeat found live in this batch was removed by its first copy.
            if (rows[i] < 0 || !is_live(static_cast<std::uint64_t>(rows[i]))) continue;
            if (!identity_) {
                // find filled slots[i] because this row was found, and marking tombstones moves no
                // entry, so the batch's other slots stay valid. Under identity the slots are never
                // filled or read.
                table_[slots[i]] = kTomb;
                --in_table_;
            }
            set_live(static_cast<std::uint64_t>(rows[i]), false);
            ++removed;
        }
    }
    removed_ += removed;
    return removed;
}

std::int64_t IdMap::row_of(std::int64_t id) const noexcept {
    std::int64_t row;
    rows_of(&id, 1, &row);
    return row;
}

void IdMap::rows_of(const std::int64_t* ids, std::size_t count, std::int64_t* rows) const {
    find(ids, count, rows, nullptr);
}

void IdMap::find(const std::int64_t* ids, std::size_t count, std::int64_t* rows, std::size_t* slots) const {
    if (identity_) {
        for (std::size_t j = 0; j < count; ++j) {
            const std::int64_t id = ids[j];
            // The sign is tested before the cast, since a negative id would turn into a huge
            // unsigned number.
            rows[j] = id >= 0 && static_cast<std::uint64_t>(id) < n_ && is_live(static_cast<std::uint64_t>(id)) ? id : -1;
        }
        return;
    }
    const std::size_t cap = table_.size();
    // Without slots, home would return 0 and the probe would read past the table.
    if (cap == 0) {
        std::fill(rows, rows + count, std::int64_t{-1});
        return;
    }
    const std::uint32_t* table = table_.data();
    const std::int64_t* stored = ids_.data();
    constexpr std::size_t kAhead = 16;
    std::uint64_t hashes[kAhead];
    std::size_t start[kAhead];
    for (std::size_t at = 0; at < count; at += kAhead) {
        const std::size_t b = std::min(kAhead, count - at);
        // Every home slot of the batch is requested before the first is read,
        // then the id of every first slot whose tag matches.
        for (std::size_t j = 0; j < b; ++j) {
            hashes[j] = mix(static_cast<std::uint64_t>(ids[at + j]));
            start[j] = home(hashes[j]);
            __builtin_prefetch(table + start[j]);
        }
        for (std::size_t j = 0; j < b; ++j) {
            const std::uint32_t tag = tag_of(hashes[j]);
            std::size_t i = start[j];
            // This pass only prefetches, so it may give up after 8 probes. The next pass searches
            // again from the same start and decides the result.
            for (std::size_t probes = 0; probes < 8; ++probes) {
                const std::uint32_t s = table[i];
                if (s == kEmpty) break;
                if (s != kTomb && s >> kRowBits == tag) {
                    // In a mapped table the row bits may name a row past n_, so they are checked
                    // before an address is formed from them.
                    if ((s & kRowMask) < n_) __builtin_prefetch(stored + (s & kRowMask));
                    break;
                }
                i = i + 1 == cap ? 0 : i + 1;
            }
        }
        for (std::size_t j = 0; j < b; ++j) {
            const std::int64_t id = ids[at + j];
            const std::uint32_t tag = tag_of(hashes[j]);
            std::int64_t found = -1;
            std::size_t i = start[j];
            // At most one pass over the table, whatever a mapped file holds.
            for (std::size_t probes = 0; probes < cap; ++probes) {
                const std::uint32_t s = table[i];
                if (s == kEmpty) break;
                if (s != kTomb && s >> kRowBits == tag) {
                    const std::uint32_t r = s & kRowMask;
                    // The order matters: r < n_ guards the reads of the id and the bitmap. When an
                    // id differs despite an equal tag, the probe moves on to the next slot.
                    if (r < n_ && stored[r] == id && is_live(r)) {
                        found = r;
                        if (slots != nullptr) slots[at + j] = i;
                        break;
                    }
                }
                i = i + 1 == cap ? 0 : i + 1;
            }
            rows[at + j] = found;
        }
    }
}

void IdMap::ids_of(const std::int64_t* rows, std::size_t count, std::int64_t* out) const {
    for (std::size_t i = 0; i < count; ++i) {
        TARNEL_ASSERT(rows[i] == kNoId || (rows[i] >= 0 && static_cast<std::uint64_t>(rows[i]) < n_),
                      cat("row ", rows[i], " out of range (", n_, " rows)"));
        // A removed row still yields its id, because removal clears only its live bit and table
        // slot.
        out[i] = rows[i] < 0 ? kNoId : id_at(static_cast<std::uint64_t>(rows[i]));
    }
}

std::vector<std::uint32_t> IdMap::allowed_rows(const std::int64_t* ids, std::size_t count) const {
    std::vector<std::int64_t> found(count);
    rows_of(ids, count, found.data());
    std::vector<std::uint32_t> rows;
    rows.reserve(count);
    for (std::int64_t r : found)
        if (r >= 0) rows.push_back(static_cast<std::uint32_t>(r));
    std::sort(rows.begin(), rows.end());
    // unique drops only adjacent repeats, hence the sort first: found rows 4, 1, 4 become 1, 4.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

RowFilter IdMap::live_filter() const { return RowFilter::from_words(n_, words_.data(), n_words()); }

std::vector<std::uint32_t> IdMap::live_rows() const { return live_filter().rows(); }

std::vector<std::int64_t> IdMap::live_ids() const {
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(live()));
    // The ids come out in row order, which need not be ascending by id.
    for (std::uint64_t r = 0; r < n_; ++r)
        if (is_live(r)) out.push_back(id_at(r));
    return out;
}

IdMap IdMap::take_rows(const std::uint32_t* rows, std::size_t count) const {
    IdMap out;
    // Carrying next_id_ over keeps the ids of dropped rows from being given out again, and as
    // floor_ it also stops a later undo from going below it.
    out.next_id_ = out.floor_ = next_id_;
    if (count == 0) {
        // An empty map can be identity only if its next default id is 0. Otherwise row 0 would get
        // a different id, so it starts with an empty table.
        out.identity_ = next_id_ == 0;
        if (!out.identity_) out.table_.own.assign(capacity_for(0), kEmpty);
        return out;
    }
    for (std::size_t i = 0; i < count; ++i)
        TARNEL_ASSERT(rows[i] < n_ && is_live(rows[i]) && (i == 0 || rows[i] > rows[i - 1]),
                      cat("take_rows: row ", rows[i], " is not a live row after the one before"));
    out.n_ = count;
    out.words_.own.assign(static_cast<std::size_t>((count + 63) / 64), ~std::uint64_t{0});
    // Bits past the last row must be zero: 70 rows take two words, the second holding 2^6 - 1 =
    // 63. A multiple of 64 is skipped because its mask would come out as 0 and clear a full word.
    if (count % 64 != 0) out.words_.own.back() = (std::uint64_t{1} << (count % 64)) - 1;
    // Matching ids are not enough. Keeping rows 0 .. 4 of ten leaves next_id_ at 10, so the ids
    // are stored even though they equal the rows.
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
        // A removed row has no table entry left to erase, but it is counted in removed_ and leaves
        // that count with the row. Removals of rows below n stay in force.
        if (!is_live(r)) {
            --removed_;
            continue;
        }
        if (!identity_) erase(static_cast<std::uint32_t>(r));
    }
    n_ = n;
    // n_words() is computed from n_, so n_ has to be lowered first.
    words_.own.resize(n_words());
    // Clears the bits of undone rows that share the last word: for n = 70 only its low 6 bits
    // survive.
    if (n % 64 != 0) words_.own.back() &= (std::uint64_t{1} << (n % 64)) - 1;
    std::int64_t next = std::max<std::int64_t>(floor_, identity_ ? static_cast<std::int64_t>(n) : 0);
    if (!identity_) {
        ids_.own.resize(static_cast<std::size_t>(n));
        // The ids of removed rows below n count as well, so they are not given out again by
        // default. Ids of the undone rows become free unless floor_ covers them.
        for (std::int64_t id : ids_.own)
            next = std::max(next, id == std::numeric_limits<std::int64_t>::max() ? id : id + 1);
    }
    next_id_ = next;
    if (!identity_) {
        // The map goes back to the form it had: ids implied by the rows when
        // they are 0 .. n - 1 again (an add of ids of its own undone), else a
        // table of the size a growth to these rows gives (one grown for the
        // undone rows could hold more slots than a file may declare).
        // Neither allocates, so an undo cannot fail.
        bool sequential = next_id_ == static_cast<std::int64_t>(n);
        for (std::size_t r = 0; r < ids_.own.size() && sequential; ++r)
            sequential = ids_.own[r] == static_cast<std::int64_t>(r);
        if (sequential) {
            // Swapping with an empty buffer releases the storage, and both columns are unused
            // under identity.
            BigBuffer<std::int64_t>().swap(ids_.own);
            BigBuffer<std::uint32_t>().swap(table_.own);
            in_table_ = used_ = 0;
            identity_ = true;
        } else if (table_.size() > capacity_for(live())) {
            rebuild_table(capacity_for(live()));
        }
    }
}

std::uint64_t IdMap::byte_size() const noexcept {
    // Counts the elements in use, including those viewed in a mapped file, but not spare capacity
    // reserved by add.
    return static_cast<std::uint64_t>(ids_.size()) * 8 + static_cast<std::uint64_t>(words_.size()) * 8 +
           static_cast<std::uint64_t>(table_.size()) * 4;
}

std::string IdMap::repr() const { return cat("IdMap(n=", live(), ", removed=", removed_, ")"); }

}  // namespace tarnel
