// Exhaustive scoring of queries against stored rank rows: the kernel tiers,
// the prepared query blocks they read, and the tiled, multi-threaded scan
// behind Rank::search and Rank::search_asymmetric.
//
// The scan walks the rows in tiles. Each SIMD tier first repacks a tile
// column-major (one vector lane per row), then scores a block of queries
// against it with the queries broadcast one coordinate at a time, so every
// lane accumulates one row over the coordinates in order. Per-row scores go
// through a small buffer into each query's TopK, rows in ascending id order.
//
// Symmetric scores are exact integer sums, identical in every tier. An
// asymmetric score is a float sum over the coordinates in order: the SIMD
// tiers use fused multiply-adds (and agree with each other bit for bit), the
// scalar tier rounds each product, so the two differ by float rounding only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpu.hpp"
#include "base/buffer.hpp"
#include "base/checks.hpp"
#include "base/scan.hpp"

namespace tarnel {

enum class RankTier : std::uint8_t {
    kScalar,      // plain C++, the reference
    kAvx2,        // AVX2 + FMA: vpmaddwd / 8-wide FMA
    kAvx512,      // AVX-512 F/BW/DQ: vpmaddwd / 16-wide FMA
    kAvx512Vnni,  // AVX-512 VNNI: vpdpwssd / 16-wide FMA
};

inline constexpr RankTier kRankTiers[] = {RankTier::kScalar, RankTier::kAvx2, RankTier::kAvx512,
                                          RankTier::kAvx512Vnni};

// The widest tier `features` allow. Pure, so any feature set can be tried.
RankTier rank_search_tier(FeatureSet features);
// The features a tier's kernels use (0 for the scalar tier).
FeatureSet rank_tier_features(RankTier tier);
const char* rank_tier_name(RankTier tier);

// The stored rows as the searches read them: n rows of dim u16 ranks, each a
// permutation of [0, dim).
struct RankRows {
    const std::uint16_t* ranks;
    std::uint64_t n;
    std::uint64_t dim;
};

// The searches with an explicit tier (rank.cpp); Rank::search and
// Rank::search_asymmetric pass rank_search_tier(cpu_features()).
SearchResult rank_search_symmetric(const RankRows& rows, const float* queries, std::size_t len, std::uint64_t k,
                                   RankTier tier);
SearchResult rank_search_asymmetric(const RankRows& rows, const float* queries, std::size_t len, std::uint64_t k,
                                    RankTier tier);

// Every score without a top-k: out[q * n + j] scores query q against row j.
// Single-threaded; for checking the kernels against each other.
void rank_scores_symmetric(const RankRows& rows, const float* queries, std::size_t nq, RankTier tier, float* out);
void rank_scores_asymmetric(const RankRows& rows, const float* queries, std::size_t nq, RankTier tier, float* out);

using RankSearchPlan = ScanSplit;
RankSearchPlan rank_search_plan(std::size_t nq, std::uint64_t n, std::size_t k_eff, std::size_t threads);

namespace rank_detail {

// Queries prepared for the symmetric kernels.
//
// With p = 2a - c (a the query's ranks, c = d - 1), sum(p) = 0 for a
// permutation, so S = sum (2a - c)(2b - c) = 2 sum p*b: one signed 16-bit
// dot product against the raw stored ranks while d <= 32768. Beyond that p
// no longer fits 16 bits; then x = a - m (m = (d - 1) / 2) and the rows enter
// as b - 32768 (the top bit flipped), and S = 4 T + bias, which holds for
// permutation rows. Either way S = mul * T + bias with T the kernels' dot
// product, exact in 64 bits.
struct SymJob {
    std::size_t nq = 0;
    std::size_t dim = 0;
    std::size_t pairs = 0;            // ceil(dim / 2)
    std::vector<std::uint16_t> a;     // nq x dim query ranks (the scalar tier)
    // nq x pairs kernel query values, two 16-bit values per word (lower
    // coordinate in the low half, zero past dim): what one broadcast feeds a
    // pairwise multiply-add.
    std::vector<std::int32_t> qpairs;
    std::vector<std::int64_t> bias;   // per query
    std::int64_t mul = 2;
    std::uint16_t row_flip = 0;       // XORed into every stored rank before the product
    bool narrow = true;               // S = 2 T fits in 32 bits: no widening at all
    std::size_t chunk_pairs = 0;      // pairs a 32-bit lane may sum before widening
    std::int32_t c = 0;
    float inv_rho_sq = 0.0f;
};

// Queries prepared for the asymmetric kernels: the unit queries and, per
// query, mean * sum(u), so score = (D - mean_f[q]) * inv_rho.
struct AsymJob {
    std::size_t nq = 0;
    std::size_t dim = 0;
    std::vector<float> u;       // nq x dim
    std::vector<float> mean_f;  // nq
    float inv_rho = 0.0f;
};

// One search's output sink: either every score or each query's top k.
void run_symmetric(const SymJob& job, const RankRows& rows, RankTier tier, std::size_t k_eff, SearchResult* result,
                   float* all_scores);
void run_asymmetric(const AsymJob& job, const RankRows& rows, RankTier tier, std::size_t k_eff,
                    SearchResult* result, float* all_scores);

}  // namespace rank_detail

}  // namespace tarnel
