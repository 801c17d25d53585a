// Integer dot products of prepared int8 query vectors against packed
// normal-code rows (normal_layout.hpp): dot = sum_i q[i] * c8[code_i], i < dim,
// and the scores made from them.
//
// The query side is any int8 vector of dim entries: the quantised query q8
// of an asymmetric search, or c8[query codes] of a symmetric one. Rows are
// decoded through the int8 centroid table c8. Tiers:
//   - scalar, the reference: codes unpacked in coordinate order;
//   - avx2: a table lookup (vpshufb) decodes 32 codes to int8 centroids,
//     which are widened to int16 and multiplied into int32 (vpmaddwd);
//   - avx512vnni: the same lookup over 64 codes, then vpdpbusd with the
//     query offset by +128 as the unsigned operand and the centroids as the
//     signed one; the offset adds 128 * sum_i c8[code_i], which is c8_sum
//     for every row of the code book (constant composition), and is taken
//     off again.
// The SIMD tiers decode the codes of a block in their own lane order and
// read the prepared query in that order; integer sums do not depend on the
// order, so every tier returns the reference's integers exactly. Every tier
// takes every width (2 .. 5) and every dim.
//
// Precondition of every tier: rows hold the book's codes (each a
// permutation of the book's code multiset in the first dim positions), as
// every row of a NormalRankQuant does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpu.hpp"
#include "base/scratch.hpp"
#include "normal_book.hpp"
#include "normal_layout.hpp"

namespace tarnel {

enum class NormalDotTier : std::uint8_t { kScalar, kAvx2, kAvx512 };

// Indexed by NormalDotTier; every tier takes every shape.
inline constexpr auto kNormalDotTiers = tier_table<NormalDotTier>({
    {"scalar", 0},
    {"avx2", kAvx2 | kFma},
    {"avx512vnni", kAvx512Core | kAvx512Vnni},
});

NormalDotTier select_normal_dot_tier(FeatureSet features);
const char* normal_dot_tier_name(NormalDotTier tier);

// One call's choices, shared by all its queries.
struct NormalDotPlan {
    const NormalCodeBook* book = nullptr;
    NormalDotTier tier = NormalDotTier::kScalar;
};

NormalDotPlan make_normal_dot_plan(const NormalCodeBook& book, FeatureSet features);

// How an integer dot becomes a score (normal_code.hpp): float(double(dot) *
// value), value = asym_factor (normal_asym_score) or normal_sym_factor
// (normal_sym_score).
struct NormalScale {
    double value = 0.0;
};

// One query prepared for a plan's tier: its int8 vector in the tier's lane
// layout (zero past dim), and its score conversion.
struct NormalDotQuery {
    std::vector<std::uint8_t> lanes;
    NormalScale scale;
};

// Lays out `q` (dim int8 entries) for the plan's tier.
void prepare_normal_dot_query(const NormalDotPlan& plan, const std::int8_t* q, NormalScale scale,
                              NormalDotQuery& out);

// out[qi * out_stride + j] = the dot of query qi with row j, rows [0, count)
// of normal_row_bytes(dim, bits) bytes each. Every dot fits in int32.
// Refuses (require_tier) a plan whose tier this processor cannot run.
void normal_dots(const NormalDotPlan& plan, const std::uint8_t* rows, std::size_t count, const NormalDotQuery* queries,
                 std::size_t nq, std::int32_t* out, std::size_t out_stride, Scratch& scratch);

// The same with each dot converted by its query's scale: bit for bit
// normal_asym_score / normal_sym_score of the dot.
void normal_scores(const NormalDotPlan& plan, const std::uint8_t* rows, std::size_t count,
                   const NormalDotQuery* queries, std::size_t nq, float* out, std::size_t out_stride,
                   Scratch& scratch);

// Both with the queries given by pointer, for a scan serving queries that do
// not lie side by side.
void normal_dots(const NormalDotPlan& plan, const std::uint8_t* rows, std::size_t count,
                 const NormalDotQuery* const* queries, std::size_t nq, std::int32_t* out, std::size_t out_stride,
                 Scratch& scratch);
void normal_scores(const NormalDotPlan& plan, const std::uint8_t* rows, std::size_t count,
                   const NormalDotQuery* const* queries, std::size_t nq, float* out, std::size_t out_stride,
                   Scratch& scratch);

}  // namespace tarnel
