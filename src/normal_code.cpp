// Coding rows and quantising queries for the normal-score scores.
#include "normal_code.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "transform.hpp"

namespace tarnel {

void normal_encode_row(const NormalCodeBook& book, const float* v, std::uint8_t* out) {
    const std::size_t dim = static_cast<std::size_t>(book.dim);
    std::vector<std::uint16_t> ranks(dim);
    std::vector<std::uint8_t> codes(dim);
    rank_row(v, dim, ranks.data());
    // Each rank must be below book.dim, the length of code_of_rank.
    for (std::size_t i = 0; i < dim; ++i) codes[i] = book.code_of_rank[ranks[i]];
    normal_pack_row(codes.data(), dim, book.bits, out);
}

double quantise_query(const float* q, std::size_t dim, std::int8_t* q8) {
    std::vector<float> qn(dim);
    normalise_query(q, dim, qn.data());
    float m = 0.0f;
    for (std::size_t i = 0; i < dim; ++i) m = std::max(m, std::abs(qn[i]));
    // A zero query would divide 0 by 0 below; the returned scale of 0 makes its scores 0.
    if (m == 0.0f) {
        std::fill(q8, q8 + dim, std::int8_t{0});
        return 0.0;
    }
    const double md = static_cast<double>(m);
    // The largest entry maps to exactly 127 in magnitude, so the cast cannot overflow. A
    // normalised query (0.6, 0.8) gives 95.25, rounded to 95, and 127.
    for (std::size_t i = 0; i < dim; ++i)
        q8[i] = static_cast<std::int8_t>(std::round(static_cast<double>(qn[i]) * 127.0 / md));
    return md / 127.0;
}

}  // namespace tarnel
