#include "scan.hpp"

#include <limits>

#include "base/checks.hpp"

namespace tarnel {

bool ranked_search_frame(std::uint64_t dim, std::uint64_t n, const float* queries, std::size_t len, std::uint64_t k,
                         SearchResult& res) {
    TARNEL_ASSERT_EQ(len % dim, 0u);
    assert_all_finite(queries, len);
    res.nq = len / dim;
    res.k = std::min(k, n);
    const std::uint64_t total = result_len(res.nq, res.k);
    return res.k != 0 && total != 0;
}

void check_subset_candidates(std::uint64_t n, const std::uint32_t* candidates, std::size_t n_candidates) {
    TARNEL_ASSERT(n_candidates <= n, cat("search_asymmetric_subset: candidate list length ", n_candidates,
                                         " exceeds n_vectors ", n, "; deduplicate repeated ids before calling"));
    for (std::size_t s = 0; s < n_candidates; ++s)
        TARNEL_ASSERT(candidates[s] < n,
                      cat("search_asymmetric_subset: candidate id out of range (n_vectors ", n, ")"));
}

ScanSplit plan_scan_split(std::size_t nq, std::uint64_t n, std::size_t k_eff, std::size_t threads,
                          std::size_t max_group, std::uint64_t min_chunk_rows) {
    // A group's collectors hold at most ~2^20 entries.
    constexpr std::size_t kEntryBudget = std::size_t{1} << 20;

    const std::size_t kk = k_eff > 0 ? k_eff : 1;
    std::size_t group = nq > 0 ? nq : 1;
    group = group < max_group ? group : max_group;
    group = kEntryBudget / kk < group ? kEntryBudget / kk : group;
    if (group == 0) group = 1;
    const std::size_t groups = (nq + group - 1) / group;

    std::size_t chunks = 1;
    if (threads > 1 && groups < 2 * threads) {
        const std::uint64_t by_rows = n / (min_chunk_rows > 0 ? min_chunk_rows : 1);
        chunks = static_cast<std::size_t>(4 * threads < by_rows ? 4 * threads : by_rows);
        const std::size_t by_entries = 4 * kEntryBudget / (group * kk);
        chunks = chunks < by_entries ? chunks : by_entries;
        if (chunks == 0) chunks = 1;
    }
    return {group, chunks};
}

namespace scan_detail {

void offer_allowed_scores(TopK& top, const float* s, std::size_t n, std::uint64_t base, const RowFilter& filter) {
    const std::uint64_t* words = filter.words();
    std::size_t j = 0;
    while (j < n) {
        const std::uint64_t r = base + j;
        if ((r & 63) == 0 && j + 64 <= n) {
            std::uint64_t w = words[r >> 6];
            if (w == ~std::uint64_t{0}) {
                offer_scores(top, s + j, 64, r);
            } else if (w != 0) {
                // The word's scores with every row it leaves out at -inf, through the same
                // prefilter. Scores of rows are finite, and a search keeps at most as many rows as
                // are allowed, so an entry at -inf is always pushed out of the final result by an
                // allowed row (a chunk's collector may keep one; the merge drops it).
                alignas(64) float masked[64];
                for (unsigned b = 0; b < 64; ++b)
                    masked[b] = (w >> b) & 1 ? s[j + b] : -std::numeric_limits<float>::infinity();
                offer_scores(top, masked, 64, r);
            }
            j += 64;
        } else {
            if (filter.allows(r)) top.push(s[j], r);
            ++j;
        }
    }
}

}  // namespace scan_detail

}  // namespace tarnel
