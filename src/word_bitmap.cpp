#include "word_bitmap.hpp"

#include <algorithm>
#include <cstring>

#include "kernels/sign_pack.hpp"

namespace tarnel {

namespace {

// A key that orders finite floats as numbers, -0.0 equal to +0.0.
inline std::uint32_t order_key(float v) {
    v += 0.0f;  // -0.0 + 0.0 is +0.0
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

}  // namespace

void pack_top_bits(const float* x, std::size_t dim, std::size_t n_top, TopTies ties, std::uint64_t* words,
                   std::uint64_t* keys) {
    // (value, tie rank) keys, one per coordinate, the tie rank larger for the
    // coordinate that wins a tie: the n_top largest keys are the selection,
    // found in linear time without sorting.
    for (std::size_t j = 0; j < dim; ++j) {
        const std::uint64_t tie = ties == TopTies::kHigherIndex ? j : dim - 1 - j;
        keys[j] = (static_cast<std::uint64_t>(order_key(x[j])) << 32) | tie;
    }
    std::nth_element(keys, keys + (dim - n_top), keys + dim);
    std::fill(words, words + dim / 64, std::uint64_t{0});
    for (std::size_t i = dim - n_top; i < dim; ++i) {
        const std::uint32_t tie = static_cast<std::uint32_t>(keys[i]);
        const std::size_t j = ties == TopTies::kHigherIndex ? tie : dim - 1 - tie;
        words[j / 64] |= std::uint64_t{1} << (j % 64);
    }
}

void pack_sign_bits(const float* x, std::size_t rows, std::size_t dim, std::uint64_t* words) {
    static const SignPackTier tier = select_sign_pack_tier(cpu_features());
    pack_sign_rows(tier, x, rows, dim, words);
}

}  // namespace tarnel
