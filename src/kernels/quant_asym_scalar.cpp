// Asymmetric scans: tier choice, plan and query preparation, the dispatch of
// asym_scores, and the scalar lookup-table scan, the reference every other
// path is checked against.
#include "kernels/quant_asym.hpp"

#include <algorithm>
#include <cstring>

#include "base/limits.hpp"
#include "kernels/quant_asym_impl.hpp"
#include "kernels/simd.hpp"
#include "packing.hpp"

namespace tarnel {

using namespace quant_impl;

namespace {

bool tier_fits(AsymTier tier, std::uint64_t dim, unsigned bits) {
    switch (tier) {
        case AsymTier::kAvx512:
            if (bits == 2 || bits == 4) return dim % 64 == 0;
            return bits == 1 || (bits == 8 && dim % 16 == 0);
        case AsymTier::kAvx2: return (bits == 2 && dim % 16 == 0) || (bits == 4 && dim % 8 == 0);
        case AsymTier::kScalar: break;
    }
    return true;
}

bool fma_path(const AsymPlan& plan) {
    return (plan.bits == 2 || plan.bits == 4) && plan.tier != AsymTier::kScalar;
}

// The avx512 tier at width 4 reads a 16-coordinate block as one little-endian
// qword broadcast to all lanes: even lanes see its low word (coordinates
// 0..7), odd lanes its high word (8..15). So lane 2p carries coordinate p and
// lane 2p + 1 coordinate 8 + p (the paired order); the query is stored in
// that order, and the lanes go back to coordinate order before the reduction.
bool permuted_lanes(const AsymPlan& plan) { return plan.tier == AsymTier::kAvx512 && plan.bits == 4; }

// `n` floats of scratch slot `slot` starting `line` cache lines (0 or 1) past
// a 128-byte boundary.
float* on_line_pair(Scratch& scratch, std::size_t slot, std::size_t n, unsigned line) {
    const auto at = reinterpret_cast<std::uintptr_t>(scratch.get<float>(slot, n + 32));
    return reinterpret_cast<float*>((at + 127) / 128 * 128 + 64 * line);
}

// The multiply-add paths: the queries (in lane order) copied to where the
// kernels want them, then the rows a tile at a time.
//
// A tile of decoded rows and a group of queries are streamed side by side.
// When both start in the same half of a 128-byte pair of cache lines the
// avx512 kernels run about 10% slower (measured at dims 768 and 1024, 64
// queries), so decoded rows start on a pair and query copies one line in.
void fma_scores(const AsymPlan& plan, const std::uint8_t* rows, std::size_t count, const AsymQuery* queries,
                std::size_t nq, float* out, std::size_t out_stride, Scratch& scratch) {
    const std::size_t dim = plan.dim;
    const bool w2 = plan.bits == 2;
    const bool avx512 = plan.tier == AsymTier::kAvx512;
    if (avx512) {
        TARNEL_ASSERT(dim % 64 == 0, w2 ? "b=2 AVX-512 path needs dim % 64 == 0 for 4-way unroll"
                                        : "b=4 AVX-512 path needs dim % 64 == 0 for 4-way unroll");
    } else if (w2) {
        TARNEL_ASSERT(dim % 16 == 0, "b=2 AVX2 path needs dim % 16 == 0");
    } else {
        TARNEL_ASSERT(dim % 8 == 0, "b=4 AVX2 path needs dim % 8 == 0");
    }
    const bool paired = permuted_lanes(plan);
    for (std::size_t i = 0; i < nq; ++i) {
        if (paired) TARNEL_ASSERT_EQ(queries[i].qk.size(), dim);
    }
    if (count == 0 || nq == 0) return;

    // The kernels load the query with aligned full-vector loads: queries not
    // one line into a 128-byte pair are copied once per call.
    const float** qk = scratch.get<const float*>(kSlotQueryPtrs, nq);
    float* copies = on_line_pair(scratch, kSlotQueryCopies, nq * dim, 1);
    for (std::size_t i = 0; i < nq; ++i) {
        const float* src = paired ? queries[i].qk.data() : queries[i].qn;
        if (reinterpret_cast<std::uintptr_t>(src) % 128 != 64) {
            std::memcpy(copies + i * dim, src, dim * sizeof(float));
            src = copies + i * dim;
        }
        qk[i] = src;
    }

    // About 36 KiB of decoded rows per tile, a multiple of 24 rows when
    // there is room (every block height of the kernels divides 24).
    std::size_t tile = std::max<std::size_t>(1, 9216 / std::max<std::size_t>(dim, 1));
    if (tile >= 24) tile = tile / 24 * 24;
    const bool direct = avx512 && nq <= kFmaDirectQueries;
    float* decoded = direct ? nullptr : on_line_pair(scratch, kSlotRows, tile * dim, 0);
    const std::size_t bpv = dim * plan.bits / 8;
    const float inv = plan.inv_doc_norm;
    for (std::size_t r0 = 0; r0 < count; r0 += tile) {
        const std::size_t tr = std::min(tile, count - r0);
        const std::uint8_t* src = rows + r0 * bpv;
        // The direct scan prefetches as it goes; the decoded path asks for the next tile here.
        if (!direct && r0 + tr < count) simd::prefetch_range(src + tr * bpv, std::min(tile, count - r0 - tr) * bpv);
        if (avx512) {
            fma_tile_avx512(plan.bits, src, tr, dim, qk, nq, inv, decoded, out + r0, out_stride, rows + count * bpv);
        } else {
            fma_tile_avx2(plan.bits, src, tr, dim, qk, nq, inv, decoded, out + r0, out_stride);
        }
    }
}

}  // namespace

// Four rows run side by side so that their dependency chains overlap; each
// row's sum is the plain coordinate-order sum.
void quant_impl::lut_scores(const std::uint8_t* rows, std::size_t count, std::size_t dim, unsigned bits,
                            const float* const* luts, std::size_t nq, float scale, float* out, std::size_t out_stride,
                            Scratch& scratch) {
    const std::size_t bpv = dim * bits / 8;
    const std::size_t tile = std::max<std::size_t>(4, 16384 / std::max<std::size_t>(dim, 1)) / 4 * 4;
    for (std::size_t r0 = 0; r0 < count; r0 += tile) {
        const std::size_t tr = std::min(tile, count - r0);
        const std::uint8_t* codes = rows + r0 * bpv;
        if (r0 + tr < count) simd::prefetch_range(codes + tr * bpv, std::min(tile, count - r0 - tr) * bpv);
        if (bits != 8) {
            std::uint8_t* buf = scratch.get<std::uint8_t>(kSlotRows, tile * dim);
            for (std::size_t r = 0; r < tr; ++r) unpack_row(rows + (r0 + r) * bpv, dim, bits, buf + r * dim);
            codes = buf;
        }
        for (std::size_t qi = 0; qi < nq; ++qi) {
            const float* lut = luts[qi];
            float* o = out + qi * out_stride + r0;
            std::size_t r = 0;
            for (; r + 4 <= tr; r += 4) {
                const std::uint8_t* c0 = codes + r * dim;
                const std::uint8_t* c1 = c0 + dim;
                const std::uint8_t* c2 = c1 + dim;
                const std::uint8_t* c3 = c2 + dim;
                float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
                for (std::size_t i = 0; i < dim; ++i) {
                    const float* li = lut + (i << bits);
                    s0 += li[c0[i]];
                    s1 += li[c1[i]];
                    s2 += li[c2[i]];
                    s3 += li[c3[i]];
                }
                o[r] = s0 * scale;
                o[r + 1] = s1 * scale;
                o[r + 2] = s2 * scale;
                o[r + 3] = s3 * scale;
            }
            for (; r < tr; ++r) {
                const std::uint8_t* c = codes + r * dim;
                float s = 0.0f;
                for (std::size_t i = 0; i < dim; ++i) s += lut[(i << bits) + c[i]];
                o[r] = s * scale;
            }
        }
    }
}

AsymTier select_asym_tier(std::uint64_t dim, unsigned bits, FeatureSet features) {
    return kAsymTiers.select(features, [&](AsymTier t) { return tier_fits(t, dim, bits); });
}

AsymTier select_asym_kernel(std::uint64_t dim, std::uint8_t bits, FeatureSet features) {
    return bits == 2 || bits == 4 ? select_asym_tier(dim, bits, features) : AsymTier::kScalar;
}

bool select_width8_gather(std::uint64_t dim, FeatureSet features) {
    return select_asym_tier(dim, 8, features) == AsymTier::kAvx512;
}

const char* asym_kernel_name(AsymTier tier) { return kAsymTiers.name(tier); }


AsymPlan make_asym_plan(std::size_t dim, unsigned bits, float inv_doc_norm, FeatureSet features) {
    AsymPlan plan;
    plan.dim = dim;
    plan.bits = bits;
    plan.inv_doc_norm = inv_doc_norm;
    plan.tier = select_asym_tier(dim, bits, features);
    return plan;
}

void prepare_asym_query(const AsymPlan& plan, const float* qn, AsymQuery& q) {
    const std::size_t dim = plan.dim;
    q.qn = qn;
    q.qk.clear();
    if (plan.bits > 8) {  // no path runs; asym_scores reports the width
        q.offset = 0.0f;
        q.lut.clear();
        return;
    }
    const float c = code_centre(plan.bits);
    if (fma_path(plan)) {
        float f = -0.0f;
        for (std::size_t i = 0; i < dim; ++i) f += qn[i];
        q.offset = (f * -c) * plan.inv_doc_norm;
        q.lut.clear();
        if (permuted_lanes(plan)) {
            q.qk.resize(dim);
            for (std::size_t b = 0; b + 16 <= dim; b += 16) {
                for (std::size_t p = 0; p < 8; ++p) {
                    q.qk[b + 2 * p] = qn[b + p];
                    q.qk[b + 2 * p + 1] = qn[b + 8 + p];
                }
            }
        }
        return;
    }
    q.offset = 0.0f;
    const std::size_t levels = std::size_t{1} << plan.bits;
    q.lut.resize(dim * levels);
    for (std::size_t i = 0; i < dim; ++i) {
        for (std::size_t m = 0; m < levels; ++m) q.lut[i * levels + m] = (static_cast<float>(m) - c) * qn[i];
    }
}

void asym_scores(const AsymPlan& plan, const std::uint8_t* rows, std::size_t count, const AsymQuery* queries,
                 std::size_t nq, float* out, std::size_t out_stride, Scratch& scratch) {
    kAsymTiers.require(plan.tier);
    const std::size_t dim = plan.dim;
    const bool avx512 = plan.tier == AsymTier::kAvx512;
    if (plan.bits == 8) {
        const float** luts = scratch.get<const float*>(kSlotQueryPtrs, nq);
        for (std::size_t i = 0; i < nq; ++i) {
            TARNEL_ASSERT(queries[i].lut.size() == dim * 256, "b=8 LUT must be dim * 256 entries");
            luts[i] = queries[i].lut.data();
        }
        if (avx512) {
            TARNEL_ASSERT(dim % 16 == 0, "b=8 AVX-512 gather path needs dim % 16 == 0");
            if (count != 0) gather8_scores_avx512(rows, count, dim, luts, nq, plan.inv_doc_norm, out, out_stride);
        } else {
            lut_scores(rows, count, dim, 8, luts, nq, plan.inv_doc_norm, out, out_stride, scratch);
        }
        return;
    }
    if (fma_path(plan)) {
        fma_scores(plan, rows, count, queries, nq, out, out_stride, scratch);
        return;
    }
    // The scalar lookup-table path.
    if (!is_code_width(plan.bits)) fail_assert(kUnreachableWidth);  // width 8 returned above
    const float** luts = scratch.get<const float*>(kSlotQueryPtrs, nq);
    for (std::size_t i = 0; i < nq; ++i) {
        TARNEL_ASSERT_EQ(queries[i].lut.size(), dim << plan.bits);
        luts[i] = queries[i].lut.data();
    }
    if (count == 0) return;
    if (plan.bits == 1 && avx512) {
        lut1_scores_avx512(rows, count, dim, luts, nq, plan.inv_doc_norm, out, out_stride);
    } else {
        lut_scores(rows, count, dim, plan.bits, luts, nq, plan.inv_doc_norm, out, out_stride, scratch);
    }
}

void asym_scan(const AsymPlan& plan, const std::uint8_t* rows, std::size_t count, const AsymQuery& q,
               TopK& collector, Scratch& scratch) {
    constexpr std::size_t kChunk = 512;
    float scores[kChunk];
    const std::size_t bpv = plan.dim * plan.bits / 8;
    for (std::size_t r0 = 0; r0 < count; r0 += kChunk) {
        const std::size_t n = std::min(kChunk, count - r0);
        asym_scores(plan, rows + r0 * bpv, n, &q, 1, scores, n, scratch);
        for (std::size_t j = 0; j < n; ++j) collector.push(scores[j], r0 + j);
    }
}

}  // namespace tarnel
