#include "base/topk.hpp"

#include <algorithm>


namespace tarnel {

TopK::TopK(std::size_t k) : TopK(k, nullptr, 0, 0.0f) {}

TopK::TopK(std::size_t k, const std::uint64_t* map, std::size_t map_len, float offset)
    : scores_(k, -std::numeric_limits<float>::infinity()),
      ids_(k, -1),
      tie_keys_(k, INT64_MAX),
      map_(map),
      map_len_(map_len),
      k_(k),
      score_offset_(offset) {}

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
        if (++count_ == k_) find_worst();
        return;
    }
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

// Slot a's entry ranks below slot b's: lower score, or the same score and a
// larger tie key, or both equal and a lower slot (so the worst entry is the
// same one a scan of the slots in order would find).
bool TopK::worse(std::size_t a, std::size_t b) const {
    const std::int32_t ka = total_order_key(scores_[a]), kb = total_order_key(scores_[b]);
    if (ka != kb) return ka < kb;
    if (tie_keys_[a] != tie_keys_[b]) return tie_keys_[a] > tie_keys_[b];
    return a < b;
}

// The slots are kept in a heap with the worst entry on top: admitting a
// candidate costs O(log k) instead of a rescan of the k slots.
void TopK::find_worst() {
    const auto above = [this](std::uint32_t a, std::uint32_t b) { return worse(b, a); };
    if (heap_.size() != k_) {
        heap_.resize(k_);
        for (std::size_t s = 0; s < k_; ++s) heap_[s] = static_cast<std::uint32_t>(s);
        std::make_heap(heap_.begin(), heap_.end(), above);
    } else {
        // The top slot has just been given a better entry: move it down.
        std::pop_heap(heap_.begin(), heap_.end(), above);
        std::push_heap(heap_.begin(), heap_.end(), above);
    }
    worst_slot_ = heap_.front();
    worst_score_ = scores_[worst_slot_];
    worst_tie_key_ = tie_keys_[worst_slot_];
}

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
        return a.slot < b.slot;
    });
    const std::size_t m = std::min(scratch.size(), width);
    for (std::size_t i = 0; i < m; ++i) {
        out_scores[i] = scratch[i].score;
        out_ids[i] = scratch[i].id;
    }
}

void TopK::reset() {
    std::fill(scores_.begin(), scores_.end(), -std::numeric_limits<float>::infinity());
    std::fill(ids_.begin(), ids_.end(), std::int64_t{-1});
    std::fill(tie_keys_.begin(), tie_keys_.end(), INT64_MAX);
    heap_.clear();
    count_ = 0;
    worst_slot_ = 0;
    worst_tie_key_ = INT64_MAX;
    worst_score_ = std::numeric_limits<float>::infinity();
}

}  // namespace tarnel
