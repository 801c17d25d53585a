// The ranked-scan driver behind every whole-index search.
//
// A search scores nq queries against n stored rows and keeps each query's
// best k_eff (score desc, id asc). The driver decides how that spreads over
// the pool and owns the collectors; a Scorer supplies the scoring:
//
//     struct Scorer {
//         using Group = ...;  // one group's prepared queries
//         // Prepares queries [qa, qb) into g (g may hold an earlier group's).
//         void prepare(Group& g, std::size_t qa, std::size_t qb) const;
//         // Added to every score of the group's query i before it is ranked.
//         float offset(const Group& g, std::size_t i) const;
//         // Scores every query of the group against rows [lo, hi), rows
//         // ascending, and hands them over as sink(i, first_row, scores, count).
//         template <class Sink>
//         void scan(const Group& g, std::size_t lo, std::size_t hi, Scratch& scratch, Sink&& sink) const;
//     };
//
// Many queries: groups of at most `max_group` queries run in parallel, each
// making one pass over all rows. Few queries: each group's rows are cut into
// chunks scored in parallel, each chunk with its own collectors, and the
// chunks' kept entries are merged into one collector per query. A collector
// keeps the first k candidates in (score desc, id asc) order whatever order
// they come in, so either way every query keeps exactly what a one-query
// pass over all rows keeps, whatever the pool size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/parallel.hpp"
#include "base/scratch.hpp"
#include "base/topk.hpp"
#include "kernels/offer.hpp"
#include "row_filter.hpp"

namespace tarnel {

// The frame every whole-index search of a quantised index shares: len is a
// whole number of dim-wide queries, all finite (checked); sets res.nq and
// res.k = min(k, n). Returns false when nothing needs scoring.
bool ranked_search_frame(std::uint64_t dim, std::uint64_t n, const float* queries, std::size_t len, std::uint64_t k,
                         SearchResult& res);

// The candidate list of a subset search against an index of n rows: at most
// n entries (repeats allowed), every one below n.
void check_subset_candidates(std::uint64_t n, const std::uint32_t* candidates, std::size_t n_candidates);

// How a scan of many queries over a store spreads over the pool, for the
// ranked searches (ranked_scan below) and the bit-count scans (bit_scan.hpp)
// alike: queries go in groups of at most `group_queries`; with row_chunks > 1
// each group's rows are split into that many chunks scored as separate tasks,
// each with its own collectors, merged exactly afterwards; with one chunk the
// groups themselves are the tasks.
struct ScanSplit {
    std::size_t group_queries;
    std::size_t row_chunks;

    std::size_t groups(std::size_t nq) const { return (nq + group_queries - 1) / group_queries; }
    // The first row of chunk c of n rows (c = row_chunks gives n): chunks
    // start at multiples of 64 rows.
    std::size_t chunk_start(std::size_t n, std::size_t c) const {
        return c >= row_chunks ? n : (n * c / row_chunks) & ~std::size_t{63};
    }
};

// Below this many rows a ranked scan's chunk is not worth its collectors and merge.
inline constexpr std::uint64_t kMinRankedChunkRows = 256;

// `max_group` bounds how many queries one pass over the rows serves; k_eff
// entries per query and collector bound the groups and chunks so that
// collectors stay small (k_eff = 0: collectors of no size); a chunk is never
// cut below `min_chunk_rows` rows. Rows are split only with several threads
// and too few groups to keep them busy.
ScanSplit plan_scan_split(std::size_t nq, std::uint64_t n, std::size_t k_eff, std::size_t threads,
                          std::size_t max_group, std::uint64_t min_chunk_rows = kMinRankedChunkRows);

namespace scan_detail {

template <class Scorer>
std::vector<TopK> make_tops(const Scorer& scorer, const typename Scorer::Group& g, std::size_t count,
                            std::size_t k) {
    std::vector<TopK> tops;
    tops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) tops.emplace_back(k, nullptr, 0, scorer.offset(g, i));
    return tops;
}

// Offers the scores of the rows `filter` allows among rows base .. base + n - 1.
void offer_allowed_scores(TopK& top, const float* s, std::size_t n, std::uint64_t base, const RowFilter& filter);

template <class Scorer>
void scan_into(const Scorer& scorer, const typename Scorer::Group& g, std::size_t lo, std::size_t hi,
               Scratch& scratch, std::vector<TopK>& tops, const RowFilter* filter) {
    if (filter == nullptr) {
        scorer.scan(g, lo, hi, scratch, [&](std::size_t i, std::size_t row0, const float* s, std::size_t count) {
            offer_scores(tops[i], s, count, row0);
        });
        return;
    }
    // Blocks without an allowed row are not scored at all.
    for_allowed_blocks(*filter, lo, hi, [&](std::size_t a, std::size_t b) {
        scorer.scan(g, a, b, scratch, [&](std::size_t i, std::size_t row0, const float* s, std::size_t count) {
            offer_allowed_scores(tops[i], s, count, row0, *filter);
        });
    });
}

}  // namespace scan_detail

