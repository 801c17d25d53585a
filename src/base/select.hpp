// Top-m selection by integer key: the shortlists of the bitmap indexes.
//
// A candidate is a 64-bit key, (ordering count << 32) | id, smaller first: the
// count orders candidates and the id, unique per candidate, breaks ties
// toward the lower id, so every shortlist is fully determined whatever order
// candidates arrive in and however a scan is split.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tarnel {

// Row-major (rows, m) candidate ids: one shortlist per query; `counts`, when
// asked for, holds the count each entry was ranked by, in the same layout.
struct Shortlists {
    std::uint64_t rows = 0;
    std::uint64_t m = 0;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> counts;
};

inline constexpr std::uint64_t shortlist_key(std::uint32_t count, std::uint32_t id) {
    return (static_cast<std::uint64_t>(count) << 32) | id;
}
inline constexpr std::uint32_t shortlist_id(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

// The m smallest of a stream of distinct keys. Keys collect in a buffer of up
// to m + max(m, 64) that is cut back to its m smallest (a partial selection)
// when full, so a push costs amortised O(1); after the first cut a key must
// be below the largest kept one to enter.
class KeyShortlist {
public:
    explicit KeyShortlist(std::size_t m) : m_(m), cap_(m + std::max<std::size_t>(m, 64)) {
        if (m == 0) bound_ = 0;
    }

    // Keys at or above the bound cannot be among the m smallest.
    std::uint64_t bound() const noexcept { return bound_; }

    void push(std::uint64_t key) {
        if (key >= bound_) return;
        keys_.push_back(key);
        if (keys_.size() == cap_) cut();
    }

    void merge(const KeyShortlist& other) {
        for (std::uint64_t k : other.keys_) push(k);
    }

    // The kept entries, smallest key first: min(m, keys pushed) of them.
    // `counts` (when not null) gets the count each was ranked by: the key's
    // count, or for a `descending` shortlist (keys holding the complement) the
    // count itself.
    std::size_t write(std::uint32_t* counts, std::uint32_t* ids, bool descending) {
        const std::size_t keep = std::min(m_, keys_.size());
        std::nth_element(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(keep == 0 ? 0 : keep - 1),
                         keys_.end());
        std::sort(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(keep));
        const std::uint32_t flip = descending ? ~std::uint32_t{0} : 0;
        for (std::size_t i = 0; i < keep; ++i) {
            ids[i] = shortlist_id(keys_[i]);
            if (counts) counts[i] = static_cast<std::uint32_t>(keys_[i] >> 32) ^ flip;
        }
        return keep;
    }
    std::size_t write_ids(std::uint32_t* out) { return write(nullptr, out, false); }

private:
    void cut() {
        std::nth_element(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(m_ - 1), keys_.end());
        bound_ = keys_[m_ - 1];
        keys_.resize(m_);
    }

    std::vector<std::uint64_t> keys_;
    std::size_t m_;
    std::size_t cap_;
    std::uint64_t bound_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace tarnel
