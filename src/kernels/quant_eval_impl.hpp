// The per-ISA entries of the evaluation-search scans (kernels/quant_eval.hpp),
// called only by eval_scores after require_tier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/quant_eval.hpp"

namespace tarnel::eval_impl {

void eval_scores_avx2(const EvalArgs& args, const std::uint8_t* blocks, std::size_t nblocks, const float* qc,
                      std::size_t qc_stride, std::size_t nq, float* out, std::size_t out_stride);
void eval_scores_avx512(const EvalArgs& args, const std::uint8_t* blocks, std::size_t nblocks, const float* qc,
                        std::size_t qc_stride, std::size_t nq, float* out, std::size_t out_stride);

}  // namespace tarnel::eval_impl
