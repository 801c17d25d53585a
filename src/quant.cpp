// The RankQuant store and its three searches.
//
// The whole-index searches and the subset rerank share one Scorer: a group's
// queries are prepared once (normalised and laid out for the kernel chosen
// for (dim, bits), or bucketed like a stored row), then scored a block of
// queries against a tile of rows at a time by the kernels of
// kernels/quant_*.hpp into a small buffer. ranked_scan (scan.hpp)
// decides how the work spreads and keeps each query's best k.
#include "quant.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/cpu.hpp"
#include "base/parallel.hpp"
#include "base/checks.hpp"
#include "base/scratch.hpp"
#include "kernels/offer.hpp"
#include "kernels/quant_asym.hpp"
#include "kernels/quant_sym.hpp"
#include "packing.hpp"
#include "scan.hpp"
#include "transform.hpp"

namespace tarnel {

namespace {

// The per-call re-validation of the width; returns the bytes of one row.
std::size_t checked_row_bytes(std::uint64_t dim, std::uint8_t bits) {
    TARNEL_ASSERT(is_code_width(bits), "bits must be 1,2,4,8");
    const std::uint64_t per_byte = 8u / bits;
    TARNEL_ASSERT_EQ(dim % per_byte, 0u);
    return static_cast<std::size_t>(dim / per_byte);
}

// ---------------------------------------------------------------------------
// The tiled scan.

// One kernel call scores a block of up to kQueryBlock queries against a tile
// of rows. The kernels unpack or decode the tile once per call, so the more
// queries share a call the better; the tile is bounded by its code bytes and
// by the score buffer it fills (kept within L2).
constexpr std::size_t kQueryBlock = 64;
constexpr std::size_t kTileBytes = 256 * 1024;
constexpr std::size_t kScoreBytes = 512 * 1024;
constexpr std::size_t kMinTileRows = 64;
constexpr std::size_t kMaxTileRows = 4096;
// The task scratch slot of the score buffer.
constexpr std::size_t kScoreSlot = Scratch::kCallerSlot;

// Rows per tile for blocks of `block` queries.
std::size_t tile_rows(std::size_t row_bytes, std::size_t block) {
    const std::size_t by_codes = kTileBytes / std::max<std::size_t>(row_bytes, 1);
    const std::size_t by_scores = kScoreBytes / (sizeof(float) * std::max<std::size_t>(block, 1));
    return std::clamp(std::min(by_codes, by_scores), kMinTileRows, kMaxTileRows);
}

// The Scorer of ranked_scan for both whole-index searches and the subset
// rerank. `Kind` prepares one query and scores blocks of prepared queries
// against a tile:
//     using Query = ...;
//     void prepare(const float* q, Query& out, float* qn_scratch, float& offset) const;
//     void score(const Query* qs, std::size_t nq, const std::uint8_t* rows, std::size_t count, float* out,
//                std::size_t stride, Scratch& scratch) const;
template <class Kind>
struct QuantScorer {
    const Kind& kind;
    const float* queries;  // nq * dim floats
    std::size_t dim;
    const std::uint8_t* rows;
    std::size_t row_bytes;
    std::size_t max_block;  // the most queries one group holds

    struct Group {
        std::vector<typename Kind::Query> queries;
        std::vector<float> offsets;  // each query's collector offset
        std::vector<float> qn;       // normalised queries (asymmetric only)
    };

    // The group's queries are prepared in parallel.
    void prepare(Group& g, std::size_t qa, std::size_t qb) const {
        const std::size_t count = qb - qa;
        g.queries.resize(count);
        g.offsets.assign(count, 0.0f);
        g.qn.resize(count * dim);
        parallel_for(0, count, 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                kind.prepare(queries + (qa + i) * dim, g.queries[i], g.qn.data() + i * dim, g.offsets[i]);
        });
    }

    float offset(const Group& g, std::size_t i) const { return g.offsets[i]; }

    template <class Sink>
    void scan(const Group& g, std::size_t lo, std::size_t hi, Scratch& scratch, Sink&& sink) const {
        const std::size_t nq = g.queries.size();
        const std::size_t tr = tile_rows(row_bytes, std::min(max_block, kQueryBlock));
        float* buf = scratch.get<float>(kScoreSlot, std::min(max_block, kQueryBlock) * tr);
        for (std::size_t t = lo; t < hi; t += tr) {
            const std::size_t count = std::min(tr, hi - t);
            const std::uint8_t* tile = rows + t * row_bytes;
            for (std::size_t q0 = 0; q0 < nq; q0 += kQueryBlock) {
                const std::size_t nb = std::min(kQueryBlock, nq - q0);
                kind.score(g.queries.data() + q0, nb, tile, count, buf, tr, scratch);
                for (std::size_t m = 0; m < nb; ++m) sink(q0 + m, t, buf + m * tr, count);
            }
        }
    }
};

struct AsymKind {
    using Query = AsymQuery;
    const AsymPlan& plan;

