#include "word_bitmap.hpp"

#include "kernels/sign_pack.hpp"

namespace tarnel {

void pack_sign_bits(const float* x, std::size_t rows, std::size_t dim, std::uint64_t* words) {
    static const SignPackTier tier = select_sign_pack_tier(cpu_features());
    pack_sign_rows(tier, x, rows, dim, words);
}

}  // namespace tarnel
