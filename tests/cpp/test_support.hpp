// Helpers shared by the core tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "base/cpu.hpp"
#include "base/limits.hpp"
#include "base/parallel.hpp"
#include "base/topk.hpp"
#include "transform.hpp"

namespace tarnel::test_support {

// The message of the core assertion `f` raises, or "<no assertion>".
template <class F>
std::string assertion_text(F&& f) {
    try {
        f();
    } catch (const AssertionFailure& e) {
        return e.what();
    }
    return "<no assertion>";
}

template <class T>
std::vector<T> as_vector(const BigBuffer<T>& b) {
    return {b.begin(), b.end()};
}

// Resizes the worker pool for one scope.
class PoolThreads {
public:
    explicit PoolThreads(std::size_t n) { set_pool_threads(n); }
    ~PoolThreads() { set_pool_threads(0); }
    PoolThreads(const PoolThreads&) = delete;
    PoolThreads& operator=(const PoolThreads&) = delete;
};

// Calls f(tier) for every tier of a kernel family's table that the features
// in use cover (cpu_features(), which TARNEL_DISABLE_CPU_FEATURES narrows),
// with the tier's name in the failure trace.
template <class E, std::size_t N, class F>
void for_each_cpu_tier(const TierTable<E, N>& table, F&& f) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!has_all(cpu_features(), table[i].mask)) continue;
        SCOPED_TRACE(std::string("tier ") + table[i].name);
        f(static_cast<E>(i));
    }
}

// The names of the tiers for_each_cpu_tier runs, e.g. "scalar avx2".
template <class E, std::size_t N>
std::string cpu_tier_names(const TierTable<E, N>& table) {
    std::string out;
    for (const Tier& t : table) {
        if (!has_all(cpu_features(), t.mask)) continue;
        if (!out.empty()) out += ' ';
        out += t.name;
    }
    return out;
}

// The TARNEL_DISABLE_CPU_FEATURES cap only narrows a family's choice: for
// every set of the known features and every cap, the tier `select` picks
// under the cap is one the capped set covers, and never preferred to the one
// it picks without the cap.
template <class E, std::size_t N, class Select>
void expect_cap_only_narrows(const TierTable<E, N>& table, Select&& select) {
    constexpr FeatureSet kKnown = kAvx2 | kFma | kF16c | kAvx512All;
    for (FeatureSet f = 0; f <= kKnown; ++f) {
        if ((f & ~kKnown) != 0) continue;
        const auto free = static_cast<std::size_t>(select(f));
        for (const char* cap : {"avx512", "avx2", "avx512,avx2"}) {
            const FeatureSet narrowed = apply_feature_cap(f, cap);
            const auto t = static_cast<std::size_t>(select(narrowed));
            EXPECT_TRUE(has_all(narrowed, table[t].mask)) << table[t].name << " under " << feature_names(narrowed);
            EXPECT_LE(t, free) << feature_names(f) << " capped by " << cap;
        }
    }
}

inline bool bits_equal(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Two ranked results are the same: shape, ids, and every score bit for bit.
inline void expect_same_result(const SearchResult& got, const SearchResult& want) {
    ASSERT_EQ(got.nq, want.nq);
    ASSERT_EQ(got.k, want.k);
    ASSERT_EQ(got.ids, want.ids);
    ASSERT_EQ(got.scores.size(), want.scores.size());
    for (std::size_t i = 0; i < got.scores.size(); ++i)
        ASSERT_TRUE(bits_equal(got.scores[i], want.scores[i]))
            << "entry " << i << ": " << got.scores[i] << " vs " << want.scores[i];
}

// ---------------------------------------------------------------------------
// RankQuant rows.

// A bucketed rank permutation of `dim` random floats, packed; its codes in
// *codes_out when given.
inline std::vector<std::uint8_t> permutation_row(std::size_t dim, unsigned bits, std::mt19937& gen,
                                                 std::vector<std::uint8_t>* codes_out = nullptr) {
    std::normal_distribution<float> normal;
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(gen);
    const auto ranks = rank_transform(v.data(), dim);
    auto codes = bucket_ranks(ranks.data(), dim, static_cast<std::uint8_t>(bits));
    if (codes_out) *codes_out = codes;
    return pack_buckets(codes.data(), dim, static_cast<std::uint8_t>(bits));
}

// Codes with no constant composition at all.
inline std::vector<std::uint8_t> arbitrary_codes(std::size_t dim, unsigned bits, std::mt19937& gen) {
    std::vector<std::uint8_t> c(dim);
    for (auto& x : c) x = static_cast<std::uint8_t>(gen() % (1u << bits));
    return c;
}

// (bits, dim) parameters of the RankQuant kernel tests: each width with its
// list of dims.
using WidthDim = std::tuple<unsigned, std::size_t>;

inline std::vector<WidthDim> width_dims(std::initializer_list<std::pair<unsigned, std::vector<std::size_t>>> table) {
    std::vector<WidthDim> out;
    for (const auto& [bits, dims] : table)
        for (std::size_t dim : dims) out.emplace_back(bits, dim);
    return out;
}

inline std::string width_dim_name(const ::testing::TestParamInfo<WidthDim>& info) {
    return cat("b", std::get<0>(info.param), "_d", std::get<1>(info.param));
}

// Scores of the rows gathered by `ids` (nq rows of ids.size() in `sub`) are,
// bit for bit, the scores of those rows in the full scan (nq rows of
// `stride` in `all`).
inline void expect_gathered_scores(const std::vector<float>& sub, const std::vector<float>& all, std::size_t stride,
                                   const std::vector<std::uint32_t>& ids, std::size_t nq) {
    for (std::size_t k = 0; k < nq; ++k)
        for (std::size_t s = 0; s < ids.size(); ++s)
            ASSERT_TRUE(bits_equal(sub[k * ids.size() + s], all[k * stride + ids[s]]))
                << "query " << k << " slot " << s;
}

// Rows r_0 .. r_{n-1} of `rows` (row_bytes each) gathered in that order.
inline std::vector<std::uint8_t> gather_rows(const std::vector<std::uint8_t>& rows, std::size_t row_bytes,
                                             const std::vector<std::uint32_t>& ids) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t id : ids)
        out.insert(out.end(), rows.begin() + static_cast<std::ptrdiff_t>(id * row_bytes),
                   rows.begin() + static_cast<std::ptrdiff_t>((id + 1) * row_bytes));
    return out;
}

}  // namespace tarnel::test_support
