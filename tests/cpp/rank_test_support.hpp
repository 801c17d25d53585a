// Builders and references shared by the Rank store, search and kernel tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "base/topk.hpp"
#include "kernels/rank.hpp"
#include "transform.hpp"

namespace tarnel::test_support {

inline std::vector<RankTier> cpu_tiers() {
    std::vector<RankTier> out;
    for (RankTier t : kRankTiers)
        if (has_all(cpu_features(), rank_tier_features(t))) out.push_back(t);
    return out;
}

inline std::vector<std::uint16_t> permutation(std::size_t d, std::mt19937& gen) {
    std::vector<std::uint16_t> p(d);
    std::iota(p.begin(), p.end(), 0);
    std::shuffle(p.begin(), p.end(), gen);
    return p;
}

// Gaussian floats rounded to quarters, so queries carry ties of their own.
inline std::vector<float> gaussian(std::size_t count, std::mt19937& gen) {
    std::normal_distribution<float> normal;
    std::vector<float> v(count);
    for (auto& x : v) x = std::round(normal(gen) * 8.0f) / 4.0f;
    return v;
}

// Rows for the kernel checks: random permutations, each query's own ranks
// and their reverse (the largest and smallest possible sums), and duplicates
// (equal scores).
inline std::vector<std::uint16_t> rows_for(const std::vector<float>& queries, std::size_t d, std::size_t n,
                                    std::mt19937& gen) {
    std::vector<std::uint16_t> rows;
    const std::size_t nq = queries.size() / d;
    for (std::size_t q = 0; q < nq && rows.size() / d + 2 <= n; ++q) {
        auto a = rank_transform(queries.data() + q * d, d);
        rows.insert(rows.end(), a.begin(), a.end());
        for (auto& x : a) x = static_cast<std::uint16_t>(d - 1 - x);
        rows.insert(rows.end(), a.begin(), a.end());
    }
    while (rows.size() / d < n) {
        if (rows.size() / d >= 4 && gen() % 4 == 0) {
            const std::size_t src = gen() % (rows.size() / d);
            rows.insert(rows.end(), rows.begin() + src * d, rows.begin() + (src + 1) * d);
        } else {
            const auto p = permutation(d, gen);
            rows.insert(rows.end(), p.begin(), p.end());
        }
    }
    return rows;
}

inline double spearman_reference(const std::uint16_t* a, const std::uint16_t* b, std::size_t d) {
    const double mean = (static_cast<double>(d) - 1.0) / 2.0;
    double s = 0.0;
    for (std::size_t i = 0; i < d; ++i) s += (a[i] - mean) * (b[i] - mean);
    return s / (static_cast<double>(d) * (static_cast<double>(d) * d - 1.0) / 12.0);
}

struct AsymReference {
    double score;
    double bound;  // how far a float evaluation may stray from it
};

// Cosine of the unit query with the centred ranks, in double. The bound is
// the usual one for float dot products of this length plus a few roundings
// of the normalisation.
inline AsymReference asym_reference(const float* q, const std::uint16_t* b, std::size_t d) {
    double sq = 0.0;
    for (std::size_t i = 0; i < d; ++i) sq += static_cast<double>(q[i]) * q[i];
    const double norm = std::sqrt(sq);
    const double mean = (static_cast<double>(d) - 1.0) / 2.0;
    const double rho = std::sqrt(static_cast<double>(d) * (static_cast<double>(d) * d - 1.0) / 12.0);
    double dot = 0.0, mag = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
        const double u = norm <= 1e-12 ? 0.0 : q[i] / norm;
        dot += u * (b[i] - mean);
        mag += std::abs(u) * (b[i] + mean);
    }
    const double eps = std::ldexp(1.0, -24);
    return {dot / rho, (2.0 * d + 16.0) * eps * (mag / rho + 1.0)};
}

// `res` holds, per query, the best k of that query's n scores in `all` by
// (score desc, id asc).
inline void expect_top_k(const SearchResult& res, const std::vector<float>& all, std::size_t n) {
    for (std::size_t q = 0; q < res.nq; ++q) {
        std::vector<std::int64_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        const float* s = all.data() + q * n;
        std::stable_sort(order.begin(), order.end(), [&](auto x, auto y) { return s[x] > s[y]; });
        for (std::size_t j = 0; j < res.k; ++j) {
            ASSERT_EQ(res.ids[q * res.k + j], order[j]) << "q " << q << " j " << j;
            ASSERT_EQ(res.scores[q * res.k + j], s[order[j]]);
        }
    }
}

}  // namespace tarnel::test_support