// Fills out_scores / out_ids (nq rows of k_eff, k_eff > 0) with each query's
// best k_eff of rows [0, n), or of the rows `filter` allows (k_eff at most
// as many).
template <class Scorer>
void ranked_scan(const Scorer& scorer, std::size_t nq, std::size_t n, std::size_t k_eff, std::size_t max_group,
                 float* out_scores, std::int64_t* out_ids, const RowFilter* filter = nullptr) {
    using Group = typename Scorer::Group;
    const ScanSplit plan = plan_scan_split(nq, n, k_eff, loop_threads(), max_group);
    const std::size_t group = plan.group_queries;
    const std::size_t groups = plan.groups(nq);

    if (plan.row_chunks <= 1) {
        // Whole groups per task: each query's collector sees every row in order.
        parallel_for(0, groups, 1, [&](std::size_t glo, std::size_t ghi) {
            Group g;
            Scratch scratch;
            std::vector<TopK::Entry> entries;
            for (std::size_t gi = glo; gi < ghi; ++gi) {
                const std::size_t qa = gi * group, qb = std::min(nq, qa + group);
                scorer.prepare(g, qa, qb);
                std::vector<TopK> tops = scan_detail::make_tops(scorer, g, qb - qa, k_eff);
                scan_detail::scan_into(scorer, g, 0, n, scratch, tops, filter);
                for (std::size_t q = qa; q < qb; ++q)
                    tops[q - qa].write_row(entries, out_scores + q * k_eff, out_ids + q * k_eff, k_eff);
            }
        });
        return;
    }

    // Row chunks per group, each keeping its own best min(k_eff, rows) per
    // query with the query's offset already applied; the merge collector
    // (offset 0) then sees scores that carry it.
    const std::size_t chunks = plan.row_chunks;
    std::vector<float> chunk_scores;
    std::vector<std::int64_t> chunk_ids;
    std::vector<TopK::Entry> entries;
    Group g;
    for (std::size_t gi = 0; gi < groups; ++gi) {
        const std::size_t qa = gi * group, gq = std::min(nq, qa + group) - qa;
        scorer.prepare(g, qa, qa + gq);
        chunk_scores.assign(chunks * gq * k_eff, 0.0f);
        chunk_ids.assign(chunks * gq * k_eff, -1);
        parallel_for(0, chunks, 1, [&](std::size_t clo, std::size_t chi) {
            Scratch scratch;
            std::vector<TopK::Entry> local;
            for (std::size_t c = clo; c < chi; ++c) {
                const std::size_t r0 = plan.chunk_start(n, c), r1 = plan.chunk_start(n, c + 1);
                if (r0 >= r1) continue;
                std::vector<TopK> tops = scan_detail::make_tops(scorer, g, gq, std::min(k_eff, r1 - r0));
                scan_detail::scan_into(scorer, g, r0, r1, scratch, tops, filter);
                for (std::size_t i = 0; i < gq; ++i) {
                    const std::size_t at = (c * gq + i) * k_eff;
                    tops[i].write_row(local, chunk_scores.data() + at, chunk_ids.data() + at, k_eff);
                }
            }
        });
        for (std::size_t i = 0; i < gq; ++i) {
            TopK top(k_eff);
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::size_t at = (c * gq + i) * k_eff;
                for (std::size_t j = 0; j < k_eff && chunk_ids[at + j] >= 0; ++j)
                    top.push(chunk_scores[at + j], static_cast<std::uint64_t>(chunk_ids[at + j]));
            }
            top.write_row(entries, out_scores + (qa + i) * k_eff, out_ids + (qa + i) * k_eff, k_eff);
        }
    }
}

}  // namespace tarnel
