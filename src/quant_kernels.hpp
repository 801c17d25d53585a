// Row-scan kernels of the RankQuant searches.
//
// Asymmetric: score_j = inv_doc_norm * sum_i qn[i] * (code_j[i] - c), with
// c = (2^bits - 1) / 2, computed by
//   - the scalar LUT scan (every width; the reference): S = sum_i LUT[i][code],
//     coordinate order, pushed as S * inv_doc_norm;
//   - the Avx2 / Avx512 fused multiply-add scans (widths 2 and 4): raw codes
//     times qn in vector lanes with a fixed lane assignment and reduction
//     order, pushed as D * inv_doc_norm, the centring folded into a per-query
//     score offset (F * -c) * inv_doc_norm that the collector adds;
//   - the width-8 AVX-512 gather scan over the LUT.
// Symmetric: S = sum_i (m_i - c) * (qb_i - c) over bucket codes, which is
// exact in single precision in any order for widths 1, 2 and 4 (every term
// is a multiple of 1/4 and every partial sum stays below 2^24 quarters), so
// integer kernels reproduce the LUT loop bit for bit.
//
// Kernel choice is a pure function of (dim, bits, features) so tests can run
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

namespace tarnel {

enum class AsymKernel { Scalar, Avx2, Avx512 };

const char* asym_kernel_name(AsymKernel k);

// Widths other than 2 and 4: Scalar. Then Avx512 (AVX512F + AVX512DQ, dim % 64
// == 0), then Avx2 (AVX2 + FMA, dim % 16 == 0 for width 2, dim % 8 == 0 for
// width 4), else Scalar.
AsymKernel select_asym_kernel(std::uint64_t dim, std::uint8_t bits, FeatureSet features);

// Width 8: the gather scan runs with AVX512F + AVX512BW and dim % 16 == 0.
bool select_width8_gather(std::uint64_t dim, FeatureSet features);

// (float(2^bits) - 1) * 0.5f.
float code_centre(unsigned bits);

// One normalised query prepared for a scan with a given kernel.
struct AsymQuery {
    const float* qn = nullptr;  // dim floats, owned by the caller
    std::vector<float> lut;     // dim * 2^bits entries, for the LUT paths
    float offset = 0.0f;        // collector score offset (FMA kernels), else 0
    // qn in the lane order of the plan's multiply-add kernel when that order
    // is not the natural one (Avx512 at width 4); empty otherwise.
    std::vector<float> qk;
};

// Plan of one asymmetric search call: chosen once, shared by all queries.
struct AsymPlan {
    std::size_t dim = 0;
    unsigned bits = 0;
    float inv_doc_norm = 0.0f;
    AsymKernel kernel = AsymKernel::Scalar;  // widths 2 and 4
    bool gather8 = false;                    // width 8
    // What the lookup-table scans may use beyond the chosen kernel (the width-1
    // table scan runs 16 rows per AVX-512 vector, with the same sums).
    FeatureSet features = 0;
};

AsymPlan make_asym_plan(std::size_t dim, unsigned bits, float inv_doc_norm, FeatureSet features);

// Builds what the plan's path needs for query `qn`: the LUT (entry
// i * 2^bits + m = (float(m) - c) * qn[i]) or the FMA offset.
void prepare_asym_query(const AsymPlan& plan, const float* qn, AsymQuery& q);

// Scores rows [0, count) (packed, plan.dim * bits / 8 bytes each) for nq
// prepared queries: out[qi * out_stride + j] is the value the scan pushes for
// row j (before the collector adds q.offset). Each query's arithmetic is the
// same as a one-query scan, whatever nq is. `scratch` is the calling task's.
void asym_scores(const AsymPlan& plan, const std::uint8_t* rows, std::size_t count, const AsymQuery* queries,
                 std::size_t nq, float* out, std::size_t out_stride, Scratch& scratch);

// The one-query scan: pushes (score_j, j) for j ascending into `collector`
// (whose score_offset the caller has set to q.offset).
void asym_scan(const AsymPlan& plan, const std::uint8_t* rows, std::size_t count, const AsymQuery& q,
               TopK& collector, Scratch& scratch);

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
