// The kernel family of the packed-code Scorer (base/packed_scorer.hpp) over
// normal-score codes, and its two query sides: what NormalRankQuant's
// searches and the partition store's scans score through, so the two give
// the same scores bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/scratch.hpp"
#include "kernels/normal_dot.hpp"
#include "normal_code.hpp"
#include "transform.hpp"

namespace tarnel {

// The query side of an asymmetric search: q8 and the asym factor.
struct AsymSide {
    const NormalCodeBook& book;
    void operator()(const float* q, std::int8_t* v, NormalScale& scale) const {
        const double q_scale = quantise_query(q, static_cast<std::size_t>(book.dim), v);
        scale = NormalScale{q_scale / book.norm8};
    }
};

// The query side of a symmetric search: the query coded like a row, as its
// centroid vector c8[codes].
struct SymSide {
    const NormalCodeBook& book;
    void operator()(const float* q, std::int8_t* v, NormalScale& scale) const {
        const std::size_t dim = static_cast<std::size_t>(book.dim);
        std::vector<std::uint16_t> ranks(dim);
        rank_row(q, dim, ranks.data());
        for (std::size_t i = 0; i < dim; ++i) v[i] = book.c8[book.code_of_rank[ranks[i]]];
        scale = NormalScale{normal_sym_factor(book.norm8_sq)};
    }
};

// The kernel family of the packed-code Scorer (base/packed_scorer.hpp) for
// every search: `Side` turns a float query into its int8 vector and scale.
template <class Side>
struct NormalFamily {
    using Query = NormalDotQuery;
    static constexpr std::size_t kScoreBytes = 256 * 1024;
    static constexpr bool kKeepsFloats = false;
    Side side;
    const NormalDotPlan& plan;

    void prepare(const float* q, Query& out, float*, float&) const {
        std::vector<std::int8_t> v(static_cast<std::size_t>(plan.book->dim));
        NormalScale scale;
        side(q, v.data(), scale);
        prepare_normal_dot_query(plan, v.data(), scale, out);
    }
    void score(const Query* qs, std::size_t nq, const std::uint8_t* rows, std::size_t count, float* out,
               std::size_t stride, Scratch& scratch) const {
        normal_scores(plan, rows, count, qs, nq, out, stride, scratch);
    }
};

template <class Side>
NormalFamily<Side> normal_family(Side side, const NormalDotPlan& plan) {
    return NormalFamily<Side>{side, plan};
}

}  // namespace tarnel
