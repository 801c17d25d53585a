// The NormalRankQuant index: per vector, the normal-score code of every
// coordinate's rank (normal_code.hpp), 2 to 5 bits per coordinate, scored in
// exact integer arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/buffer.hpp"
#include "base/topk.hpp"
#include "normal_code.hpp"
#include "row_filter.hpp"

namespace tarnel {

// The check of every loaded row of normal-score codes: each row holds exactly
// the code book's codes (each code as often as its bucket size says, 0 in
// every padding position). Reports the lowest faulty row of rows first ..
// first + n - 1 of a `magic` file, at `rows`, as InvalidData.
void check_constant_composition(const NormalCodeBook& book, const std::uint8_t* rows, std::uint64_t first,
                                std::uint64_t n, const char* magic);

class NormalRankQuant {
public:
    // dim in [2, MAX_DIM] and bits in 2..5 (assertions; the binding checks
    // first with its own messages).
    NormalRankQuant(std::uint64_t dim, std::uint8_t bits);

    // Rebuilds an index from validated parts (the file loader).
    static NormalRankQuant from_parts(std::uint64_t dim, std::uint8_t bits, std::uint64_t n,
                                      BigBuffer<std::uint8_t>&& codes);
    // An index over rows it does not own (a mapped file's payload).
    static NormalRankQuant view(std::uint64_t dim, std::uint8_t bits, std::uint64_t n, const std::uint8_t* codes,
                                std::shared_ptr<const void> keep);
    // A new index of rows[0 .. count) (each below len()), in that order.
    NormalRankQuant take_rows(const std::uint32_t* rows, std::size_t count) const;

    // len floats, a whole number of rows of dim, all finite (checked).
    // Encoded in parallel; a failed add appends nothing.
    void add(const float* vectors, std::size_t len);
    std::uint64_t swap_remove(std::uint64_t idx);
    // Makes room for n vectors in all (checked like an add of the rest), so
    // adds up to that many do not reallocate the store.
    void reserve(std::uint64_t n);

    // Symmetric: queries ranked and coded like rows; score = dot / norm8_sq.
    SearchResult search(const float* queries, std::size_t len, std::uint64_t k) const;
    // Asymmetric: int8-quantised normalised queries against the codes.
    SearchResult search_asymmetric(const float* queries, std::size_t len, std::uint64_t k) const;
    // The same over the rows `filter` allows (filter.n() == len()): each
    // query's best min(k, filter.count()) of them. Few allowed rows are
    // copied side by side and scanned; otherwise every row is scored and the
    // others skipped.
    SearchResult search_asymmetric_allowed(const float* queries, std::size_t len, std::uint64_t k,
                                           const RowFilter& filter) const;
    // One query against a candidate list (repeats allowed, every id < len()
    // and at most len() of them); ties by global id. nq = 1 and
    // k = min(k, n_candidates) columns of global ids.
    SearchResult search_asymmetric_subset(const float* query, std::size_t len, const std::uint32_t* candidates,
                                          std::size_t n_candidates, std::uint64_t k) const;

    // Many queries, each against its own candidate list: row q of the
    // (nq, m) row-major matrix `candidates` reranks query q like
    // search_asymmetric_subset. Queries run in parallel. The result has nq
    // rows of min(k, m) columns of global ids (the ragged search below with
    // offsets q * m).
    SearchResult search_asymmetric_subset_batched(const float* queries, std::size_t len,
                                                  const std::uint32_t* candidates, std::size_t m,
                                                  std::uint64_t k) const;
    // The same with lists of any lengths, in CSR form: query q's candidates
    // are candidates[offsets[q], offsets[q + 1]) (offsets: nq + 1 entries,
    // from 0, non-decreasing, ending at n_candidates; each list checked like
    // search_asymmetric_subset's). Row q holds its best min(k, its list
    // length), like search_asymmetric_subset on that list, then -inf / -1 up
    // to min(k, the longest list) columns.
    SearchResult search_asymmetric_subset_ragged(const float* queries, std::size_t len, const std::uint64_t* offsets,
                                                 const std::uint32_t* candidates, std::size_t n_candidates,
                                                 std::uint64_t k) const;

    // The .tnnq file (normal_quant_file.cpp).
    // Writes version 2, whose payload starts on a page boundary.
    void write(const std::string& path) const;
    // With `map`, a version-2 file's rows are mapped read-only instead of
    // read (header and length checked, rows not read); older files are read.
    static NormalRankQuant load(const std::string& path, bool map = false);
    bool is_mapped() const noexcept { return rows_.mapped(); }

    void drop_unfinished_add() { rows_.drop_unfinished(); }
    void undo_adds_after(std::uint64_t n) { rows_.truncate(n); }

    std::uint64_t len() const noexcept { return rows_.n(); }
    bool is_empty() const noexcept { return rows_.n() == 0; }
    std::uint64_t dim() const noexcept { return dim_; }
    std::uint8_t bits() const noexcept { return bits_; }
    std::uint64_t bits_u64() const noexcept { return bits_; }
    std::uint64_t bytes_per_vec() const noexcept { return normal_row_bytes(dim_, bits_); }
    std::uint64_t byte_size() const noexcept { return rows_.bytes(); }
    const NormalCodeBook& book() const noexcept { return *book_; }
    const BigBuffer<std::uint8_t>& codes() const noexcept { return rows_.buffer(); }
    const std::uint8_t* code_data() const noexcept { return rows_.data(); }
    // "NormalRankQuant(dim=384, bits=4, n=0)"
    std::string repr() const;

private:
    RowStore<std::uint8_t> rows_;  // bytes_per_vec() bytes per row
    const NormalCodeBook* book_;
    std::uint64_t dim_;
    std::uint8_t bits_;
};

}  // namespace tarnel
