// The ranked-scan driver: how a whole-index search spreads over the pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/topk.hpp"

namespace tarnel {

// How a whole-index search spreads over the pool: queries go in groups of at
// most `group_queries`; with row_chunks > 1 each group's rows are split into
// that many chunks scored in parallel, each with its own collectors, merged
// afterwards; with one chunk the groups themselves run in parallel.
struct ScanSplit {
    std::size_t group_queries;
    std::size_t row_chunks;
};
// `max_group` bounds how many queries one pass over the rows serves.
ScanSplit plan_scan_split(std::size_t nq, std::uint64_t n, std::size_t k_eff, std::size_t threads,
                          std::size_t max_group);

}  // namespace tarnel
