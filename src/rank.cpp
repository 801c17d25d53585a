// The Rank store and its two exhaustive searches.
//
// A search prepares its queries once (ranks or unit vectors, kernels/rank.hpp),
// then ranked_scan (scan.hpp) spreads the work; RankScorer scores a
// group of queries against a range of rows, a tile at a time: the tier's
// pack step repacks the tile, its score step scores blocks of queries from a
// panel against it.
#include "rank.hpp"

#include <algorithm>
#include <cstring>

#include "base/checks.hpp"
#include "base/cpu.hpp"
#include "base/scratch.hpp"
#include "scan.hpp"
#include "transform.hpp"

namespace tarnel {

namespace {

using rank_detail::AsymJob;
using rank_detail::SymJob;
using rank_detail::TileOps;

constexpr std::size_t kQueryBlock = 48;  // queries per score call (a multiple of every tier's block)
constexpr std::size_t kTileBytes = 256 * 1024;
constexpr std::size_t kMaxTileRows = 576;

// ---------------------------------------------------------------------------
// Query preparation.

// Per-call constants of both searches, all in single precision.
struct RankScalars {
    float rho;
    float inv_rho_sq;
    float inv_rho;
    std::int32_t c;
    float mean;
};

RankScalars rank_scalars(std::uint64_t d) {
    RankScalars s;
    s.rho = rank_norm(d);
    s.inv_rho_sq = 1.0f / (s.rho * s.rho);
    s.inv_rho = 1.0f / s.rho;
    s.c = static_cast<std::int32_t>(d - 1);
    s.mean = (static_cast<float>(d) - 1.0f) * 0.5f;
    return s;
}

SymJob prepare_symmetric(const float* queries, std::size_t nq, std::size_t d) {
    const RankScalars sc = rank_scalars(d);
    SymJob job;
    job.nq = nq;
    job.dim = d;
    job.pairs = (d + 1) / 2;
    job.c = sc.c;
    job.inv_rho_sq = sc.inv_rho_sq;
    job.a.resize(nq * d);
    rank_transform_batch(queries, nq * d, d, job.a.data(), job.a.size());

    // See SymJob: 2a - c against raw ranks up to d = 32768, then a - m
    // against ranks with the top bit flipped.
    const std::int64_t di = static_cast<std::int64_t>(d), c = sc.c, m = c / 2;
    const bool flipped = d > 32768;
    const std::int64_t max_q = flipped ? std::max(m, c - m) : c;
    const std::int64_t max_row = flipped ? 32768 : c;
    job.mul = flipped ? 4 : 2;
    job.row_flip = flipped ? 0x8000 : 0;
    job.narrow = !flipped && 2 * c * (di * di / 2) <= INT32_MAX;
    job.chunk_pairs = static_cast<std::size_t>(std::max<std::int64_t>(1, INT32_MAX / (2 * max_q * max_row)));
    const std::int64_t sum_x = di * c / 2 - di * m;  // sum of a - m over a permutation
    job.bias.assign(nq, flipped ? (131072 - 2 * c) * sum_x : 0);

    job.qpairs.assign(nq * job.pairs, 0);
    for (std::size_t q = 0; q < nq; ++q) {
        const std::uint16_t* a = job.a.data() + q * d;
        std::int32_t* out = job.qpairs.data() + q * job.pairs;
        for (std::size_t i = 0; i < d; ++i) {
            const std::int64_t v = flipped ? a[i] - m : 2 * std::int64_t{a[i]} - c;
            const std::uint32_t half = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
            out[i / 2] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out[i / 2]) | (half << (16 * (i % 2))));
        }
    }
    return job;
}

AsymJob prepare_asymmetric(const float* queries, std::size_t nq, std::size_t d) {
    const RankScalars sc = rank_scalars(d);
    AsymJob job;
    job.nq = nq;
    job.dim = d;
    job.inv_rho = sc.inv_rho;
    job.u.assign(nq * d, 0.0f);
    job.mean_f.resize(nq);
    for (std::size_t q = 0; q < nq; ++q) {
        const float* x = queries + q * d;
        float* u = job.u.data() + q * d;
        normalise_query(x, d, u);
        float f = -0.0f;
        for (std::size_t i = 0; i < d; ++i) f += u[i];
        job.mean_f[q] = sc.mean * f;
    }
    return job;
}

// ---------------------------------------------------------------------------
// The tiled scan.

// Query panels for [qa, qb): block b holds queries qa + b * mr + m at
// [b * K * mr + k * mr + m], zero past qb (K = pairs or coordinates).
template <class T>
void fill_panel(const T* src, std::size_t row_len, std::size_t qa, std::size_t qb, std::size_t mr, T* panel) {
    const std::size_t blocks = (qb - qa + mr - 1) / mr;
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t m = 0; m < mr; ++m) {
            const std::size_t q = qa + b * mr + m;
            T* dst = panel + b * row_len * mr + m;
            for (std::size_t k = 0; k < row_len; ++k) dst[k * mr] = q < qb ? src[q * row_len + k] : T{};
        }
}

