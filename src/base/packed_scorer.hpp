// The Scorer (scan.hpp) of the packed-code indexes, RankQuant and
// NormalRankQuant: a group's queries are prepared once, in parallel, then
// scored a block of queries against a tile of rows at a time by the family's
// kernel into a score buffer in the task's scratch, which the sink reads.
//
// `Family` holds one search's kernel plan and supplies:
//
//     using Query = ...;                        // one prepared query
//     static constexpr std::size_t kScoreBytes; // bound of the score buffer
//     static constexpr bool kKeepsFloats;       // prepare() needs `keep`
//     // Prepares dim floats q into out; `keep` (dim floats, when kKeepsFloats)
//     // lives as long as `out` may point into it; `offset` is added to each of
//     // the query's scores before it is ranked.
//     void prepare(const float* q, Query& out, float* keep, float& offset) const;
//     // Scores nq prepared queries against `count` rows into out (query i's
//     // scores at out + i * stride).
//     void score(const Query* qs, std::size_t nq, const std::uint8_t* rows, std::size_t count, float* out,
//                std::size_t stride, Scratch& scratch) const;
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/parallel.hpp"
#include "base/scratch.hpp"

namespace tarnel {

// One kernel call scores a block of up to kPackedQueryBlock queries against
// a tile of rows. Kernels unpack or decode the tile once per call, so the
// more queries share a call the better; the tile is bounded by its code bytes
// and by the score buffer it fills (kept within L2).
inline constexpr std::size_t kPackedQueryBlock = 64;

// Rows per tile for blocks of `block` queries and a score buffer of at most
// score_bytes.
inline std::size_t packed_tile_rows(std::size_t row_bytes, std::size_t block, std::size_t score_bytes) {
    constexpr std::size_t kTileBytes = 256 * 1024;
    constexpr std::size_t kMinTileRows = 64;
    constexpr std::size_t kMaxTileRows = 4096;
    const std::size_t by_codes = kTileBytes / std::max<std::size_t>(row_bytes, 1);
    const std::size_t by_scores = score_bytes / (sizeof(float) * std::max<std::size_t>(block, 1));
    return std::clamp(std::min(by_codes, by_scores), kMinTileRows, kMaxTileRows);
}

template <class Family>
struct PackedScorer {
    const Family& family;
    const float* queries;  // dim floats per query
    std::size_t dim;
    const std::uint8_t* rows;
    std::size_t row_bytes;
    std::size_t max_block;  // the most queries one group holds

    struct Group {
        std::vector<typename Family::Query> queries;
        std::vector<float> offsets;  // each query's collector offset
        std::vector<float> keep;     // dim floats per query, when the family keeps them
    };

    void prepare(Group& g, std::size_t qa, std::size_t qb) const {
        const std::size_t count = qb - qa;
        g.queries.resize(count);
        g.offsets.assign(count, 0.0f);
        if constexpr (Family::kKeepsFloats) g.keep.resize(count * dim);
        parallel_for(0, count, 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                float* keep = Family::kKeepsFloats ? g.keep.data() + i * dim : nullptr;
                family.prepare(queries + (qa + i) * dim, g.queries[i], keep, g.offsets[i]);
            }
        });
    }

    float offset(const Group& g, std::size_t i) const { return g.offsets[i]; }

    template <class Sink>
    void scan(const Group& g, std::size_t lo, std::size_t hi, Scratch& scratch, Sink&& sink) const {
        const std::size_t nq = g.queries.size();
        const std::size_t block = std::min(max_block, kPackedQueryBlock);
        const std::size_t tr = packed_tile_rows(row_bytes, block, Family::kScoreBytes);
        float* buf = scratch.get<float>(Scratch::kCallerSlot, block * tr);
        for (std::size_t t = lo; t < hi; t += tr) {
            const std::size_t count = std::min(tr, hi - t);
            const std::uint8_t* tile = rows + t * row_bytes;
            for (std::size_t q0 = 0; q0 < nq; q0 += kPackedQueryBlock) {
                const std::size_t nb = std::min(kPackedQueryBlock, nq - q0);
                family.score(g.queries.data() + q0, nb, tile, count, buf, tr, scratch);
                for (std::size_t m = 0; m < nb; ++m) sink(q0 + m, t, buf + m * tr, count);
            }
        }
    }
};

template <class Family>
PackedScorer<Family> packed_scorer(const Family& family, const float* queries, std::size_t dim,
                                   const std::uint8_t* rows, std::size_t row_bytes, std::size_t max_block) {
    return PackedScorer<Family>{family, queries, dim, rows, row_bytes, max_block};
}

}  // namespace tarnel
