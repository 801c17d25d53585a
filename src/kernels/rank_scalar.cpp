// The scalar tier of the rank-scan kernels, the reference: the score
// definitions read straight from the stored rows. And the tier dispatch.
#include "kernels/rank.hpp"

namespace tarnel::rank_detail {

namespace {


// Scores stored rows of 16-bit codes against queries one pair at a time, in a symmetric form
// (codes against codes, summed in integers) and an asymmetric one (float weights against codes).
// Both write query-major output, where query q0 + m and row r land in out[m * ld + r], so ld must
// be at least nrows to keep queries apart. The two ops functions check the requested tier, then
// hand back either a SIMD kernel set or these loops.
void sym_score_scalar(const SymJob& job, const void*, const std::uint16_t* rows, std::size_t nrows, const void*,
                      std::size_t q0, std::size_t nqb, float* out, std::size_t ld) {
    const std::size_t d = job.dim;
    const std::int64_t c = job.c;
    for (std::size_t m = 0; m < nqb; ++m) {
        const std::uint16_t* a = job.a.data() + (q0 + m) * d;
        for (std::size_t r = 0; r < nrows; ++r) {
            const std::uint16_t* b = rows + r * d;
            std::int64_t s = 0;
            // Doubling keeps codes centred on c / 2 integral when c is odd, and 64 bits hold
            // products that pass the 32-bit range.
            for (std::size_t i = 0; i < d; ++i) s += (2 * std::int64_t{a[i]} - c) * (2 * std::int64_t{b[i]} - c);
            // The 0.25 undoes both doublings: with c = 15, codes 15 and 0 give 15 * -15 = -225,
            // then -56.25, which is 7.5 * -7.5.
            out[m * ld + r] = static_cast<float>(s) * 0.25f * job.inv_rho_sq;
        }
    }
}

void asym_score_scalar(const AsymJob& job, const void*, const std::uint16_t* rows, std::size_t nrows, const void*,
                       std::size_t q0, std::size_t nqb, float* out, std::size_t ld) {
    const std::size_t d = job.dim;
    for (std::size_t m = 0; m < nqb; ++m) {
        const float* u = job.u.data() + (q0 + m) * d;
        const float mean_f = job.mean_f[q0 + m];
        for (std::size_t r = 0; r < nrows; ++r) {
            const std::uint16_t* b = rows + r * d;
            float acc = 0.0f;
            for (std::size_t i = 0; i < d; ++i) acc += static_cast<float>(b[i]) * u[i];
            // Centring is one subtraction per query, so the inner loop works on raw codes.
            out[m * ld + r] = (acc - mean_f) * job.inv_rho;
        }
    }
}

}  // namespace

TileOps<SymJob> sym_ops(RankTier tier, const SymJob& job) {
    kRankTierTable.require(tier);
    switch (tier) {
        case RankTier::kAvx512Vnni: return sym_ops_avx512(job, true);
        case RankTier::kAvx512: return sym_ops_avx512(job, false);
        case RankTier::kAvx2: return sym_ops_avx2(job);
        case RankTier::kScalar: break;
    }
    return {1, 0, 0, nullptr, sym_score_scalar};
}

TileOps<AsymJob> asym_ops(RankTier tier, const AsymJob& job) {
    kRankTierTable.require(tier);
    switch (tier) {
        // The asymmetric kernel takes no VNNI flag, so both AVX-512 tiers share it.
        case RankTier::kAvx512Vnni:
        case RankTier::kAvx512: return asym_ops_avx512(job);
        case RankTier::kAvx2: return asym_ops_avx2(job);
        case RankTier::kScalar: break;
    }
    return {1, 0, 0, nullptr, asym_score_scalar};
}

}  // namespace tarnel::rank_detail