std::size_t panel_len(std::size_t row_len, std::size_t count, std::size_t mr) {
    return mr == 0 ? 0 : (count + mr - 1) / mr * mr * row_len;
}

void build_panel(const SymJob& job, std::size_t qa, std::size_t qb, std::size_t mr, void* out) {
    fill_panel(job.qpairs.data(), job.pairs, qa, qb, mr, static_cast<std::int32_t*>(out));
}

void build_panel(const AsymJob& job, std::size_t qa, std::size_t qb, std::size_t mr, void* out) {
    fill_panel(job.u.data(), job.dim, qa, qb, mr, static_cast<float*>(out));
}

std::size_t panel_row_len(const SymJob& job) { return job.pairs; }
std::size_t panel_row_len(const AsymJob& job) { return job.dim; }

// Rows per tile: about kTileBytes packed, in whole steps of six groups (a
// multiple of every kernel's groups per call), at most kMaxTileRows unless
// one step is larger.
template <class Job>
std::size_t tile_rows(const TileOps<Job>& ops, std::size_t dim) {
    const std::size_t row_bytes = ops.pack ? ops.packed_row_bytes : 2 * dim;
    const std::size_t step = 6 * ops.group_rows;
    const std::size_t steps = std::min(kTileBytes / (row_bytes * step), kMaxTileRows / step);
    return std::max<std::size_t>(steps, 1) * step;
}

// Scratch slots of one task.
enum : std::size_t { kPackedSlot = Scratch::kCallerSlot, kScoresSlot };

// The Scorer of ranked_scan over a prepared job: a group's state is the query
// panel of its queries.
template <class Job>
struct RankScorer {
    const Job& job;
    TileOps<Job> ops;
    RankRows rows;

    struct Group {
        std::size_t qa = 0, qb = 0;
        Scratch buffer;
        const std::uint32_t* panel = nullptr;
    };

    void prepare(Group& g, std::size_t qa, std::size_t qb) const {
        g.qa = qa;
        g.qb = qb;
        std::uint32_t* panel = g.buffer.template get<std::uint32_t>(0, panel_len(panel_row_len(job), qb - qa, ops.mr));
        if (ops.mr) build_panel(job, qa, qb, ops.mr, panel);
        g.panel = panel;
    }

    float offset(const Group&, std::size_t) const { return 0.0f; }

    // Tiles in ascending row order; per tile, query blocks in order.
    template <class Sink>
    void scan(const Group& g, std::size_t lo, std::size_t hi, Scratch& scratch, Sink&& sink) const {
        if (lo >= hi || g.qa >= g.qb) return;
        const std::size_t tr = tile_rows(ops, rows.dim);
        unsigned char* packed = ops.pack ? scratch.get<unsigned char>(kPackedSlot, tr * ops.packed_row_bytes) : nullptr;
        float* scores = scratch.get<float>(kScoresSlot, kQueryBlock * tr);
        const std::uint32_t* panel = g.panel;
        const std::size_t row_len = panel_row_len(job);
        for (std::size_t t = lo; t < hi; t += tr) {
            const std::size_t nrows = std::min(tr, hi - t);
            const std::uint16_t* src = rows.ranks + t * rows.dim;
            if (ops.pack) ops.pack(job, src, nrows, packed);
            for (std::size_t q0 = g.qa; q0 < g.qb; q0 += kQueryBlock) {
                const std::size_t nqb = std::min(kQueryBlock, g.qb - q0);
                ops.score(job, packed, src, nrows, panel + (q0 - g.qa) * row_len, q0, nqb, scores, tr);
                for (std::size_t m = 0; m < nqb; ++m) sink(q0 + m - g.qa, t, scores + m * tr, nrows);
            }
        }
    }
};

template <class Job>
RankScorer<Job> make_scorer(const Job& job, const TileOps<Job>& ops, const RankRows& rows) {
    return RankScorer<Job>{job, ops, rows};
}

// The frame both searches share: checks, the result shape, and k_eff = 0
// answered without a scan. Returns false when there is nothing to score.
bool search_frame(const RankRows& rows, const float* queries, std::size_t len, std::uint64_t k,
                  SearchResult* res) {
    const std::uint64_t dim = rows.dim;
    TARNEL_ASSERT_EQ(len % dim, 0);
    assert_all_finite(queries, len);
    res->nq = len / dim;
    const std::uint64_t k_eff = std::min(k, rows.n);
    const std::uint64_t total = result_len(res->nq, k_eff);
    res->k = k_eff;
    if (k_eff == 0) return false;
    res->scores.resize(total);
    res->ids.resize(total);
    return res->nq > 0;
}

