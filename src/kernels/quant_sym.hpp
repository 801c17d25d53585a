// Symmetric RankQuant row scans: the query is bucketed like a stored row and
// S = sum_i (m_i - c) * (qb_i - c) over the bucket codes, c = (2^bits - 1) / 2.
// For widths 1, 2 and 4 that sum is exact in single precision in any order
// (every term is a multiple of 1/4 and every partial sum stays below 2^24
// quarters), so integer kernels reproduce the coordinate-order LUT loop bit
// for bit: dot products of the codes (widths 2 and 4) or popcounts of the
// XOR of the packed bits (width 1, through the bit-count kernels). Width 8
// keeps the LUT loop.
//
// The tier is a pure function of (bits, features) so tests can run every
// tier; callers pass cpu_features().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpu.hpp"
#include "base/scratch.hpp"

namespace tarnel {

enum class SymTier : std::uint8_t { kScalar, kAvx2, kAvx512Vnni, kAvx512Popcnt };

// Indexed by SymTier. Widths each tier takes (otherwise the next one down
// runs): avx2, widths 1, 2 and 4; avx512vnni, widths 2 and 4;
// avx512vpopcntdq, width 1. Width 8 always runs the scalar LUT loop.
inline constexpr auto kSymTiers = tier_table<SymTier>({
    {"scalar", 0},
    {"avx2", kAvx2 | kFma},
    {"avx512vnni", kAvx512Core | kAvx512Vnni},
    {"avx512vpopcntdq", kAvx512Core | kAvx512Vpopcntdq},
});

SymTier select_sym_tier(unsigned bits, FeatureSet features);

struct SymQuery {
    std::vector<float> lut;  // dim * 2^bits entries: (float(m) - c) * (float(qb[i]) - c)
    std::vector<std::uint8_t> qb;  // the query's bucket codes
    // The integer kernels' form of the query (widths 1, 2 and 4), laid out for
    // the tier the plan's features select: width 1, the packed query bits;
    // widths 2 and 4, a_i = 2 * qb_i - (2^bits - 1) as signed bytes at the
    // positions where that tier unpacks coordinate i. Zero padded to a
    // multiple of 64 bytes.
    std::vector<std::uint8_t> kq;
    std::int32_t ksum = 0;   // sum of a_i (widths 2 and 4)
    std::size_t kchunk = 0;  // coordinates per unpacked chunk of that layout (1 = natural order)
};

struct SymPlan {
    std::size_t dim = 0;
    unsigned bits = 0;
    float inv_norm_sq = 0.0f;
    FeatureSet features = 0;  // the scans run in select_sym_tier(bits, features)
};

void prepare_sym_query(const SymPlan& plan, const std::uint8_t* qb, SymQuery& q);

// out[qi * out_stride + j] = S_j * inv_norm_sq, S_j the LUT sum of row j for
// query qi (bit-identical to the coordinate-order float sum). `scratch` is
// the calling task's. Refuses (require_tier) a plan whose tier this
// processor cannot run.
void sym_scores(const SymPlan& plan, const std::uint8_t* rows, std::size_t count, const SymQuery* queries,
                std::size_t nq, float* out, std::size_t out_stride, Scratch& scratch);

// The LUT reference of the symmetric score of one row (coordinate order).
float sym_score_reference(const SymPlan& plan, const std::uint8_t* row, const SymQuery& q);

// The symmetric kernel sym_scores runs for `plan`: the tier's name for the
// integer sums ("scalar", "avx2", "avx512vnni", "avx512vpopcntdq"), or "lut"
// (width 8).
const char* sym_kernel_name(const SymPlan& plan);

}  // namespace tarnel
