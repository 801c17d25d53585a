// Sign packing: tier choice, the guard and the scalar reference.
#include "kernels/sign_pack.hpp"

namespace tarnel {

namespace {

void pack_scalar(const float* x, std::size_t words, std::uint64_t* out) {
    for (std::size_t w = 0; w < words; ++w) {
        const float* v = x + 64 * w;
        std::uint64_t word = 0;
        for (std::size_t b = 0; b < 64; ++b) word |= static_cast<std::uint64_t>(v[b] > 0.0f) << b;
        out[w] = word;
    }
}

}  // namespace

SignPackTier select_sign_pack_tier(FeatureSet features) {
    return kSignPackTiers.select(features);
}

void pack_sign_rows(SignPackTier tier, const float* x, std::size_t rows, std::size_t dim, std::uint64_t* words) {
    kSignPackTiers.require(tier);
    // Rows are back to back and every word is whole, so the rows pack as one
    // run of rows * dim / 64 words.
    const std::size_t total = rows * (dim / 64);
    switch (tier) {
        case SignPackTier::kAvx512: return sign_pack_impl::pack_avx512(x, total, words);
        case SignPackTier::kAvx2: return sign_pack_impl::pack_avx2(x, total, words);
        case SignPackTier::kScalar: return pack_scalar(x, total, words);
    }
}

}  // namespace tarnel
