// Helpers of the normal-code tests: rows a NormalRankQuant could hold, the
// reference dots of such rows, and the brute-force ranking the searches must
// reproduce.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "base/topk.hpp"
#include "normal_code.hpp"
#include "normal_layout.hpp"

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

// The reference dot products, in coordinate order, in int64: a quantised
// query (dim entries) against a row, and two rows against each other.
inline std::int64_t normal_asym_dot_ref(const NormalCodeBook& book, const std::int8_t* q8, const std::uint8_t* row) {
    const std::size_t dim = static_cast<std::size_t>(book.dim);
    std::vector<std::uint8_t> codes(dim);
    normal_unpack_row(row, dim, book.bits, codes.data());
    std::int64_t dot = 0;
    for (std::size_t i = 0; i < dim; ++i) dot += std::int64_t{q8[i]} * book.c8[codes[i]];
    return dot;
}

inline std::int64_t normal_sym_dot_ref(const NormalCodeBook& book, const std::uint8_t* row_a,
                                       const std::uint8_t* row_b) {
    const std::size_t dim = static_cast<std::size_t>(book.dim);
    std::vector<std::uint8_t> a(dim), b(dim);
    normal_unpack_row(row_a, dim, book.bits, a.data());
    normal_unpack_row(row_b, dim, book.bits, b.data());
    std::int64_t dot = 0;
    for (std::size_t i = 0; i < dim; ++i) dot += std::int64_t{book.c8[a[i]]} * book.c8[b[i]];
    return dot;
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
