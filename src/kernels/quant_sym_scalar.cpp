// Symmetric scans: tier choice, query preparation, dispatch, the scalar
// integer sums and the LUT reference.
//
// With L = 2^bits, a_i = 2 qb_i - (L - 1) and m_i the stored code,
// 4 S = sum a_i (2 m_i - (L - 1)) = 2 sum a_i m_i - (L - 1) sum a_i, an exact
// integer below 2^24 in magnitude; S = float(4 S) * 0.25 is then the exact
// value of the coordinate-order float sum of the LUT. Width 1: 4 S is
// dim - 2 * popcount(row XOR query bits).
//
// The vector tiers unpack a row's codes to bytes in a fixed order per chunk
// of C coordinates (C = 32 for avx2, 64 for avx512vnni): unpacked byte
// k * (C / per_byte) + p holds coordinate per_byte * p + k of the chunk. The
// query's a_i are stored in that order.
#include "kernels/quant_sym.hpp"

#include <algorithm>
#include <cstring>

#include "base/limits.hpp"
#include "kernels/bits.hpp"
#include "kernels/quant_sym_impl.hpp"
#include "packing.hpp"

namespace tarnel {

using namespace quant_impl;

namespace {

bool tier_fits(SymTier tier, unsigned bits) {
    switch (tier) {
        case SymTier::kAvx2: return bits == 1 || bits == 2 || bits == 4;
        case SymTier::kAvx512Vnni: return bits == 2 || bits == 4;
        case SymTier::kAvx512Popcnt: return bits == 1;
        case SymTier::kScalar: break;
    }
    return true;
}

// Coordinates per unpacked chunk of the tier's code layout (widths 2 and 4).
std::size_t sym_chunk(SymTier tier) {
    switch (tier) {
        case SymTier::kAvx2: return 32;
        case SymTier::kAvx512Vnni: return 64;
        default: return 1;
    }
}

// The coordinate held by unpacked position u (chunk 1: natural order).
std::size_t sym_coord(std::size_t u, unsigned bits, std::size_t chunk) {
    if (chunk == 1) return u;
    const std::size_t per_byte = 8 / bits;
    const std::size_t per_group = chunk / per_byte;
    const std::size_t v = u % chunk;
    return u - v + per_byte * (v % per_group) + v / per_group;
}

// Widths 2 and 4, scalar tier: natural order.
void sym_dots_scalar(const SymArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
    const std::size_t dim = a.dim;
    const std::size_t bpv = dim * a.bits / 8;
    std::uint8_t* codes = scratch.get<std::uint8_t>(kSlotRows, dim);
    for (std::size_t j = 0; j < count; ++j) {
        unpack_row(rows + j * bpv, dim, a.bits, codes);
        for (std::size_t qi = 0; qi < a.nq; ++qi) {
            const std::int8_t* ka = reinterpret_cast<const std::int8_t*>(a.queries[qi].kq.data());
            std::int32_t dot = 0;
            for (std::size_t i = 0; i < dim; ++i) dot += static_cast<std::int32_t>(ka[i]) * codes[i];
            a.out[qi * a.out_stride + j] = sym_value(2 * dot - a.l1 * a.queries[qi].ksum, a.inv);
        }
    }
}

// Width 1: the bit-count kernels count the XOR of the packed bits and the
// counts become scores. Rows go a chunk at a time and queries eight at a
// time (one register of the AVX-512 bit counts), so the chunk stays in L1
// while the groups stream it and each group's counts are converted while
// still in L1.
void sym_bits(const SymArgs& a, SymTier tier, const std::uint8_t* rows, std::size_t count, Scratch& scratch) {
    constexpr std::size_t kChunk = 512;
    constexpr std::size_t kGroup = 8;
    const BitsTier bits_tier = tier == SymTier::kAvx512Popcnt ? BitsTier::kAvx512
                               : tier == SymTier::kAvx2       ? BitsTier::kAvx2
                                                              : BitsTier::kScalar;
    const std::size_t bpv = a.dim / 8;
    const std::uint8_t* qbits = a.queries[0].kq.data();
    if (a.nq > 1) {
        auto* packed = scratch.get<std::uint8_t>(kSlotQueryCopies, a.nq * bpv);
        for (std::size_t qi = 0; qi < a.nq; ++qi) std::memcpy(packed + qi * bpv, a.queries[qi].kq.data(), bpv);
        qbits = packed;
    }
    const std::size_t chunk = std::min(kChunk, count);
    auto* counts = scratch.get<std::uint32_t>(kSlotCounts, kGroup * chunk);
    const auto dim = static_cast<std::int32_t>(a.dim);
    for (std::size_t r0 = 0; r0 < count; r0 += chunk) {
        const std::size_t n = std::min(chunk, count - r0);
        const BitRows block{rows + r0 * bpv, n, bpv};
        for (std::size_t q0 = 0; q0 < a.nq; q0 += kGroup) {
            const std::size_t nb = std::min(kGroup, a.nq - q0);
            popcount_batch(BitOp::kXor, bits_tier, qbits + q0 * bpv, nb, block, counts, n, scratch);
            for (std::size_t qi = 0; qi < nb; ++qi) {
                const std::uint32_t* c = counts + qi * n;
                float* o = a.out + (q0 + qi) * a.out_stride + r0;
                switch (bits_tier) {
                    case BitsTier::kAvx512: counts_to_scores_avx512(c, n, dim, a.inv, o); break;
                    case BitsTier::kAvx2: counts_to_scores_avx2(c, n, dim, a.inv, o); break;
                    case BitsTier::kScalar: counts_to_scores(c, n, dim, a.inv, o); break;
                }
            }
        }
    }
}

}  // namespace

SymTier select_sym_tier(unsigned bits, FeatureSet features) {
    return kSymTiers.select(features, [&](SymTier t) { return tier_fits(t, bits); });
}

const char* sym_kernel_name(const SymPlan& plan) {
    if (plan.bits == 8) return "lut";
    return kSymTiers.name(select_sym_tier(plan.bits, plan.features));
}

void prepare_sym_query(const SymPlan& plan, const std::uint8_t* qb, SymQuery& q) {
    const std::size_t dim = plan.dim;
    const unsigned bits = plan.bits;
    TARNEL_ASSERT(is_code_width(bits), "bits must be 1,2,4,8");
    const std::size_t levels = std::size_t{1} << bits;
    for (std::size_t i = 0; i < dim; ++i) {
        TARNEL_ASSERT(qb[i] < levels, cat("bucket code ", unsigned{qb[i]}, " out of range: every code must be < 1 << bits (",
                                          levels, ")"));
    }
    const float c = code_centre(bits);
    q.qb.assign(qb, qb + dim);
    q.lut.resize(dim * levels);
    for (std::size_t i = 0; i < dim; ++i) {
        const float qc = static_cast<float>(qb[i]) - c;
        for (std::size_t m = 0; m < levels; ++m) q.lut[i * levels + m] = (static_cast<float>(m) - c) * qc;
    }
    const SymTier tier = select_sym_tier(bits, plan.features);
    q.kchunk = sym_chunk(tier);
    q.ksum = 0;
    if (bits == 1) {
        q.kq.assign(round_up(dim / 8, 64), 0);
        pack_row(qb, dim - dim % 8, 1, q.kq.data());
    } else if (bits == 2 || bits == 4) {
        const auto l1 = static_cast<std::int32_t>(levels - 1);
        const std::size_t padded = round_up(dim, 64);
        q.kq.assign(padded, 0);
        for (std::size_t u = 0; u < padded; ++u) {
            const std::size_t i = sym_coord(u, bits, q.kchunk);
            if (i >= dim) continue;
            const std::int32_t ai = 2 * static_cast<std::int32_t>(qb[i]) - l1;
            q.kq[u] = static_cast<std::uint8_t>(static_cast<std::int8_t>(ai));
            q.ksum += ai;
        }
    } else {
        q.kq.clear();
    }
}

void sym_scores(const SymPlan& plan, const std::uint8_t* rows, std::size_t count, const SymQuery* queries,
                std::size_t nq, float* out, std::size_t out_stride, Scratch& scratch) {
    const SymTier tier = select_sym_tier(plan.bits, plan.features);
    kSymTiers.require(tier);
    const std::size_t levels = plan.bits <= 8 ? std::size_t{1} << plan.bits : 0;
    for (std::size_t i = 0; i < nq; ++i) {
        TARNEL_ASSERT_EQ(queries[i].qb.size(), plan.dim);
        TARNEL_ASSERT_EQ(queries[i].lut.size(), plan.dim * levels);
        if (is_code_width(plan.bits) && plan.bits != 8) TARNEL_ASSERT_EQ(queries[i].kchunk, sym_chunk(tier));
    }
    if (count == 0 || nq == 0) return;
    if (plan.bits == 8) {
        const float** luts = scratch.get<const float*>(kSlotQueryPtrs, nq);
        for (std::size_t i = 0; i < nq; ++i) luts[i] = queries[i].lut.data();
        lut_scores(rows, count, plan.dim, 8, luts, nq, plan.inv_norm_sq, out, out_stride, scratch);
        return;
    }
    TARNEL_ASSERT(is_code_width(plan.bits), kUnreachableWidth);
    const SymArgs args{plan.dim, plan.bits, static_cast<std::int32_t>(levels - 1), plan.inv_norm_sq, queries, nq,
                       out, out_stride};
    if (plan.bits == 1) {
        sym_bits(args, tier, rows, count, scratch);
        return;
    }
    switch (tier) {
        case SymTier::kAvx512Vnni: sym_dots_avx512vnni(args, rows, count, scratch); break;
        case SymTier::kAvx2: sym_dots_avx2(args, rows, count, scratch); break;
        default: sym_dots_scalar(args, rows, count, scratch); break;
    }
}

float sym_score_reference(const SymPlan& plan, const std::uint8_t* row, const SymQuery& q) {
    const unsigned bits = plan.bits;
    TARNEL_ASSERT(is_code_width(bits), kUnreachableWidth);
    TARNEL_ASSERT_EQ(q.lut.size(), plan.dim << bits);
    float s = 0.0f;
    for (std::size_t i = 0; i < plan.dim; ++i) s += q.lut[(i << bits) + code_at(row, i, bits)];
    return s * plan.inv_norm_sq;
}

}  // namespace tarnel
