// Helpers of the normal-code tests: rows a NormalRankQuant could hold, and
// the brute-force ranking the searches must reproduce.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "base/topk.hpp"
#include "normal_code.hpp"

namespace tarnel::test_support {

inline std::vector<float> normal_floats(std::size_t n, std::mt19937& gen) {
    std::normal_distribution<float> normal;
    std::vector<float> v(n);
    for (float& x : v) x = normal(gen);
    return v;
}

// `n` encoded random rows of the book, back to back.
inline std::vector<std::uint8_t> normal_rows(const NormalCodeBook& book, std::size_t n, std::mt19937& gen) {
    const std::size_t dim = static_cast<std::size_t>(book.dim);
    const std::size_t row_bytes = static_cast<std::size_t>(normal_row_bytes(book.dim, book.bits));
    std::vector<std::uint8_t> rows(n * row_bytes);
    const std::vector<float> v = normal_floats(n * dim, gen);
    for (std::size_t r = 0; r < n; ++r) normal_encode_row(book, v.data() + r * dim, rows.data() + r * row_bytes);
    return rows;
}

// The best k of `scores` (one per row), score descending then id ascending,
// as a ranked row of scores and ids.
inline void brute_top_k(const std::vector<float>& scores, std::size_t k, std::vector<float>& out_scores,
                        std::vector<std::int64_t>& out_ids) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_key(scores[a]) > total_order_key(scores[b]);
    });
    for (std::size_t j = 0; j < k; ++j) {
        out_scores.push_back(scores[order[j]]);
        out_ids.push_back(static_cast<std::int64_t>(order[j]));
    }
}

}  // namespace tarnel::test_support
