// Symmetric row scans of the RankQuant searches: S = sum_i (m_i - c) *
// (qb_i - c) over bucket codes, which is exact in single precision in any
// order for widths 1, 2 and 4 (every term is a multiple of 1/4 and every
// partial sum stays below 2^24 quarters), so integer kernels reproduce the
// LUT loop bit for bit.
//
// Kernel choice is a pure function of (bits, features) so tests can run
// every tier; callers pass cpu_features().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpu.hpp"
#include "base/buffer.hpp"
#include "base/checks.hpp"
#include "base/scan.hpp"
#include "base/scratch.hpp"
#include "kernels/quant_asym.hpp"

namespace tarnel {

// ---------------------------------------------------------------------------
// Symmetric scoring.

struct SymQuery {
    std::vector<float> lut;  // dim * 2^bits entries: (float(m) - c) * (float(qb[i]) - c)
    std::vector<std::uint8_t> qb;  // the query's bucket codes
    // The integer kernels' form of the query (widths 1, 2 and 4), laid out for
    // the kernel the plan's features select: width 1, the packed query bits;
    // widths 2 and 4, a_i = 2 * qb_i - (2^bits - 1) as signed bytes at the
    // positions where that kernel unpacks coordinate i. Zero padded to a
    // multiple of 64 bytes.
    std::vector<std::uint8_t> kq;
    std::int32_t ksum = 0;   // sum of a_i (widths 2 and 4)
    std::size_t kchunk = 0;  // coordinates per unpacked chunk of that layout (1 = natural order)
};

struct SymPlan {
    std::size_t dim = 0;
    unsigned bits = 0;
    float inv_norm_sq = 0.0f;
    FeatureSet features = 0;
};

void prepare_sym_query(const SymPlan& plan, const std::uint8_t* qb, SymQuery& q);

// out[qi * out_stride + j] = S_j * inv_norm_sq, S_j the LUT sum of row j for
// query qi (bit-identical to the coordinate-order float sum).
void sym_scores(const SymPlan& plan, const std::uint8_t* rows, std::size_t count, const SymQuery* queries,
                std::size_t nq, float* out, std::size_t out_stride, Scratch& scratch);

// The LUT reference of the symmetric score of one row (coordinate order).
float sym_score_reference(const SymPlan& plan, const std::uint8_t* row, const SymQuery& q);

// The symmetric kernel sym_scores runs for `plan`: "scalar", "avx2",
// "avx512vnni" or "avx512vpopcntdq" (integer sums), or "lut" (width 8).
const char* sym_kernel_name(const SymPlan& plan);

}  // namespace tarnel
