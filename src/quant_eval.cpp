// The evaluation search. The corpus is ranked and bucketed once per call into
// one code per byte, interleaved in blocks of kEvalLanes rows so the scan
// kernels (kernels/quant_eval.hpp) run their lanes across rows; each query
// is ranked and centred inside its group's preparation; ranked_scan spreads
// the scoring over the pool and keeps each query's best k.
#include "quant_eval.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/checks.hpp"
#include "base/limits.hpp"
#include "base/parallel.hpp"
#include "base/scratch.hpp"
#include "kernels/quant_eval.hpp"
#include "packing.hpp"
#include "scan.hpp"
#include "transform.hpp"

namespace tarnel {

namespace {

// Queries one pass over the corpus serves.
constexpr std::size_t kEvalScanGroup = 64;
// Corpus codes per tile: the tile stays in L2 while every query of the group
// streams over it.
constexpr std::size_t kTileBytes = 256 * 1024;
constexpr std::size_t kMaxTileRows = 4096;
// The task scratch slot of the score buffer.
constexpr std::size_t kScoreSlot = Scratch::kCallerSlot;

// Rows per tile, a whole number of blocks.
std::size_t tile_rows(std::size_t dim) {
    const std::size_t rows = std::clamp<std::size_t>(kTileBytes / dim, kEvalLanes, kMaxTileRows);
    return rows / kEvalLanes * kEvalLanes;
}

struct EvalScorer {
    EvalTier tier;
    const EvalArgs& args;
    const float* queries;         // nq * dim floats
    const std::uint8_t* blocks;   // the interleaved corpus codes
    float t;

    struct Group {
        std::vector<float> qc;  // count * dim centred query codes
        std::size_t count = 0;
    };

    // Each query: rank, bucket, centre, in parallel over the group's queries.
    void prepare(Group& g, std::size_t qa, std::size_t qb) const {
        const std::size_t dim = args.dim;
        g.count = qb - qa;
        g.qc.resize(g.count * dim);
        parallel_for(0, g.count, 1, [&](std::size_t lo, std::size_t hi) {
            std::vector<std::uint16_t> ranks(dim);
            std::vector<std::uint8_t> codes(dim);
            for (std::size_t i = lo; i < hi; ++i) {
                rank_row(queries + (qa + i) * dim, dim, ranks.data());
                bucket_row(ranks.data(), dim, static_cast<std::uint8_t>(args.bits), codes.data());
                float* qc = g.qc.data() + i * dim;
                for (std::size_t c = 0; c < dim; ++c) qc[c] = static_cast<float>(codes[c]) - t;
            }
        });
    }

    float offset(const Group&, std::size_t) const { return 0.0f; }

    // Whole blocks are scored; the rows of [lo, hi) are handed over.
    template <class Sink>
    void scan(const Group& g, std::size_t lo, std::size_t hi, Scratch& scratch, Sink&& sink) const {
        const std::size_t dim = args.dim;
        const std::size_t tr = tile_rows(dim);
        float* buf = scratch.get<float>(kScoreSlot, g.count * tr);
        for (std::size_t t0 = lo / kEvalLanes * kEvalLanes; t0 < hi; t0 += tr) {
            const std::size_t t1 = std::min(t0 + tr, hi);
            const std::size_t nblocks = (t1 - t0 + kEvalLanes - 1) / kEvalLanes;
            eval_scores(tier, args, blocks + t0 * dim, nblocks, g.qc.data(), dim, g.count, buf, tr);
            const std::size_t first = std::max(t0, lo);
            for (std::size_t q = 0; q < g.count; ++q) sink(q, first, buf + q * tr + (first - t0), t1 - first);
        }
    }
};

}  // namespace

float eval_inv_norm_sq(std::uint64_t dim, std::uint8_t bits) {
    const float norm = bucket_norm_exact(dim, bits);
    return 1.0f / (norm * norm);
}

SearchResult rankquant_eval_search(const float* corpus, std::size_t corpus_len, const float* queries,
                                   std::size_t queries_len, std::uint64_t dim, std::uint8_t bits, std::uint64_t k,
                                   FeatureSet features) {
    TARNEL_ASSERT(bits >= 1 && bits <= 8, "bits must be in 1..=8");
    TARNEL_ASSERT(dim >= 2, "dim must be >= 2");
    TARNEL_ASSERT(dim <= MAX_DIM, "dim must fit in u16");
    TARNEL_ASSERT(corpus_len % dim == 0, "corpus length must be a multiple of dim");
    const std::size_t n = corpus_len / dim;
    TARNEL_ASSERT(queries_len % dim == 0, "queries length must be a multiple of dim");
    const std::size_t nq = queries_len / dim;
    assert_all_finite(corpus, corpus_len);
    assert_all_finite(queries, queries_len);

    SearchResult res;
    res.nq = nq;
    res.k = std::min<std::uint64_t>(k, n);
    const std::uint64_t total = result_len(res.nq, res.k);
    if (total == 0) return res;
    const std::size_t k_eff = static_cast<std::size_t>(res.k);
    const std::size_t d = static_cast<std::size_t>(dim);

    const float t = code_centre(bits);
    std::vector<float> centre(std::size_t{1} << bits);
    for (std::size_t m = 0; m < centre.size(); ++m) centre[m] = static_cast<float>(m) - t;
    EvalArgs args;
    args.dim = d;
    args.centre = centre.data();
    args.bits = bits;
    args.inv_norm_sq = eval_inv_norm_sq(dim, bits);

    // Corpus codes, block by block in parallel; the padding rows of the last
    // block stay code 0 and their scores are never handed over.
    const std::size_t nblocks = (n + kEvalLanes - 1) / kEvalLanes;
    std::vector<std::uint8_t> blocks(nblocks * kEvalLanes * d);
    parallel_for(0, nblocks, 1, [&](std::size_t lo, std::size_t hi) {
        std::vector<std::uint16_t> ranks(d);
        std::vector<std::uint8_t> codes(d);
        for (std::size_t b = lo; b < hi; ++b) {
            std::uint8_t* block = blocks.data() + b * kEvalLanes * d;
            for (std::size_t l = 0; l < kEvalLanes && b * kEvalLanes + l < n; ++l) {
                rank_row(corpus + (b * kEvalLanes + l) * d, d, ranks.data());
                bucket_row(ranks.data(), d, bits, codes.data());
                for (std::size_t i = 0; i < d; ++i) block[i * kEvalLanes + l] = codes[i];
            }
        }
    });

    res.scores.assign(static_cast<std::size_t>(total), 0.0f);
    res.ids.assign(static_cast<std::size_t>(total), -1);
    const EvalScorer scorer{select_eval_tier(features), args, queries, blocks.data(), t};
    ranked_scan(scorer, nq, n, k_eff, kEvalScanGroup, res.scores.data(), res.ids.data());
    return res;
}

}  // namespace tarnel
