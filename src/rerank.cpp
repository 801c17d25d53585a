/*
 * Validates a rerank's candidate lists and measures the longest one, before other code indexes by
 * their offsets.
 */
#include "rerank.hpp"

#include "base/limits.hpp"
#include "scan.hpp"

namespace tarnel {

void check_candidate_lists(std::uint64_t n, const CandidateLists& lists) {
    const std::uint64_t* off = lists.offsets;
    TARNEL_ASSERT(off[0] == 0, cat("candidate offsets must start at 0, got ", off[0]));
    for (std::size_t q = 0; q < lists.nq; ++q)
        TARNEL_ASSERT(off[q] <= off[q + 1],
                      cat("candidate offsets must not decrease: offsets[", q, "] = ", off[q], " > offsets[", q + 1,
                          "] = ", off[q + 1]));
    TARNEL_ASSERT(off[lists.nq] == lists.n_ids, cat("candidate offsets must end at the number of candidates ",
                                                    lists.n_ids, ", got ", off[lists.nq]));
    // Runs only once the offsets are known to rise from 0 to n_ids, which keeps each slice inside
    // ids.
    for (std::size_t q = 0; q < lists.nq; ++q)
        check_subset_candidates(n, lists.ids + off[q], static_cast<std::size_t>(off[q + 1] - off[q]));
}

// Needs non-decreasing offsets, as the unsigned subtraction would wrap: offsets 0, 3, 3, 8 give 5,
// and no queries give 0.
std::size_t widest_list(const CandidateLists& lists) {
    std::uint64_t widest = 0;
    for (std::size_t q = 0; q < lists.nq; ++q) widest = std::max(widest, lists.offsets[q + 1] - lists.offsets[q]);
    return static_cast<std::size_t>(widest);
}

}  // namespace tarnel
