#include "base/scan.hpp"

namespace tarnel {

ScanSplit plan_scan_split(std::size_t nq, std::uint64_t n, std::size_t k_eff, std::size_t threads,
                          std::size_t max_group) {
    // A group's collectors hold at most ~2^20 entries.
    constexpr std::size_t kEntryBudget = std::size_t{1} << 20;
    // Below this many rows a chunk is not worth its collectors and merge.
    constexpr std::uint64_t kMinChunkRows = 256;

    const std::size_t kk = k_eff > 0 ? k_eff : 1;
    std::size_t group = nq > 0 ? nq : 1;
    group = group < max_group ? group : max_group;
    group = kEntryBudget / kk < group ? kEntryBudget / kk : group;
    if (group == 0) group = 1;
    const std::size_t groups = (nq + group - 1) / group;

    std::size_t chunks = 1;
    if (threads > 1 && groups < 2 * threads) {
        const std::uint64_t by_rows = n / kMinChunkRows;
        chunks = static_cast<std::size_t>(4 * threads < by_rows ? 4 * threads : by_rows);
        const std::size_t by_entries = 4 * kEntryBudget / (group * kk);
        chunks = chunks < by_entries ? chunks : by_entries;
        if (chunks == 0) chunks = 1;
    }
    return {group, chunks};
}

}  // namespace tarnel