template <class Job>
void search_top_k(const Job& job, const TileOps<Job>& ops, const RankRows& rows, SearchResult& res) {
    ranked_scan(make_scorer(job, ops, rows), static_cast<std::size_t>(res.nq), static_cast<std::size_t>(rows.n),
                static_cast<std::size_t>(res.k), kRankScanGroup, res.scores.data(), res.ids.data());
}

// Every score of every query, on the calling thread.
template <class Job>
void score_all(const Job& job, const TileOps<Job>& ops, const RankRows& rows, float* out) {
    const auto scorer = make_scorer(job, ops, rows);
    typename RankScorer<Job>::Group g;
    scorer.prepare(g, 0, job.nq);
    Scratch scratch;
    const std::size_t n = static_cast<std::size_t>(rows.n);
    scorer.scan(g, 0, n, scratch, [&](std::size_t q, std::size_t row0, const float* s, std::size_t count) {
        std::memcpy(out + q * n + row0, s, count * sizeof *s);
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Searches.

SearchResult rank_search_symmetric(const RankRows& rows, const float* queries, std::size_t len, std::uint64_t k,
                                   RankTier tier) {
    SearchResult res;
    if (!search_frame(rows, queries, len, k, &res)) return res;
    const SymJob job = prepare_symmetric(queries, res.nq, rows.dim);
    search_top_k(job, rank_detail::sym_ops(tier, job), rows, res);
    return res;
}

SearchResult rank_search_asymmetric(const RankRows& rows, const float* queries, std::size_t len, std::uint64_t k,
                                    RankTier tier) {
    SearchResult res;
    if (!search_frame(rows, queries, len, k, &res)) return res;
    const AsymJob job = prepare_asymmetric(queries, res.nq, rows.dim);
    search_top_k(job, rank_detail::asym_ops(tier, job), rows, res);
    return res;
}

void rank_scores_symmetric(const RankRows& rows, const float* queries, std::size_t nq, RankTier tier, float* out) {
    assert_all_finite(queries, nq * rows.dim);
    if (nq == 0 || rows.n == 0) return;
    const SymJob job = prepare_symmetric(queries, nq, rows.dim);
    score_all(job, rank_detail::sym_ops(tier, job), rows, out);
}

void rank_scores_asymmetric(const RankRows& rows, const float* queries, std::size_t nq, RankTier tier, float* out) {
    assert_all_finite(queries, nq * rows.dim);
    if (nq == 0 || rows.n == 0) return;
    const AsymJob job = prepare_asymmetric(queries, nq, rows.dim);
    score_all(job, rank_detail::asym_ops(tier, job), rows, out);
}

// ---------------------------------------------------------------------------
// Store.

Rank::Rank(std::uint64_t dim) : rows_(dim) {
    if (dim < MIN_RANK_DIM || dim > MAX_DIM)
        throw InvalidArgument(cat("dim must be in [", MIN_RANK_DIM, ", ", MAX_DIM, "]"));
}

Rank Rank::from_parts(std::uint64_t dim, std::uint64_t n, BigBuffer<std::uint16_t>&& ranks) {
    Rank index(dim);
    TARNEL_ASSERT(ranks.size() == dim * n,
                  cat("ranks length (", ranks.size(), ") must be dim * n (", dim, " * ", n, ")"));
    index.rows_ = RowStore<std::uint16_t>::from_parts(dim, n, std::move(ranks));
    return index;
}

void Rank::add(const float* vectors, std::size_t len) {
    const std::size_t d = static_cast<std::size_t>(dim());
    TARNEL_ASSERT(len % d == 0, "vectors length must be a multiple of dim");
    assert_all_finite(vectors, len);
    const std::uint64_t rows = len / d;
    const GrowLen grown = grow_len(rows_.n(), rows, d);
    // Tasks of at least ~16k coordinates keep the split overhead small.
    rows_.append(rows, grown.elems, std::max<std::size_t>(1, 16384 / d),
                 [&](std::size_t lo, std::size_t hi, std::uint16_t* dst) { rank_rows(vectors + lo * d, hi - lo, d, dst); });
}

std::uint64_t Rank::swap_remove(std::uint64_t idx) { return rows_.swap_remove(idx); }

std::string Rank::repr() const { return cat("Rank(dim=", dim(), ", n=", len(), ")"); }

SearchResult Rank::search(const float* queries, std::size_t len, std::uint64_t k) const {
    return rank_search_symmetric(view(), queries, len, k, rank_search_tier(cpu_features()));
}

SearchResult Rank::search_asymmetric(const float* queries, std::size_t len, std::uint64_t k) const {
    return rank_search_asymmetric(view(), queries, len, k, rank_search_tier(cpu_features()));
}

}  // namespace tarnel
