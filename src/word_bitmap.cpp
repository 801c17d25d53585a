#include "word_bitmap.hpp"

namespace tarnel {

void pack_sign_bits(const float* x, std::size_t dim, std::uint64_t* words) noexcept {
    for (std::size_t w = 0; w < dim / 64; ++w) {
        const float* v = x + 64 * w;
        std::uint64_t word = 0;
        for (std::size_t b = 0; b < 64; ++b) word |= static_cast<std::uint64_t>(v[b] > 0.0f) << b;
        words[w] = word;
    }
}

}  // namespace tarnel
