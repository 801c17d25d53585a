// The partition store: vectors split by nearest centroid (kmeans.hpp), each
// list's normal-score codes (NormalRankQuant's code book and row layout)
// side by side, so probing a list is one streamed scan through the
// normal-code dot kernels.
//
// Rows are numbered in insertion order, 0 .. n - 1, whatever list they go
// to. A list holds its codes and the global row of each entry (ascending,
// since adds append); every row knows its (list, position). Scores are
// exactly NormalRankQuant::search_asymmetric's (the same quantised query, the
// same integer dots and conversion), ties by global row: with every list
// probed a search returns what that index returns over the same rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "base/topk.hpp"
#include "normal_book.hpp"
#include "row_filter.hpp"

namespace tarnel {

class Partitions {
public:
    // dim in [2, MAX_DIM], bits 2..5, centroids nlist x dim finite floats,
    // nlist >= 1 (InvalidArgument otherwise). The centroids are normalised
    // on entry (a zero one stays zero).
    Partitions(std::uint64_t dim, std::uint8_t bits, const float* centroids, std::size_t nlist);

    // len floats, whole rows of dim, finite. Coded and assigned in parallel,
    // then appended to their lists; a failed add appends nothing.
    void add(const float* vectors, std::size_t len);
    // Room for n rows in all in the row tables (the lists grow as they fill).
    void reserve(std::uint64_t n);

    // Each query's best min(k, allowed rows) rows (all rows when `allowed`
    // is null; else allowed->n() == len()): its nprobe best lists by float32
    // inner product of the normalised query with the centroids (ties to the
    // lower list), then further lists in that order until at least that many
    // allowed rows have been scored or no list is left. -inf / -1 where a
    // query found fewer. nprobe >= 1.
    SearchResult search(const float* queries, std::size_t len, std::uint64_t k, std::uint64_t nprobe,
                        const RowFilter* allowed = nullptr) const;

    // Each query's best min(nprobe, nlist) lists and their centroid scores,
    // best first (nq x p, row-major).
    struct Probe {
        std::uint64_t nq = 0, p = 0;
        std::vector<float> scores;
        std::vector<std::int64_t> lists;
    };
    Probe probe(const float* queries, std::size_t len, std::uint64_t nprobe) const;

    // The search over exactly the lists given: row q of the nq x p matrix
    // `lists` (lists below nlist, each at most once per row, -1 for none).
    // Shape (nq, min(k, allowed rows)), as search.
    SearchResult search_lists(const float* queries, std::size_t len, std::uint64_t k, const std::int64_t* lists,
                              std::size_t p, const RowFilter* allowed = nullptr) const;

    // NormalRankQuant::search_asymmetric_subset_ragged over the global rows.
    SearchResult search_asymmetric_subset_ragged(const float* queries, std::size_t len, const std::uint64_t* offsets,
                                                 const std::uint32_t* candidates, std::size_t n_candidates,
                                                 std::uint64_t k) const;

    // A new store of rows[0 .. count) (each below len()), renumbered 0 ..
    // count - 1 in that order; the centroids and lists kept.
    Partitions take_rows(const std::uint32_t* rows, std::size_t count) const;

    void undo_adds_after(std::uint64_t n);
    void drop_unfinished_add();

    // The .tnpl file (partitions_file.cpp). With `map`, the header and the
    // length are checked and the rest is used in place, read-only.
    void write(const std::string& path) const;
    static Partitions load(const std::string& path, bool map = false);
    bool is_mapped() const noexcept { return keep_ != nullptr; }

    std::uint64_t len() const noexcept { return n_; }
    bool is_empty() const noexcept { return n_ == 0; }
    std::uint64_t dim() const noexcept { return dim_; }
    std::uint8_t bits() const noexcept { return bits_; }
    std::uint64_t bits_u64() const noexcept { return bits_; }
    std::uint64_t nlist() const noexcept { return nlist_; }
    std::uint64_t bytes_per_vec() const noexcept { return row_bytes_; }
    // Codes, list rows, row locations and centroids.
    std::uint64_t byte_size() const noexcept;
    const float* centroids() const noexcept { return centroids_.data(); }
    std::vector<std::uint64_t> list_sizes() const;
    // Per list, how many of its rows `allowed` lets through (its size when
    // null; else allowed->n() == len()). The counts search's keep-probing
    // rule adds up.
    std::vector<std::uint64_t> list_counts(const RowFilter* allowed) const;
    const NormalCodeBook& book() const noexcept { return *book_; }
    // List l's entries: their global rows and codes.
    std::uint64_t list_size(std::size_t l) const noexcept { return lists_[l].n; }
    const std::uint32_t* list_rows(std::size_t l) const noexcept { return lists_[l].rows(); }
    const std::uint8_t* list_codes(std::size_t l) const noexcept { return lists_[l].codes(); }
    // "Partitions(dim=384, bits=4, nlist=1000, n=0)"
    std::string repr() const;

private:
    struct List {
        BigBuffer<std::uint8_t> own_codes;
        std::vector<std::uint32_t> own_rows;
        const std::uint8_t* view_codes = nullptr;
        const std::uint32_t* view_rows = nullptr;
        std::uint64_t n = 0;
        const std::uint8_t* codes() const noexcept { return view_rows ? view_codes : own_codes.data(); }
        const std::uint32_t* rows() const noexcept { return view_rows ? view_rows : own_rows.data(); }
    };
    struct Where {
        std::uint32_t list, pos;
    };

    Partitions(std::uint64_t dim, std::uint8_t bits);
    Where locate(std::uint64_t row) const;
    const std::uint8_t* row_codes(std::uint64_t row) const;
    void assert_writable() const;
    void truncate_lists(std::uint64_t n);
    friend struct PartitionsFile;

    const NormalCodeBook* book_;
    std::uint64_t dim_;
    std::uint8_t bits_;
    std::uint64_t row_bytes_;
    std::uint64_t nlist_ = 0;
    std::uint64_t n_ = 0;
    std::vector<float> centroids_;  // nlist x dim, normalised
    std::vector<List> lists_;
    // Where each row is: (list, position) when owned; when mapped, the
    // file's list-order position of each row and the lists' offsets.
    std::vector<Where> where_;
    const std::uint32_t* view_flat_ = nullptr;
    std::vector<std::uint64_t> offsets_;
    std::shared_ptr<const void> keep_;  // the mapped file
};

}  // namespace tarnel
