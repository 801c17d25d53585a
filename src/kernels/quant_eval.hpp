// Evaluation-search scans: one unpacked bucket code per byte (any width from
// 1 to 8 bits) scored against a query's centred codes qc in single precision,
//
//     s = -0.0; for i ascending: s = s + qc[i] * centre[code[i]];  score = s * inv_norm_sq
//
// with every product rounded before its add (never fused, never
// reassociated). The corpus is laid out so that SIMD lanes run across rows:
// blocks of kEvalLanes rows, coordinate by coordinate, so byte
// (b * dim + i) * kEvalLanes + l holds coordinate i of row b * kEvalLanes + l.
// Each lane then keeps its own row's ascending coordinate order, and every
// tier gives the scalar reference's scores bit for bit.
//
// The files of this family are compiled with -ffp-contract=off so the
// compiler cannot fuse a multiply and the add that follows it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"

namespace tarnel {

// Rows per interleaved block (one AVX-512 vector of floats, two AVX2 ones).
inline constexpr std::size_t kEvalLanes = 16;

enum class EvalTier : std::uint8_t { kScalar, kAvx2, kAvx512 };

// Indexed by EvalTier.
inline constexpr auto kEvalTiers = tier_table<EvalTier>({
    {"scalar", 0},
    {"avx2", kAvx2 | kFma},
    {"avx512", kAvx512Core},
});

EvalTier select_eval_tier(FeatureSet features);

struct EvalArgs {
    std::size_t dim = 0;
    // centre[m] = float(m) - t, t = (2^bits - 1) / 2: 2^bits entries, every
    // one a multiple of 1/2 below 128 in magnitude.
    const float* centre = nullptr;
    unsigned bits = 0;
    float inv_norm_sq = 0.0f;
};

// Scores `nq` queries (query q's dim centred codes at qc + q * qc_stride)
// against `nblocks` interleaved blocks: out[q * out_stride + b * kEvalLanes + l]
// is the score of row b * kEvalLanes + l, for every lane of every block
// (padding rows included). Refuses (require_tier) a tier this processor
// cannot run.
void eval_scores(EvalTier tier, const EvalArgs& args, const std::uint8_t* blocks, std::size_t nblocks,
                 const float* qc, std::size_t qc_stride, std::size_t nq, float* out, std::size_t out_stride);

}  // namespace tarnel
