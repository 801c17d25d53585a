// Float inner products: tier choice, dispatch, and the scalar tier (the
// reference: one coordinate-order float sum per pair).
#include "kernels/float_dot.hpp"
#include "kernels/float_dot_impl.hpp"

namespace tarnel {

namespace {

// Rows lie dim floats apart in a and b, and out_stride floats apart in out. Only the first nb
// entries of each output row are written: with nb = 3 and out_stride = 5, row 1 fills out[5..7]
// and out[3] and out[4] keep their contents. A dim of 0 yields 0 for each pair.
void dots_scalar(const float* a, std::size_t na, const float* b, std::size_t nb, std::size_t dim, float* out,
                 std::size_t out_stride) {
    for (std::size_t i = 0; i < na; ++i) {
        const float* x = a + i * dim;
        for (std::size_t j = 0; j < nb; ++j) {
            const float* y = b + j * dim;
            float s = 0.0f;
            for (std::size_t c = 0; c < dim; ++c) s += x[c] * y[c];
            out[i * out_stride + j] = s;
        }
    }
}

}  // namespace

FloatDotTier select_float_dot_tier(FeatureSet features) { return kFloatDotTiers.select(features); }

const char* float_dot_tier_name(FloatDotTier tier) { return kFloatDotTiers.name(tier); }

void float_dots(FloatDotTier tier, const float* a, std::size_t na, const float* b, std::size_t nb, std::size_t dim,
                float* out, std::size_t out_stride) {
    // The tier is checked ahead of the empty-block return, so a forced tier goes through the check
    // even when there is nothing to compute.
    kFloatDotTiers.require(tier);
    if (na == 0 || nb == 0) return;
    switch (tier) {
        case FloatDotTier::kScalar: dots_scalar(a, na, b, nb, dim, out, out_stride); return;
        case FloatDotTier::kAvx2: float_dot_impl::dots_avx2(a, na, b, nb, dim, out, out_stride); return;
        case FloatDotTier::kAvx512: float_dot_impl::dots_avx512(a, na, b, nb, dim, out, out_stride); return;
    }
}

void float_dots(const float* a, std::size_t na, const float* b, std::size_t nb, std::size_t dim, float* out,
                std::size_t out_stride) {
    // The tier is selected anew on each call and still passes through the check in the overload
    // above.
    float_dots(select_float_dot_tier(cpu_features()), a, na, b, nb, dim, out, out_stride);
}

}  // namespace tarnel
