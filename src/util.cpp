/*
 * Supplies the throwing assertion, big-block allocation, finiteness scan, size arithmetic and
 * top-k collection. grow_len and result_len check sums and products before buffers are sized from
 * them, and plan_scan_split decides how queries are grouped and rows are cut into chunks. TopK
 * fills its slots in arrival order, then replaces the cached worst entry whenever a better one
 * arrives, and sorts only in write_row.
 */
#include "util.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace tarnel {

void fail_assert(const std::string& message) { throw AssertionFailure(message); }

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kBigBlock = std::size_t{4} << 20;
}  // namespace

// Never returns null: failure throws std::bad_alloc. Zero bytes ask for one, since malloc(0) may
// return null and would look like a failure.
void* big_alloc(std::size_t bytes) {
    if (bytes < kBigBlock) {
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    // aligned_alloc wants a size that is a multiple of the alignment: 5 MiB becomes 6 MiB.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
    return p;
}

void big_free(void* p, std::size_t) noexcept { std::free(p); }

std::size_t find_non_finite(const float* v, std::size_t n) noexcept {
    // Scan in blocks with a branch-free OR so the common all-finite case
    // vectorises; only a block that fails is searched element by element.
    constexpr std::size_t B = 64;
    // Both loops share i. With n = 150 the blocks start at 0 and 64 and the tail at 128; a failed
    // block leaves i at its start, so the second loop finds the first bad element.
    std::size_t i = 0;
    for (; i + B <= n; i += B) {
        std::uint32_t bad = 0;
        for (std::size_t j = 0; j < B; ++j) {
            std::uint32_t u;
            std::memcpy(&u, v + i + j, sizeof u);
            // Without the sign bit, infinity is exactly 0x7F800000 and every NaN lies above it.
            bad |= static_cast<std::uint32_t>((u & 0x7FFFFFFFu) >= 0x7F800000u);
        }
        if (bad) break;
    }
    for (; i < n; ++i)
        if (!is_finite_bits(v[i])) return i;
    return n;
}

void assert_all_finite(const float* v, std::size_t n) {
    TARNEL_ASSERT(all_finite(v, n), NON_FINITE_ASSERT);
}

// Returns new totals, not increments: 5 rows plus 3 at 2 elements each give {8, 16}.
GrowLen grow_len(std::uint64_t n, std::uint64_t m, std::uint64_t elems_per_vec) {
    std::uint64_t total = 0;
    TARNEL_ASSERT(!add_overflows(n, m, &total), "tarnel: n_vectors overflows usize");
    TARNEL_ASSERT(total <= MAX_VECTORS,
                  cat("tarnel: index would exceed MAX_VECTORS (", MAX_VECTORS, "); had ", n, ", adding ", m));
    std::uint64_t elems = 0;
    TARNEL_ASSERT(!mul_overflows(total, elems_per_vec, &elems),
                  "tarnel: index buffer length (n_vectors * elems_per_vec) overflows usize");
    return {total, elems};
}

// For one query, k_eff = 10, 1000000 rows and 8 threads, group is 1 and chunks is 32: 4 * threads,
// below both the 3906 that the rows allow and the 419430 that the entry budget allows.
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
    // Reached when k_eff exceeds the entry budget or max_group is 0; the divisions below need a
    // nonzero group.
    if (group == 0) group = 1;
    const std::size_t groups = (nq + group - 1) / group;

    std::size_t chunks = 1;
    // Rows are split only when there are fewer than two query groups per thread to share out.
    if (threads > 1 && groups < 2 * threads) {
        const std::uint64_t by_rows = n / kMinChunkRows;
        chunks = static_cast<std::size_t>(4 * threads < by_rows ? 4 * threads : by_rows);
        const std::size_t by_entries = 4 * kEntryBudget / (group * kk);
        chunks = chunks < by_entries ? chunks : by_entries;
        if (chunks == 0) chunks = 1;
    }
    return {group, chunks};
}

std::uint64_t result_len(std::uint64_t nq, std::uint64_t k) {
    std::uint64_t len = 0;
    TARNEL_ASSERT(!mul_overflows(nq, k, &len), "search result buffer length (nq * k) overflows usize");
    return len;
}

}  // namespace tarnel

// ---------------------------------------------------------------------------
// TopK

#include <algorithm>

