// Asymmetric RankQuant row scans: one L2-normalised float query against
// packed code rows, score_j = inv_doc_norm * sum_i qn[i] * (code_j[i] - c)
// with c = (2^bits - 1) / 2, computed by
//   - the scalar lookup-table scan (every width; the reference):
//     S = sum_i LUT[i][code], coordinate order, pushed as S * inv_doc_norm;
//   - at width 1 on AVX-512, the same sums 16 rows to a vector;
//   - the AVX2 / AVX-512 fused multiply-add scans (widths 2 and 4): raw
//     codes times qn in vector lanes with a fixed lane assignment and
//     reduction order, pushed as D * inv_doc_norm, the centring folded into a
//     per-query score offset (F * -c) * inv_doc_norm that the collector adds;
//   - at width 8 on AVX-512, a gather scan over the LUT.
// The tier is chosen once per search (make_asym_plan), as a pure function of
// (dim, bits, features) so tests can run every tier; callers pass
// cpu_features().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpu.hpp"
#include "base/scratch.hpp"
#include "base/topk.hpp"

namespace tarnel {

enum class AsymTier : std::uint8_t { kScalar, kAvx2, kAvx512 };

// Indexed by AsymTier. Shapes each tier takes (otherwise the next one down
// runs): avx2, width 2 with dim % 16 == 0 and width 4 with dim % 8 == 0;
// avx512, width 1, widths 2 and 4 with dim % 64 == 0 (four-way unroll) and
// width 8 with dim % 16 == 0 (gather).
inline constexpr auto kAsymTiers = tier_table<AsymTier>({
    {"scalar", 0},
    {"avx2", kAvx2 | kFma},
    {"avx512", kAvx512Core},
});

AsymTier select_asym_tier(std::uint64_t dim, unsigned bits, FeatureSet features);

// The multiply-add kernel of widths 2 and 4 (select_asym_tier there); kScalar
// for the other widths.
AsymTier select_asym_kernel(std::uint64_t dim, std::uint8_t bits, FeatureSet features);

// Width 8: whether the gather scan runs (the avx512 tier fits).
bool select_width8_gather(std::uint64_t dim, FeatureSet features);

// "scalar", "avx2" or "avx512".
const char* asym_kernel_name(AsymTier tier);


// One normalised query prepared for a scan with a given plan.
struct AsymQuery {
    const float* qn = nullptr;  // dim floats, owned by the caller
    std::vector<float> lut;     // dim * 2^bits entries, for the LUT paths
    float offset = 0.0f;        // collector score offset (multiply-add paths), else 0
    // qn in the lane order of the plan's multiply-add kernel when that order
    // is not the natural one (avx512 at width 4); empty otherwise.
    std::vector<float> qk;
};

// Plan of one asymmetric search call: chosen once, shared by all queries.
struct AsymPlan {
    std::size_t dim = 0;
    unsigned bits = 0;
    float inv_doc_norm = 0.0f;
    AsymTier tier = AsymTier::kScalar;  // what the scans of every width run in
};

AsymPlan make_asym_plan(std::size_t dim, unsigned bits, float inv_doc_norm, FeatureSet features);

// Builds what the plan's path needs for query `qn`: the LUT (entry
// i * 2^bits + m = (float(m) - c) * qn[i]) or the multiply-add offset.
void prepare_asym_query(const AsymPlan& plan, const float* qn, AsymQuery& q);

// Scores rows [0, count) (packed, plan.dim * bits / 8 bytes each) for nq
// prepared queries: out[qi * out_stride + j] is the value the scan pushes for
// row j (before the collector adds q.offset). Each query's arithmetic is the
// same as a one-query scan, whatever nq is. `scratch` is the calling task's.
// Refuses (require_tier) a plan whose tier this processor cannot run.
void asym_scores(const AsymPlan& plan, const std::uint8_t* rows, std::size_t count, const AsymQuery* queries,
                 std::size_t nq, float* out, std::size_t out_stride, Scratch& scratch);

// The one-query scan: pushes (score_j, j) for j ascending into `collector`
// (whose score_offset the caller has set to q.offset).
void asym_scan(const AsymPlan& plan, const std::uint8_t* rows, std::size_t count, const AsymQuery& q,
               TopK& collector, Scratch& scratch);

}  // namespace tarnel