    void prepare(const float* q, Query& out, float* qn, float& offset) const {
        normalise_query(q, plan.dim, qn);
        prepare_asym_query(plan, qn, out);
        offset = out.offset;
    }
    void score(const Query* qs, std::size_t nq, const std::uint8_t* rows, std::size_t count, float* out,
               std::size_t stride, Scratch& scratch) const {
        asym_scores(plan, rows, count, qs, nq, out, stride, scratch);
    }
};

struct SymKind {
    using Query = SymQuery;
    const SymPlan& plan;

    // The query is bucketed exactly like a stored row.
    void prepare(const float* q, Query& out, float*, float&) const {
        std::vector<std::uint16_t> ranks(plan.dim);
        std::vector<std::uint8_t> qb(plan.dim);
        rank_row(q, plan.dim, ranks.data());
        bucket_row(ranks.data(), plan.dim, static_cast<std::uint8_t>(plan.bits), qb.data());
        prepare_sym_query(plan, qb.data(), out);
    }
    void score(const Query* qs, std::size_t nq, const std::uint8_t* rows, std::size_t count, float* out,
               std::size_t stride, Scratch& scratch) const {
        sym_scores(plan, rows, count, qs, nq, out, stride, scratch);
    }
};

template <class Kind>
QuantScorer<Kind> make_scorer(const Kind& kind, const float* queries, std::size_t dim, const std::uint8_t* rows,
                              std::size_t row_bytes, std::size_t max_block) {
    return QuantScorer<Kind>{kind, queries, dim, rows, row_bytes, max_block};
}

template <class Scorer>
void search_top_k(const Scorer& scorer, std::uint64_t n, SearchResult& res) {
    ranked_scan(scorer, static_cast<std::size_t>(res.nq), static_cast<std::size_t>(n), static_cast<std::size_t>(res.k),
                kRankQuantScanGroup, res.scores.data(), res.ids.data());
}

}  // namespace

// ---------------------------------------------------------------------------
// Store.

float rankquant_doc_norm(std::uint64_t dim, std::uint8_t bits) {
    if (bits == 8 && dim % 256 != 0) {
        // Bucket sizes differ by one here, so sum the centred codes of one
        // bucketed permutation exactly.
        TARNEL_ASSERT(dim >= 2, "dim must be >= 2");
        TARNEL_ASSERT(dim <= MAX_DIM, "dim must fit in u16");
        return bucket_norm_exact(dim, bits);
    }
    return rankquant_norm(dim, bits);
}

RankQuant::RankQuant(std::uint64_t dim, std::uint8_t bits)
    : rows_(dim * bits / 8), dim_(dim), constant_composition_(bits != 8 || dim % 256 == 0), bits_(bits) {
    TARNEL_ASSERT(is_code_width(bits), "bits must be 1, 2, 4, or 8");
}

RankQuant RankQuant::from_parts(std::uint64_t dim, std::uint8_t bits, std::uint64_t n,
                                BigBuffer<std::uint8_t>&& codes) {
    RankQuant index(dim, bits);
    std::uint64_t expected = 0;
    TARNEL_ASSERT(!mul_overflows(n, index.bytes_per_vec(), &expected) && codes.size() == expected,
                  cat("codes length (", codes.size(), ") must be n * bytes_per_vec (", n, " * ",
                      index.bytes_per_vec(), ")"));
    index.rows_ = RowStore<std::uint8_t>::from_parts(index.bytes_per_vec(), n, std::move(codes));
    return index;
}

void RankQuant::add(const float* vectors, std::size_t len) {
    TARNEL_ASSERT(dim_ != 0 && len % dim_ == 0, "vectors length must be a multiple of dim");
    assert_all_finite(vectors, len);
    const std::size_t row_bytes = checked_row_bytes(dim_, bits_);
    const std::uint64_t rows = len / dim_;
    const GrowLen grown = grow_len(rows_.n(), rows, row_bytes);
    const std::size_t dim = static_cast<std::size_t>(dim_);
    const unsigned bits = bits_;
    // rank -> bucket -> packed row, straight into the store.
    rows_.append(rows, grown.elems, std::max<std::size_t>(1, 16384 / dim),
                 [&](std::size_t lo, std::size_t hi, std::uint8_t* dst) {
                     std::vector<std::uint16_t> ranks(dim);
                     std::vector<std::uint8_t> buckets(dim);
                     for (std::size_t r = lo; r < hi; ++r) {
                         rank_row(vectors + r * dim, dim, ranks.data());
                         bucket_row(ranks.data(), dim, static_cast<std::uint8_t>(bits), buckets.data());
                         pack_row(buckets.data(), dim, bits, dst + (r - lo) * row_bytes);
                     }
                 });
}

std::uint64_t RankQuant::swap_remove(std::uint64_t idx) { return rows_.swap_remove(idx); }

std::string RankQuant::repr() const {
    return cat("RankQuant(dim=", dim_, ", bits=", unsigned{bits_}, ", n=", len(), ")");
}

