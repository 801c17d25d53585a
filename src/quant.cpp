// The RankQuant store and its three searches.
//
// The whole-index searches and the subset rerank share one Scorer, the
// packed-code one (base/packed_scorer.hpp) with this family's kernels
// (kernels/quant_*.hpp): a group's queries are prepared once (normalised and
// laid out for the kernel chosen for (dim, bits), or bucketed like a stored
// row), then scored a block of queries against a tile of rows at a time.
// ranked_scan (scan.hpp) decides how the work spreads and keeps each
// query's best k; the subset rerank is rerank.hpp's.
#include "quant.hpp"

#include <algorithm>
#include <cmath>

#include "base/cpu.hpp"
#include "base/packed_scorer.hpp"
#include "base/parallel.hpp"
#include "rerank.hpp"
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
// The kernel families of the packed-code Scorer (base/packed_scorer.hpp).

struct AsymKind {
    using Query = AsymQuery;
    static constexpr std::size_t kScoreBytes = 512 * 1024;
    static constexpr bool kKeepsFloats = true;  // the normalised query, read by the kernels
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
    static constexpr std::size_t kScoreBytes = 512 * 1024;
    static constexpr bool kKeepsFloats = false;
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
    search_top_k(packed_scorer(kind, queries, plan.dim, rows_.data(), row_bytes, kRankQuantScanGroup), rows_.n(), res);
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
    search_top_k(packed_scorer(kind, queries, plan.dim, rows_.data(), row_bytes, kRankQuantScanGroup), rows_.n(), res);
    return res;
}

SearchResult RankQuant::search_asymmetric_subset(const float* query, std::size_t len,
                                                 const std::uint32_t* candidates, std::size_t n_candidates,
                                                 std::uint64_t k) const {
    TARNEL_ASSERT_EQ(len, dim_);
    assert_all_finite(query, len);
    check_subset_candidates(this->len(), candidates, n_candidates);
    const std::uint64_t cols = std::min<std::uint64_t>(n_candidates, k);
    if (cols == 0) return SearchResult{1, 0, {}, {}};

    const std::size_t row_bytes = checked_row_bytes(dim_, bits_);
    const float inv_doc_norm = 1.0f / rankquant_doc_norm(dim_, bits_);
    const AsymPlan plan = make_asym_plan(static_cast<std::size_t>(dim_), bits_, inv_doc_norm, cpu_features());
    const AsymKind kind{plan};
    const std::uint64_t offsets[2] = {0, n_candidates};
    return rerank_result(
        [&](std::size_t, const std::uint8_t* rows) { return packed_scorer(kind, query, plan.dim, rows, row_bytes, 1); },
        rows_.data(), row_bytes, CandidateLists{1, offsets, candidates, n_candidates}, k, cols);
}

}  // namespace tarnel
