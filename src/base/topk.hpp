// Ranked results and the bounded top-k collector behind every ranked search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/limits.hpp"

namespace tarnel {

// IEEE-754 total order key of a float: a < b in the total order iff
// total_order_key(a) < total_order_key(b).
inline std::int32_t total_order_key(float x) {
    std::int32_t i;
    std::memcpy(&i, &x, sizeof i);
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

// ---------------------------------------------------------------------------
// Ranked results: nq rows of k scores (best first) and the matching ids.

struct SearchResult {
    std::uint64_t nq = 0;
    std::uint64_t k = 0;  // columns: min(k asked, candidates)
    std::vector<float> scores;
    std::vector<std::int64_t> ids;
};

// Bounded per-query collector of the best k (score, id) pairs.
//
// Scores compare in the IEEE total order (+0.0 above -0.0); equal scores by
// lower tie key, which is the id itself or tie_key_map[id] when a map is
// given. Entries sit in k slots with a heap of the slots on top, the worst
// entry first: rejecting a candidate costs one comparison, admitting one
// O(log k). The kept set is exactly the first k candidates in (score desc,
// tie key asc) order.
class TopK {
public:
    struct Entry {
        float score;
        std::int64_t id;
        std::int64_t tie_key;
        std::uint64_t slot;
    };

    explicit TopK(std::size_t k);
    // `map` (length map_len) gives each pushed id's tie key; `offset` is added
    // to every pushed score. The map must outlive the collector.
    TopK(std::size_t k, const std::uint64_t* map, std::size_t map_len, float offset);

    void push(float score, std::uint64_t id);

    // Kept entries, best first, into one result row (out_scores has `width`
    // entries, out_ids at least as many). Unused positions get -inf and -1.
    void write_row(std::vector<Entry>& scratch, float* out_scores, std::int64_t* out_ids, std::size_t width) const;

    std::size_t capacity() const noexcept { return k_; }
    std::size_t count() const noexcept { return count_; }
    // The score a candidate must beat (or tie with a lower key) once full;
    // +inf before that.
    float worst_score() const noexcept { return worst_score_; }
    bool full() const noexcept { return count_ == k_; }
    // Added to every pushed score before it is compared or kept.
    float score_offset() const noexcept { return score_offset_; }
    void reset();

private:
    bool worse(std::size_t a, std::size_t b) const;
    void find_worst();

    std::vector<float> scores_;
    std::vector<std::int64_t> ids_;
    std::vector<std::int64_t> tie_keys_;
    std::vector<std::uint32_t> heap_;  // slots, worst entry first, once full
    const std::uint64_t* map_ = nullptr;
    std::size_t map_len_ = 0;
    std::size_t k_ = 0;
    std::size_t count_ = 0;
    std::size_t worst_slot_ = 0;
    std::int64_t worst_tie_key_ = INT64_MAX;
    float score_offset_ = 0.0f;
    float worst_score_ = std::numeric_limits<float>::infinity();
};

}  // namespace tarnel