namespace tarnel {

TopK::TopK(std::size_t k) : TopK(k, nullptr, 0, 0.0f) {}

// The map is kept as a bare pointer, so it must outlive the collector.
TopK::TopK(std::size_t k, const std::uint64_t* map, std::size_t map_len, float offset)
    : scores_(k, -std::numeric_limits<float>::infinity()),
      ids_(k, -1),
      tie_keys_(k, INT64_MAX),
      map_(map),
      map_len_(map_len),
      k_(k),
      score_offset_(offset) {}

// With k = 2, no map and no offset, scores 0.5 (id 7) and 0.9 (id 3) fill the slots; then 0.5 (id
// 4) replaces id 7, as equal scores favour the lower tie key.
void TopK::push(float score, std::uint64_t id) {
    TARNEL_ASSERT(id <= static_cast<std::uint64_t>(INT64_MAX), "tarnel: doc_id exceeds i64::MAX");
    std::int64_t tie_key = static_cast<std::int64_t>(id);
    if (map_ != nullptr) {
        TARNEL_ASSERT(id < map_len_, cat("tarnel: doc_id ", id, " has no tie key (map holds ", map_len_, ")"));
        tie_key = static_cast<std::int64_t>(map_[id]);
    }
    score += score_offset_;

    if (count_ < k_) {
        scores_[count_] = score;
        ids_[count_] = static_cast<std::int64_t>(id);
        tie_keys_[count_] = tie_key;
        // The worst entry matters only once the slots are full, so it is first computed here.
        if (++count_ == k_) find_worst();
        return;
    }
    // Must come before the replacement below, which would index empty vectors.
    if (k_ == 0) [[unlikely]] return;  // nothing is ever kept

    const std::int32_t key = total_order_key(score);
    const std::int32_t worst = total_order_key(worst_score_);
    if (key > worst || (key == worst && tie_key < worst_tie_key_)) {
        scores_[worst_slot_] = score;
        ids_[worst_slot_] = static_cast<std::int64_t>(id);
        tie_keys_[worst_slot_] = tie_key;
        find_worst();
    }
}

// One pass over the k slots: the lowest score, the largest tie key among the
// lowest, the first slot among those.
void TopK::find_worst() {
    std::size_t slot = 0;
    std::int32_t key = total_order_key(scores_[0]);
    std::int64_t tie = tie_keys_[0];
    for (std::size_t s = 1; s < k_; ++s) {
        const std::int32_t ks = total_order_key(scores_[s]);
        if (ks < key || (ks == key && tie_keys_[s] > tie)) {
            slot = s;
            key = ks;
            tie = tie_keys_[s];
        }
    }
    worst_slot_ = slot;
    worst_score_ = scores_[slot];
    worst_tie_key_ = tie;
}

// Outputs beyond the kept entries stay at -infinity and -1; a width below count_ keeps the best
// width entries.
void TopK::write_row(std::vector<Entry>& scratch, float* out_scores, std::int64_t* out_ids,
                     std::size_t width) const {
    std::fill(out_scores, out_scores + width, -std::numeric_limits<float>::infinity());
    std::fill(out_ids, out_ids + width, std::int64_t{-1});
    if (count_ == 0) return;
    scratch.clear();
    for (std::size_t s = 0; s < count_; ++s) scratch.push_back({scores_[s], ids_[s], tie_keys_[s], s});
    std::sort(scratch.begin(), scratch.end(), [](const Entry& a, const Entry& b) {
        const std::int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
        if (ka != kb) return ka > kb;
        if (a.tie_key != b.tie_key) return a.tie_key < b.tie_key;
        // Slot numbers differ, so the order is total and std::sort gives one fixed result.
        return a.slot < b.slot;
    });
    const std::size_t m = std::min(scratch.size(), width);
    for (std::size_t i = 0; i < m; ++i) {
        out_scores[i] = scratch[i].score;
        out_ids[i] = scratch[i].id;
    }
}

// Keeps k, the map and the offset. The worst fields are not read until push fills the last slot
// and recomputes them.
void TopK::reset() {
    std::fill(scores_.begin(), scores_.end(), -std::numeric_limits<float>::infinity());
    std::fill(ids_.begin(), ids_.end(), std::int64_t{-1});
    std::fill(tie_keys_.begin(), tie_keys_.end(), INT64_MAX);
    count_ = 0;
    worst_slot_ = 0;
    worst_tie_key_ = INT64_MAX;
    worst_score_ = std::numeric_limits<float>::infinity();
}

}  // namespace tarnel
