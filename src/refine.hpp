// The refinement store: a second copy of every vector, L2-normalised and kept
// as float16 or as int8 with a per-row scale, that rescores the short list of
// candidates a first stage hands over (its best refine_m rows per query)
// closely enough to lift the recall past what the ordinal codes reach.
//
// Rows are the index's rows, in the order of the adds. A rescore reads only
// the candidates' rows, at random, so the store may stay on disk: a mapped
// file serves it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "base/topk.hpp"
#include "kernels/refine_dot.hpp"

namespace tarnel {

// "float16" or "int8".
const char* refine_kind_name(RefineKind kind) noexcept;
// The kind a name names; false for any other name.
bool refine_kind_from_name(std::string_view name, RefineKind& out) noexcept;

class Refine {
public:
    // dim in [1, MAX_DIM] (an assertion; the binding checks first).
    Refine(std::uint64_t dim, RefineKind kind);

    // Rebuilds a store from validated rows (the file loader).
    static Refine from_parts(std::uint64_t dim, RefineKind kind, std::uint64_t n, BigBuffer<std::uint8_t>&& rows);
    // A store over rows it does not own (a mapped file's payload).
    static Refine view(std::uint64_t dim, RefineKind kind, std::uint64_t n, const std::uint8_t* rows,
                       std::shared_ptr<const void> keep);
    // A new store of rows[0 .. count) (each below len()), in that order.
    Refine take_rows(const std::uint32_t* rows, std::size_t count) const;

    // len floats, a whole number of rows of dim, all finite (checked). Each
    // row is L2-normalised (a zero row stays zero; the norm in double) and
    // stored: float16 rounded to nearest even, or int8 codes round(x / s)
    // (nearest, ties to even) with s = max|x| / 127 in float32. Encoded in
    // parallel; a failed add appends nothing.
    void add(const float* vectors, std::size_t len);
    // Makes room for n vectors in all (checked like an add of the rest).
    void reserve(std::uint64_t n);

    // Rescores candidate lists: `rows` is an (nq, m) row-major matrix, row q
    // the candidates of query q (len / dim queries): rows of this store, or
    // -1 for an empty slot; any other value is refused with InvalidArgument
    // before anything is scored. Each query is L2-normalised and scored
    // against the decoded rows; row q of the result holds its best min(k, m)
    // by (score desc, row asc), then -inf / -1 when it had fewer candidates.
    // Queries run in parallel when there are enough of them.
    SearchResult rescore(const float* queries, std::size_t len, const std::int64_t* rows, std::size_t m,
                         std::uint64_t k) const;

    // The .tnrf file (refine_file.cpp): the payload starts on a page.
    void write(const std::string& path) const;
    // With `map` the rows are mapped read-only instead of read (header and
    // length checked, rows not read); a read file has every row checked.
    static Refine load(const std::string& path, bool map = false);
    bool is_mapped() const noexcept { return rows_.mapped(); }

    void drop_unfinished_add() { rows_.drop_unfinished(); }
    void undo_adds_after(std::uint64_t n) { rows_.truncate(n); }

    std::uint64_t len() const noexcept { return rows_.n(); }
    bool is_empty() const noexcept { return rows_.n() == 0; }
    std::uint64_t dim() const noexcept { return dim_; }
    RefineKind kind() const noexcept { return kind_; }
    // 2 * dim (float16), or dim + 4 (int8: the codes, then the row's scale,
    // so one row is one contiguous read).
    std::uint64_t bytes_per_vec() const noexcept { return refine_row_bytes(dim_, kind_); }
    std::uint64_t byte_size() const noexcept { return rows_.bytes(); }
    const std::uint8_t* row_data() const noexcept { return rows_.data(); }
    const BigBuffer<std::uint8_t>& buffer() const noexcept { return rows_.buffer(); }
    // "Refine(dim=384, kind='int8', n=0)"
    std::string repr() const;

private:
    RowStore<std::uint8_t> rows_;
    std::uint64_t dim_;
    RefineKind kind_;
};

}  // namespace tarnel
