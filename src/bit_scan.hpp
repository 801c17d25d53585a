// Whole-store bit counts for a batch of queries, spread over the pool: the
// dense (query, row) count matrix, or each query's shortlist of rows.
//
// Work is cut into (query group, row chunk) tasks. A query group is one query
// or up to kBitScanGroup of them; each task walks its chunk in blocks small
// enough to stay in the second-level cache while the group's queries (eight
// per pass in the batched kernel) are counted against them. With fewer groups
// than the pool can keep busy the rows are split as well, so one query uses
// every core (the ranked scans' planner, plan_scan_split in scan.hpp,
// decides both). Shortlists keep a bounded collector per (query, chunk), merged
// exactly afterwards: no (queries x rows) matrix is ever built, and the
// result is the same whatever the pool size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kernels/bits.hpp"
#include "row_filter.hpp"

namespace tarnel {

inline constexpr std::size_t kBitScanGroup = 64;

// nq queries of rows.row_bytes bytes each, back to back, against rows.
struct BitScan {
    BitOp op;
    BitsTier tier;
    const std::uint8_t* queries;
    std::size_t nq;
    BitRows rows;
    // Shortlists take only the rows it allows (rows.count of them), when set.
    const RowFilter* filter = nullptr;
};

// out[q * rows.count + j] = popcount(query q OP row j), or `complement_of`
// minus it when given (which must be at least every count).
void bit_scan_dense(const BitScan& s, std::uint32_t* out, std::optional<std::uint32_t> complement_of);

// out[q * m_eff .. (q + 1) * m_eff): the m_eff (<= rows.count, or <= the
// rows s.filter allows) rows of query
// q with the smallest count (the largest with `descending`), ties by lower
// row id, best first. `counts`, when given, gets each entry's count in the
// same layout.
void bit_scan_shortlists(const BitScan& s, std::size_t m_eff, bool descending, std::uint32_t* out,
                         std::uint32_t* counts = nullptr);

}  // namespace tarnel