// ---------------------------------------------------------------------------
// Searches.

SearchResult RankQuant::search(const float* queries, std::size_t len, std::uint64_t k) const {
    // Without constant composition rows have different centred norms, so one
    // per-call scale cannot turn the dot products into correlations.
    TARNEL_ASSERT(constant_composition_, cat("RankQuant b=8 symmetric scoring requires dim % 256 == 0; dim=", dim_,
                                             " supports asymmetric/evidence APIs only."));
    SearchResult res;
    const bool work = ranked_search_frame(dim_, this->len(), queries, len, k, res);
    if (res.k == 0) return res;

    const std::size_t row_bytes = checked_row_bytes(dim_, bits_);
    const float norm = rankquant_norm(dim_, bits_);
    SymPlan plan;
    plan.dim = static_cast<std::size_t>(dim_);
    plan.bits = bits_;
    plan.inv_norm_sq = 1.0f / (norm * norm);
    plan.features = cpu_features();

    const std::size_t total = static_cast<std::size_t>(res.nq * res.k);
    res.scores.assign(total, 0.0f);
    res.ids.assign(total, -1);
    if (!work) return res;
    const SymKind kind{plan};
    search_top_k(make_scorer(kind, queries, plan.dim, rows_.data(), row_bytes, kRankQuantScanGroup), rows_.n(), res);
    return res;
}

SearchResult RankQuant::search_asymmetric(const float* queries, std::size_t len, std::uint64_t k) const {
    SearchResult res;
    const bool work = ranked_search_frame(dim_, this->len(), queries, len, k, res);
    if (res.k == 0) return res;

    const std::size_t row_bytes = checked_row_bytes(dim_, bits_);
    const float inv_doc_norm = 1.0f / rankquant_doc_norm(dim_, bits_);
    const AsymPlan plan = make_asym_plan(static_cast<std::size_t>(dim_), bits_, inv_doc_norm, cpu_features());

    const std::size_t total = static_cast<std::size_t>(res.nq * res.k);
    res.scores.assign(total, 0.0f);
    res.ids.assign(total, -1);
    if (!work) return res;
    const AsymKind kind{plan};
    search_top_k(make_scorer(kind, queries, plan.dim, rows_.data(), row_bytes, kRankQuantScanGroup), rows_.n(), res);
    return res;
}

SearchResult RankQuant::search_asymmetric_subset(const float* query, std::size_t len,
                                                 const std::uint32_t* candidates, std::size_t n_candidates,
                                                 std::uint64_t k) const {
    const std::uint64_t n = this->len();
    TARNEL_ASSERT_EQ(len, dim_);
    assert_all_finite(query, len);
    check_subset_candidates(n, candidates, n_candidates);

    SearchResult res;
    res.nq = 1;
    res.k = std::min<std::uint64_t>(n_candidates, k);
    if (res.k == 0) return res;
    const std::size_t k_eff = static_cast<std::size_t>(res.k);
    const std::size_t dim = static_cast<std::size_t>(dim_);

    res.scores.assign(k_eff, -std::numeric_limits<float>::infinity());
    res.ids.assign(k_eff, -1);

    const std::size_t row_bytes = checked_row_bytes(dim_, bits_);
    const float inv_doc_norm = 1.0f / rankquant_doc_norm(dim_, bits_);
    const AsymPlan plan = make_asym_plan(dim, bits_, inv_doc_norm, cpu_features());

    // The candidates' rows side by side, so the streaming kernels run over a
    // shortlist exactly as over the whole store. Slot s holds candidates[s].
    std::uint64_t scratch_len = 0;
    TARNEL_ASSERT(!mul_overflows(n_candidates, row_bytes, &scratch_len),
                  "subset rerank: candidate scratch length overflows usize");
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(scratch_len));
    std::vector<std::uint64_t> global(n_candidates);
    const std::uint8_t* codes = rows_.data();
    for (std::size_t s = 0; s < n_candidates; ++s) {
        std::memcpy(rows.data() + s * row_bytes, codes + std::size_t{candidates[s]} * row_bytes, row_bytes);
        global[s] = candidates[s];
    }

    // The normalised query; ties between slots go by global id.
    const AsymKind kind{plan};
    const auto scorer = make_scorer(kind, query, dim, rows.data(), row_bytes, 1);
    decltype(scorer)::Group g;
    scorer.prepare(g, 0, 1);
    TopK top(k_eff, global.data(), global.size(), scorer.offset(g, 0));
    Scratch scratch;
    scorer.scan(g, 0, n_candidates, scratch, [&](std::size_t, std::size_t row0, const float* s, std::size_t count) {
        offer_scores(top, s, count, row0);
    });

    std::vector<TopK::Entry> entries;
    top.write_row(entries, res.scores.data(), res.ids.data(), k_eff);
    for (std::int64_t& id : res.ids) id = static_cast<std::int64_t>(global[static_cast<std::size_t>(id)]);
    return res;
}

}  // namespace tarnel
