// The subset rerank behind every candidate-list search: each query scored
// against its own list of stored rows, kept best first by (score desc, id
// asc).
//
// Lists come in CSR form (query q's candidates are ids[offsets[q],
// offsets[q + 1])), so one query, a rectangle of equal lists and ragged lists
// all take this one path. A list may repeat an id; every entry is scored on
// its own and ties between entries go by their stored id. The candidates'
// rows are copied side by side first, so the Scorer (the same one the
// whole-index searches hand to ranked_scan, scan.hpp) streams over a
// list exactly as over the whole store. Queries run in parallel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/checks.hpp"
#include "base/parallel.hpp"
#include "base/scratch.hpp"
#include "base/topk.hpp"
#include "kernels/offer.hpp"

namespace tarnel {

struct CandidateLists {
    std::size_t nq;
    const std::uint64_t* offsets;  // nq + 1 entries
    const std::uint32_t* ids;      // offsets[nq] entries
    std::size_t n_ids;
};

// The lists of a rerank against an index of n rows: offsets from 0,
// non-decreasing, ending at n_ids; every list at most n entries (repeats
// allowed) and every id below n.
void check_candidate_lists(std::uint64_t n, const CandidateLists& lists);

// The longest list.
std::size_t widest_list(const CandidateLists& lists);

// Rows of width `cols` for `lists.nq` queries: query q's best min(k, its list
// length) of its candidates, then -inf / -1 to the end of the row. The lists
// must have passed check_candidate_lists. make_scorer(q, rows) gives the
// Scorer of query q alone (its group is [0, 1)) over `rows`, that query's
// candidate rows side by side, row_bytes each, copied from `store`.
//
// rerank_rows_at is the same for a store whose rows are not side by side:
// row_at(id) gives the bytes of stored row id.
template <class MakeScorer, class RowAt>
void rerank_rows_at(MakeScorer&& make_scorer, RowAt&& row_at, std::size_t row_bytes, const CandidateLists& lists,
                    std::size_t k, std::size_t cols, float* out_scores, std::int64_t* out_ids) {
    parallel_for(0, lists.nq, 1, [&](std::size_t lo, std::size_t hi) {
        Scratch scratch;
        std::vector<std::uint8_t> rows;
        std::vector<std::uint64_t> global;
        std::vector<TopK::Entry> entries;
        for (std::size_t q = lo; q < hi; ++q) {
            const std::size_t first = static_cast<std::size_t>(lists.offsets[q]);
            const std::size_t count = static_cast<std::size_t>(lists.offsets[q + 1]) - first;
            float* row_scores = out_scores + q * cols;
            std::int64_t* row_ids = out_ids + q * cols;
            const std::size_t keep = std::min(k, count);
            if (keep == 0) {
                std::fill(row_scores, row_scores + cols, -std::numeric_limits<float>::infinity());
                std::fill(row_ids, row_ids + cols, std::int64_t{-1});
                continue;
            }
            std::uint64_t bytes = 0;
            TARNEL_ASSERT(!mul_overflows(count, row_bytes, &bytes),
                          "subset rerank: candidate scratch length overflows usize");
            rows.resize(static_cast<std::size_t>(bytes));
            global.resize(count);
            // Slot s holds candidate s; its stored id is its tie key.
            for (std::size_t s = 0; s < count; ++s) {
                const std::uint32_t id = lists.ids[first + s];
                std::memcpy(rows.data() + s * row_bytes, row_at(id), row_bytes);
                global[s] = id;
            }
            const auto scorer = make_scorer(q, static_cast<const std::uint8_t*>(rows.data()));
            typename decltype(scorer)::Group g;
            scorer.prepare(g, 0, 1);
            TopK top(keep, global.data(), global.size(), scorer.offset(g, 0));
            scorer.scan(g, 0, count, scratch, [&](std::size_t, std::size_t row0, const float* s, std::size_t n) {
                offer_scores(top, s, n, row0);
            });
            top.write_row(entries, row_scores, row_ids, cols);
            for (std::size_t j = 0; j < keep; ++j)
                row_ids[j] = static_cast<std::int64_t>(global[static_cast<std::size_t>(row_ids[j])]);
        }
    });
}

template <class MakeScorer>
void rerank_candidates(MakeScorer&& make_scorer, const std::uint8_t* store, std::size_t row_bytes,
                       const CandidateLists& lists, std::size_t k, std::size_t cols, float* out_scores,
                       std::int64_t* out_ids) {
    rerank_rows_at(
        make_scorer, [&](std::uint32_t id) { return store + std::size_t{id} * row_bytes; }, row_bytes, lists, k,
        cols, out_scores, out_ids);
}

// rerank_rows_at into a new result: lists.nq rows of `cols` columns.
template <class MakeScorer, class RowAt>
SearchResult rerank_result_at(MakeScorer&& make_scorer, RowAt&& row_at, std::size_t row_bytes,
                              const CandidateLists& lists, std::uint64_t k, std::uint64_t cols) {
    SearchResult res;
    res.nq = lists.nq;
    res.k = cols;
    const std::uint64_t total = result_len(res.nq, res.k);
    res.scores.resize(static_cast<std::size_t>(total));
    res.ids.resize(static_cast<std::size_t>(total));
    if (total == 0) return res;
    rerank_rows_at(make_scorer, row_at, row_bytes, lists,
                   static_cast<std::size_t>(std::min<std::uint64_t>(k, SIZE_MAX)), static_cast<std::size_t>(cols),
                   res.scores.data(), res.ids.data());
    return res;
}

// rerank_candidates into a new result.
template <class MakeScorer>
SearchResult rerank_result(MakeScorer&& make_scorer, const std::uint8_t* store, std::size_t row_bytes,
                           const CandidateLists& lists, std::uint64_t k, std::uint64_t cols) {
    return rerank_result_at(
        make_scorer, [&](std::uint32_t id) { return store + std::size_t{id} * row_bytes; }, row_bytes, lists, k,
        cols);
}

}  // namespace tarnel
