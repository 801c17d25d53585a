// The id map of a tarnel.Index: the caller's int64 id of every row, the rows
// removed since the last compaction, and id -> row lookup in O(1).
//
// Rows are the stages' rows, in the order of the adds. A removed row stays in
// the stores until a compaction drops it (take_rows), so every other row keeps
// its place and every id stays what it was; searches skip removed rows
// through live_filter(). A removed id may be added again, as a new row.
//
// Until an add gives ids of its own, row r's id is r (identity): nothing is
// stored but the live bitmap. Otherwise the map keeps the ids (8 bytes per
// row) and an open-addressing table of live rows (4-byte slots: the row in
// the low 26 bits, 6 bits of the id's hash above, so a probe reads an id only
// when those match; at most 0.8 full, 0.625 after a growth): at most 16 bytes
// per vector in all. A removed row's slot becomes a tombstone, dropped when
// the table grows or the rows are compacted.
//
// Default ids continue after the largest id the map has held, so an id
// handed out once is never handed out again, compactions included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "row_filter.hpp"

namespace tarnel {

// The one id no row may have: padding of short result rows.
inline constexpr std::int64_t kNoId = -1;

class IdMap {
public:
    IdMap() = default;

    // Rows held, live and removed: what a transaction counts and truncates.
    std::uint64_t len() const noexcept { return n_; }
    std::uint64_t live() const noexcept { return n_ - removed_; }
    std::uint64_t removed() const noexcept { return removed_; }
    bool is_empty() const noexcept { return n_ == 0; }
    bool identity() const noexcept { return identity_; }
    bool is_mapped() const noexcept { return keep_ != nullptr; }
    // The id a row added without one gets next.
    std::int64_t next_id() const noexcept { return next_id_; }

    // Throws InvalidArgument naming the first of `ids` that is -1, repeated
    // among them, or the id of a live row.
    void check_new(const std::int64_t* ids, std::size_t count) const;
    // Appends `count` rows with `ids` (checked like check_new), or with
    // next_id() onwards when ids is null. All or nothing.
    void add(const std::int64_t* ids, std::size_t count);
    // Removes the live rows of `ids`; returns how many. Ids of no live row
    // (unknown, removed already, or repeated in the list) are skipped.
    // Never fails part-way.
    std::uint64_t remove(const std::int64_t* ids, std::size_t count);

    // The live row of `id`, or -1.
    std::int64_t row_of(std::int64_t id) const noexcept;
    // The live row of each of ids[0 .. count), or -1: faster than one by
    // one (table lines are fetched a batch ahead).
    void rows_of(const std::int64_t* ids, std::size_t count, std::int64_t* rows) const;
    // The id of each row (-1 stays -1; each other entry below len()).
    void ids_of(const std::int64_t* rows, std::size_t count, std::int64_t* out) const;
    // The live rows of `ids`, ascending, each once; unknown and removed ids
    // are left out.
    std::vector<std::uint32_t> allowed_rows(const std::int64_t* ids, std::size_t count) const;
    // The live rows.
    RowFilter live_filter() const;
    std::vector<std::uint32_t> live_rows() const;
    std::vector<std::int64_t> live_ids() const;
    const std::uint64_t* live_words() const noexcept { return words_.data(); }
    std::size_t n_words() const noexcept { return static_cast<std::size_t>((n_ + 63) / 64); }

    // A new map of rows[0 .. count) (live rows, ascending), all live, with
    // their ids and this map's next_id(): what a compaction keeps.
    IdMap take_rows(const std::uint32_t* rows, std::size_t count) const;

    // Undoes the adds made since the map held n rows.
    void undo_adds_after(std::uint64_t n);
    void drop_unfinished_add() noexcept {}

    // The .tnid file (id_map_file.cpp).
    void write(const std::string& path) const;
    static IdMap load(const std::string& path, bool map = false);

    std::uint64_t byte_size() const noexcept;
    // "IdMap(n=10, removed=2)"
    std::string repr() const;

private:
    // A column owned, or viewed in a mapped file.
    template <class T>
    struct Column {
        BigBuffer<T> own;
        const T* view = nullptr;
        std::size_t view_len = 0;
        const T* data() const noexcept { return view != nullptr ? view : own.data(); }
        std::size_t size() const noexcept { return view != nullptr ? view_len : own.size(); }
        T& operator[](std::size_t i) noexcept { return own[i]; }
        const T& operator[](std::size_t i) const noexcept { return data()[i]; }
    };

    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu, kTomb = 0xFFFFFFFEu;
    static constexpr unsigned kRowBits = 26;  // rows below MAX_VECTORS = 2^26
    static constexpr std::uint32_t kRowMask = (1u << kRowBits) - 1;
    static_assert(MAX_VECTORS == std::uint64_t{1} << kRowBits, "a slot's row bits hold every row");

    std::int64_t id_at(std::uint64_t row) const noexcept {
        return identity_ ? static_cast<std::int64_t>(row) : ids_[static_cast<std::size_t>(row)];
    }
    bool is_live(std::uint64_t row) const noexcept { return (words_[row >> 6] >> (row & 63)) & 1; }
    std::size_t home(std::uint64_t hash) const noexcept;
    // rows_of, and with `slots` the table slot of each row found.
    void find(const std::int64_t* ids, std::size_t count, std::int64_t* rows, std::size_t* slots) const;
    void insert(std::uint32_t row);
    void erase(std::uint32_t row) noexcept;
    void rebuild_table(std::size_t capacity);
    // Leaves identity: stores ids 0 .. n - 1 and their table.
    void materialise();
    void set_live(std::uint64_t row, bool live) noexcept;
    void assert_writable() const;
    friend struct IdMapFile;

    std::uint64_t n_ = 0;
    std::uint64_t removed_ = 0;
    std::int64_t next_id_ = 0;
    std::int64_t floor_ = 0;  // next_id_ when the rows were compacted or loaded
    bool identity_ = true;
    Column<std::int64_t> ids_;    // n_ entries unless identity_
    Column<std::uint64_t> words_;  // ceil(n_ / 64): bit r set while row r is live
    Column<std::uint32_t> table_;  // live rows by id, empty under identity_
    std::uint64_t in_table_ = 0;  // live entries
    std::uint64_t used_ = 0;      // slots not empty: live entries and tombstones
    std::shared_ptr<const void> keep_;  // the mapped file
};

}  // namespace tarnel
