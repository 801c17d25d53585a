// Rank-scan kernels: scoring queries against tiles of stored rank rows.
//
// Each SIMD tier first repacks a tile column-major (one vector lane per row),
// then scores a block of queries against it with the queries broadcast one
// coordinate at a time from a panel, so every lane accumulates one row over
// the coordinates in order. The scalar tier (kernels/rank_scalar.cpp) reads
// the rows as stored and is the reference.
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

namespace tarnel {

enum class RankTier : std::uint8_t {
    kScalar,      // plain C++, the reference
    kAvx2,        // AVX2 + FMA: vpmaddwd / 8-wide FMA
    kAvx512,      // AVX-512 F/BW/DQ: vpmaddwd / 16-wide FMA
    kAvx512Vnni,  // AVX-512 VNNI: vpdpwssd / 16-wide FMA
};

inline constexpr auto kRankTierTable = tier_table<RankTier>({
    {"scalar", 0},
    {"avx2", kAvx2 | kFma},
    {"avx512", kAvx512Core},
    {"avx512vnni", kAvx512Core | kAvx512Vnni},
});

inline constexpr RankTier kRankTiers[] = {RankTier::kScalar, RankTier::kAvx2, RankTier::kAvx512,
                                          RankTier::kAvx512Vnni};

inline const Tier& rank_tier(RankTier tier) { return kRankTierTable[tier]; }
inline const char* rank_tier_name(RankTier tier) { return kRankTierTable.name(tier); }
inline FeatureSet rank_tier_features(RankTier tier) { return rank_tier(tier).mask; }

// The widest tier `features` allow. Pure, so any feature set can be tried.
inline RankTier rank_search_tier(FeatureSet features) { return kRankTierTable.select(features); }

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

// What one tier does with a tile of rows: optionally repack it, then score a
// block of queries against it into out[m * ld + r]. SIMD tiers read the
// queries from a panel: blocks of `mr` queries, each block [k][mr] so one
// pointer walks every broadcast.
template <class Job>
struct TileOps {
    std::size_t group_rows;        // lanes per packed group; 1 when rows are read as stored
    std::size_t packed_row_bytes;  // packed bytes per row (0 without packing)
    std::size_t mr;                // queries per panel block (0: no panel)
    void (*pack)(const Job& job, const std::uint16_t* rows, std::size_t nrows, void* out);
    void (*score)(const Job& job, const void* packed, const std::uint16_t* rows, std::size_t nrows,
                  const void* panel, std::size_t q0, std::size_t nqb, float* out, std::size_t ld);
};

// The operations of `tier` for a job (require_tier first). Up to kFewQueries
// asymmetric queries take the SIMD tiers' pair-layout kernels.
inline constexpr std::size_t kFewQueries = 3;
TileOps<SymJob> sym_ops(RankTier tier, const SymJob& job);
TileOps<AsymJob> asym_ops(RankTier tier, const AsymJob& job);

// The SIMD tiers' operations (kernels/rank_avx2.cpp, kernels/rank_avx512.cpp).
TileOps<SymJob> sym_ops_avx2(const SymJob& job);
TileOps<AsymJob> asym_ops_avx2(const AsymJob& job);
TileOps<SymJob> sym_ops_avx512(const SymJob& job, bool vnni);
TileOps<AsymJob> asym_ops_avx512(const AsymJob& job);

// Widened symmetric sums to scores: S = mul * T + bias, then the same float
// steps as the scalar tier.
inline void finish_wide(const SymJob& job, const std::int64_t* t, std::size_t lanes, std::size_t q, float* out) {
    for (std::size_t r = 0; r < lanes; ++r) {
        const std::int64_t s = t[r] * job.mul + job.bias[q];
        out[r] = static_cast<float>(s) * 0.25f * job.inv_rho_sq;
    }
}

}  // namespace rank_detail

}  // namespace tarnel
