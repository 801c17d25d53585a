// Evaluation-search scans: tier choice, dispatch and the scalar reference,
// the coordinate-order loop itself.
#include "kernels/quant_eval.hpp"

#include "base/limits.hpp"
#include "kernels/quant_eval_impl.hpp"

namespace tarnel {

// Choosing a tier and scoring with it are separate steps: eval_scores takes the tier as an
// argument, checks it against the processor and hands the whole job to one implementation. The
// scalar loop finishes one row before the next, while reading the same interleaved layout as the
// vector tiers.
EvalTier select_eval_tier(FeatureSet features) { return kEvalTiers.select(features); }

namespace {

void eval_scores_scalar(const EvalArgs& a, const std::uint8_t* blocks, std::size_t nblocks, const float* qc,
                        std::size_t qc_stride, std::size_t nq, float* out, std::size_t out_stride) {
    const std::size_t dim = a.dim;
    for (std::size_t q = 0; q < nq; ++q) {
        const float* query = qc + q * qc_stride;
        for (std::size_t b = 0; b < nblocks; ++b) {
            const std::uint8_t* block = blocks + b * dim * kEvalLanes;
            for (std::size_t l = 0; l < kEvalLanes; ++l) {
                float s = -0.0f;
                // Consecutive coordinates of a row lie kEvalLanes bytes apart: with dim 3, row 17
                // is lane 1 of block 1, and its coordinate 2 is at byte (3 + 2) * 16 + 1 = 81.
                for (std::size_t i = 0; i < dim; ++i) s = s + query[i] * a.centre[block[i * kEvalLanes + l]];
                out[q * out_stride + b * kEvalLanes + l] = s * a.inv_norm_sq;
            }
        }
    }
}

}  // namespace

void eval_scores(EvalTier tier, const EvalArgs& args, const std::uint8_t* blocks, std::size_t nblocks,
                 const float* qc, std::size_t qc_stride, std::size_t nq, float* out, std::size_t out_stride) {
    kEvalTiers.require(tier);
    // A shorter stride would let one query's scores overwrite another's; a single query never uses
    // it, so any value passes.
    TARNEL_ASSERT(out_stride >= nblocks * kEvalLanes || nq <= 1, "eval_scores: output stride shorter than the rows");
    switch (tier) {
        case EvalTier::kAvx2:
            eval_impl::eval_scores_avx2(args, blocks, nblocks, qc, qc_stride, nq, out, out_stride);
            return;
        case EvalTier::kAvx512:
            eval_impl::eval_scores_avx512(args, blocks, nblocks, qc, qc_stride, nq, out, out_stride);
            return;
        case EvalTier::kScalar: break;
    }
    eval_scores_scalar(args, blocks, nblocks, qc, qc_stride, nq, out, out_stride);
}

}  // namespace tarnel
