// The RankQuant store and its three searches.
//
// Whole-index searches score a block of queries against a tile of rows at a
// time (the kernels of kernels/quant_*.hpp) into a small buffer, then offer each
// query's scores, rows ascending, to that query's TopK. Many queries: groups
// of queries run in parallel, each group making one pass over all rows. Few
// queries: the rows are cut into chunks scored in parallel, each chunk with its
// own collectors, and the chunks' kept entries are merged into one collector
// per query afterwards. Either way every query keeps exactly what a one-query
// scan over all rows keeps, whatever the pool size.
#include "quant.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/cpu.hpp"
#include "base/parallel.hpp"
#include "kernels/quant_asym.hpp"
#include "kernels/quant_sym.hpp"
#include "rank.hpp"

namespace tarnel {

namespace {

bool is_code_width(unsigned bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8; }

// The per-call re-validation of the width; returns the bytes of one row.
std::size_t checked_row_bytes(std::uint64_t dim, std::uint8_t bits) {
    TARNEL_ASSERT(is_code_width(bits), "bits must be 1,2,4,8");
    const std::uint64_t per_byte = 8u / bits;
    TARNEL_ASSERT_EQ(dim % per_byte, 0u);
    return static_cast<std::size_t>(dim / per_byte);
}

// ---------------------------------------------------------------------------
// Encoding.

struct EncodeScratch {
    std::vector<std::uint16_t> ranks;
    std::vector<std::uint8_t> buckets;
};

// rank -> bucket -> packed row, written straight to `out`.
void encode_row(const float* v, std::size_t dim, unsigned bits, EncodeScratch& s, std::uint8_t* out) {
    s.ranks.resize(dim);
    s.buckets.resize(dim);
    rank_row(v, dim, s.ranks.data());
    bucket_row(s.ranks.data(), dim, static_cast<std::uint8_t>(bits), s.buckets.data());
    pack_row(s.buckets.data(), dim, bits, out);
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

// Rows per tile for blocks of `block` queries.
std::size_t tile_rows(std::size_t row_bytes, std::size_t block) {
    const std::size_t by_codes = kTileBytes / std::max<std::size_t>(row_bytes, 1);
    const std::size_t by_scores = kScoreBytes / (sizeof(float) * std::max<std::size_t>(block, 1));
    return std::clamp(std::min(by_codes, by_scores), kMinTileRows, kMaxTileRows);
}

// Offers the scores of rows base .. base + count - 1 to `top`, whose score
// offset is `offset`. Once the collector is full only a score that reaches
// the worst kept one can get in. A whole block is skipped when none of its
// scores does (a fixed-length loop the compiler vectorises); otherwise each
// score gets the exact total-order test and push() the final decision (ties
// by key included). The float comparison admits a superset of the
// total-order test (-0.0 passes against +0.0), so nothing is lost.
void offer(TopK& top, float offset, const float* s, std::size_t count, std::uint64_t base) {
    std::size_t j = 0;
    for (; j < count && !top.full(); ++j) top.push(s[j], base + j);
    if (j == count) return;
    float worst = top.worst_score();
    std::int32_t threshold = total_order_key(worst);
    auto exact = [&](std::size_t t) {
        if (total_order_key(s[t] + offset) >= threshold) {
            top.push(s[t], base + t);
            worst = top.worst_score();
            threshold = total_order_key(worst);
        }
    };
    constexpr std::size_t kBlock = 32;
    for (; j + kBlock <= count; j += kBlock) {
        const float* b = s + j;
        unsigned any = 0;
        for (std::size_t t = 0; t < kBlock; ++t) any |= static_cast<unsigned>(b[t] + offset >= worst);
        if (!any) [[likely]] continue;
        for (std::size_t t = j; t < j + kBlock; ++t) exact(t);
    }
    for (; j < count; ++j) exact(j);
}

// Prepared queries of one group, as the kernels read them.
template <class Query>
struct QueryGroup {
    std::vector<Query> queries;
    std::vector<float> offsets;  // each query's collector offset
    std::vector<float> qn;       // normalised queries (asymmetric only)
};

// Scores the group's queries against rows [lo, hi) tile by tile and offers
// them to tops[0 .. nq). `buf` holds min(nq, kQueryBlock) * tr floats.
template <class Searcher>
void scan_rows(const Searcher& searcher, const QueryGroup<typename Searcher::Query>& g, std::size_t nq,
               const std::uint8_t* rows, std::size_t row_bytes, std::size_t lo, std::size_t hi, TopK* tops,
               float* buf, std::size_t tr, Scratch& scratch) {
    for (std::size_t t = lo; t < hi; t += tr) {
        const std::size_t count = std::min(tr, hi - t);
        const std::uint8_t* tile = rows + t * row_bytes;
        for (std::size_t q0 = 0; q0 < nq; q0 += kQueryBlock) {
            const std::size_t nb = std::min(kQueryBlock, nq - q0);
            searcher.score(g.queries.data() + q0, nb, tile, count, buf, tr, scratch);
            for (std::size_t m = 0; m < nb; ++m) offer(tops[q0 + m], g.offsets[q0 + m], buf + m * tr, count, t);
        }
    }
}

struct AsymSearcher {
    using Query = AsymQuery;
    const AsymPlan& plan;
    const float* queries;
    std::size_t dim;

    void resize(QueryGroup<Query>& g, std::size_t count) const {
        g.queries.resize(count);
        g.offsets.resize(count);
        g.qn.resize(count * dim);
    }
    void prepare(QueryGroup<Query>& g, std::size_t slot, std::size_t qi) const {
        float* qn = g.qn.data() + slot * dim;
        normalise_query(queries + qi * dim, dim, qn);
        prepare_asym_query(plan, qn, g.queries[slot]);
        g.offsets[slot] = g.queries[slot].offset;
    }
    void score(const Query* qs, std::size_t nq, const std::uint8_t* rows, std::size_t count, float* out,
               std::size_t stride, Scratch& scratch) const {
        asym_scores(plan, rows, count, qs, nq, out, stride, scratch);
    }
};

struct SymSearcher {
    using Query = SymQuery;
    const SymPlan& plan;
    const float* queries;
    std::size_t dim;

    void resize(QueryGroup<Query>& g, std::size_t count) const {
        g.queries.resize(count);
        g.offsets.assign(count, 0.0f);
    }
    // The query is bucketed exactly like a stored row.
    void prepare(QueryGroup<Query>& g, std::size_t slot, std::size_t qi) const {
        std::vector<std::uint16_t> ranks(dim);
        std::vector<std::uint8_t> qb(dim);
        rank_row(queries + qi * dim, dim, ranks.data());
        bucket_row(ranks.data(), dim, static_cast<std::uint8_t>(plan.bits), qb.data());
        prepare_sym_query(plan, qb.data(), g.queries[slot]);
    }
    void score(const Query* qs, std::size_t nq, const std::uint8_t* rows, std::size_t count, float* out,
               std::size_t stride, Scratch& scratch) const {
        sym_scores(plan, rows, count, qs, nq, out, stride, scratch);
    }
};

std::vector<TopK> make_tops(std::size_t count, std::size_t k, const std::vector<float>& offsets) {
    std::vector<TopK> tops;
    tops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) tops.emplace_back(k, nullptr, 0, offsets[i]);
    return tops;
}

// Top k_eff of every query against all n rows into res (already sized).
template <class Searcher>
void run_search(const Searcher& searcher, const std::uint8_t* rows, std::size_t n, std::size_t row_bytes,
                std::size_t nq, std::size_t k_eff, SearchResult& res) {
    using Group = QueryGroup<typename Searcher::Query>;
    const RankQuantScanPlan plan = rankquant_scan_plan(nq, n, k_eff, pool_threads());
    const std::size_t group = plan.group_queries;
    const std::size_t groups = (nq + group - 1) / group;
    const std::size_t block = std::min(group, kQueryBlock);
    const std::size_t tr = tile_rows(row_bytes, block);
    float* out_scores = res.scores.data();
    std::int64_t* out_ids = res.ids.data();

    if (plan.row_chunks <= 1) {
        // Whole groups per task: every collector sees all rows in order.
        parallel_for(0, groups, 1, [&](std::size_t glo, std::size_t ghi) {
            Group g;
            std::vector<float> buf(block * tr);
            Scratch kernel_scratch;
            std::vector<TopK::Entry> scratch;
            for (std::size_t gi = glo; gi < ghi; ++gi) {
                const std::size_t qa = gi * group, gq = std::min(nq, qa + group) - qa;
                searcher.resize(g, gq);
                for (std::size_t i = 0; i < gq; ++i) searcher.prepare(g, i, qa + i);
                std::vector<TopK> tops = make_tops(gq, k_eff, g.offsets);
                scan_rows(searcher, g, gq, rows, row_bytes, 0, n, tops.data(), buf.data(), tr, kernel_scratch);
                for (std::size_t i = 0; i < gq; ++i)
                    tops[i].write_row(scratch, out_scores + (qa + i) * k_eff, out_ids + (qa + i) * k_eff, k_eff);
            }
        });
        return;
    }

    // Row chunks, each keeping its own best min(k_eff, rows) per query with
    // the query's offset already applied. A collector keeps the first k
    // candidates in (score desc, id asc) order whatever order they come in,
    // so pushing the chunks' kept entries into a fresh collector (offset 0:
    // the scores carry it) keeps exactly what one pass over all rows keeps.
    const std::size_t chunks = plan.row_chunks;
    std::vector<std::size_t> bound(chunks + 1);
    for (std::size_t c = 0; c < chunks; ++c) bound[c] = (n * c / chunks) & ~std::size_t{63};
    bound[chunks] = n;
    std::vector<float> chunk_scores;
    std::vector<std::int64_t> chunk_ids;
    std::vector<TopK::Entry> scratch;
    Group g;
    for (std::size_t gi = 0; gi < groups; ++gi) {
        const std::size_t qa = gi * group, gq = std::min(nq, qa + group) - qa;
        searcher.resize(g, gq);
        parallel_for(0, gq, 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) searcher.prepare(g, i, qa + i);
        });
        chunk_scores.assign(chunks * gq * k_eff, 0.0f);
        chunk_ids.assign(chunks * gq * k_eff, -1);
        parallel_for(0, chunks, 1, [&](std::size_t clo, std::size_t chi) {
            std::vector<float> buf(block * tr);
            Scratch kernel_scratch;
            std::vector<TopK::Entry> local;
            for (std::size_t c = clo; c < chi; ++c) {
                const std::size_t r0 = bound[c], r1 = bound[c + 1];
                if (r0 >= r1) continue;
                std::vector<TopK> tops = make_tops(gq, std::min(k_eff, r1 - r0), g.offsets);
                scan_rows(searcher, g, gq, rows, row_bytes, r0, r1, tops.data(), buf.data(), tr, kernel_scratch);
                for (std::size_t i = 0; i < gq; ++i) {
                    const std::size_t at = (c * gq + i) * k_eff;
                    tops[i].write_row(local, chunk_scores.data() + at, chunk_ids.data() + at, k_eff);
                }
            }
        });
        for (std::size_t i = 0; i < gq; ++i) {
            TopK top(k_eff);
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::size_t at = (c * gq + i) * k_eff;
                for (std::size_t j = 0; j < k_eff && chunk_ids[at + j] >= 0; ++j)
                    top.push(chunk_scores[at + j], static_cast<std::uint64_t>(chunk_ids[at + j]));
            }
            top.write_row(scratch, out_scores + (qa + i) * k_eff, out_ids + (qa + i) * k_eff, k_eff);
        }
    }
}

// Frame shared by the two whole-index searches: checks, shape, outputs.
// Returns false when nothing needs scoring.
bool search_frame(std::uint64_t dim, std::uint64_t n, const float* queries, std::size_t len, std::uint64_t k,
                  SearchResult& res) {
    TARNEL_ASSERT_EQ(len % dim, 0u);
    assert_all_finite(queries, len);
    res.nq = len / dim;
    res.k = std::min(k, n);
    const std::uint64_t total = result_len(res.nq, res.k);
    return res.k != 0 && total != 0;
}

}  // namespace

RankQuantScanPlan rankquant_scan_plan(std::size_t nq, std::uint64_t n, std::size_t k_eff, std::size_t threads) {
    // A group's prepared queries (up to 64) stay cache-resident while the rows stream past.
    return plan_scan_split(nq, n, k_eff, threads, 64);
}

// ---------------------------------------------------------------------------
// Store.

float rankquant_doc_norm(std::uint64_t dim, std::uint8_t bits) {
    if (bits == 8 && dim % 256 != 0) {
        // Bucket sizes differ by one here, so sum the centred codes of one
        // bucketed permutation exactly.
        TARNEL_ASSERT(dim >= 2, "dim must be >= 2");
        TARNEL_ASSERT(dim <= MAX_DIM, "dim must fit in u16");
        double sum = 0.0;
        for (std::uint64_t r = 0; r < dim; ++r) {
            const auto b = static_cast<std::uint8_t>((r << 8) / dim);
            const float t = static_cast<float>(b) + (-127.5f);
            sum += static_cast<double>(t) * static_cast<double>(t);
        }
        return static_cast<float>(std::sqrt(sum));
    }
    return rankquant_norm(dim, bits);
}

RankQuant::RankQuant(std::uint64_t dim, std::uint8_t bits)
    : dim_(dim), constant_composition_(bits != 8 || dim % 256 == 0), bits_(bits) {
    TARNEL_ASSERT(is_code_width(bits), "bits must be 1, 2, 4, or 8");
}

RankQuant RankQuant::from_parts(std::uint64_t dim, std::uint8_t bits, std::uint64_t n,
                                std::vector<std::uint8_t>&& codes) {
    RankQuant index(dim, bits);
    std::uint64_t expected = 0;
    TARNEL_ASSERT(!mul_overflows(n, index.bytes_per_vec(), &expected) && codes.size() == expected,
                  cat("codes length (", codes.size(), ") must be n * bytes_per_vec (", n, " * ",
                      index.bytes_per_vec(), ")"));
    index.codes_ = std::move(codes);
    index.n_ = n;
    return index;
}

void RankQuant::add(const float* vectors, std::size_t len) {
    TARNEL_ASSERT(dim_ != 0 && len % dim_ == 0, "vectors length must be a multiple of dim");
    assert_all_finite(vectors, len);
    const std::size_t row_bytes = checked_row_bytes(dim_, bits_);
    const std::uint64_t rows = len / dim_;
    const GrowLen grown = grow_len(n_, rows, row_bytes);
    if (rows == 0) return;

    const std::size_t old = codes_.size();
    codes_.resize(grown.elems);  // geometric capacity growth
    const std::size_t dim = dim_;
    const unsigned bits = bits_;
    std::uint8_t* tail = codes_.data() + old;
    try {
        parallel_for(0, rows, 1, [&](std::size_t lo, std::size_t hi) {
            EncodeScratch scratch;
            for (std::size_t r = lo; r < hi; ++r) encode_row(vectors + r * dim, dim, bits, scratch, tail + r * row_bytes);
        });
    } catch (...) {
        codes_.resize(old);
        throw;
    }
    n_ = grown.n_vectors;
}

std::uint64_t RankQuant::swap_remove(std::uint64_t idx) {
    n_ = swap_remove_row(codes_, n_, bytes_per_vec(), idx);
    return n_;
}

std::string RankQuant::repr() const {
    return cat("RankQuant(dim=", dim_, ", bits=", unsigned{bits_}, ", n=", n_, ")");
}

// ---------------------------------------------------------------------------
// Searches.

SearchResult RankQuant::search(const float* queries, std::size_t len, std::uint64_t k) const {
    // Without constant composition rows have different centred norms, so one
    // per-call scale cannot turn the dot products into correlations.
    TARNEL_ASSERT(constant_composition_, cat("RankQuant b=8 symmetric scoring requires dim % 256 == 0; dim=", dim_,
                                             " supports asymmetric/evidence APIs only."));
    SearchResult res;
    const bool work = search_frame(dim_, n_, queries, len, k, res);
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
    const SymSearcher searcher{plan, queries, plan.dim};
    run_search(searcher, codes_.data(), static_cast<std::size_t>(n_), row_bytes, static_cast<std::size_t>(res.nq),
               static_cast<std::size_t>(res.k), res);
    return res;
}

SearchResult RankQuant::search_asymmetric(const float* queries, std::size_t len, std::uint64_t k) const {
    SearchResult res;
    const bool work = search_frame(dim_, n_, queries, len, k, res);
    if (res.k == 0) return res;

    const std::size_t row_bytes = checked_row_bytes(dim_, bits_);
    const float inv_doc_norm = 1.0f / rankquant_doc_norm(dim_, bits_);
    const AsymPlan plan = make_asym_plan(static_cast<std::size_t>(dim_), bits_, inv_doc_norm, cpu_features());

    const std::size_t total = static_cast<std::size_t>(res.nq * res.k);
    res.scores.assign(total, 0.0f);
    res.ids.assign(total, -1);
    if (!work) return res;
    const AsymSearcher searcher{plan, queries, plan.dim};
    run_search(searcher, codes_.data(), static_cast<std::size_t>(n_), row_bytes, static_cast<std::size_t>(res.nq),
               static_cast<std::size_t>(res.k), res);
    return res;
}

SearchResult RankQuant::search_asymmetric_subset(const float* query, std::size_t len,
                                                 const std::uint32_t* candidates, std::size_t n_candidates,
                                                 std::uint64_t k) const {
    TARNEL_ASSERT_EQ(len, dim_);
    assert_all_finite(query, len);
    TARNEL_ASSERT(n_candidates <= n_, cat("search_asymmetric_subset: candidate list length ", n_candidates,
                                          " exceeds n_vectors ", n_, "; deduplicate repeated ids before calling"));
    for (std::size_t s = 0; s < n_candidates; ++s)
        TARNEL_ASSERT(candidates[s] < n_,
                      cat("search_asymmetric_subset: candidate id out of range (n_vectors ", n_, ")"));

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
    for (std::size_t s = 0; s < n_candidates; ++s) {
        std::memcpy(rows.data() + s * row_bytes, codes_.data() + std::size_t{candidates[s]} * row_bytes, row_bytes);
        global[s] = candidates[s];
    }

    // The normalised query; ties between slots go by global id.
    QueryGroup<AsymQuery> g;
    const AsymSearcher searcher{plan, query, dim};
    searcher.resize(g, 1);
    searcher.prepare(g, 0, 0);
    TopK top(k_eff, global.data(), global.size(), g.offsets[0]);
    const std::size_t tr = tile_rows(row_bytes, 1);
    std::vector<float> buf(tr);
    Scratch kernel_scratch;
    scan_rows(searcher, g, 1, rows.data(), row_bytes, 0, n_candidates, &top, buf.data(), tr, kernel_scratch);

    std::vector<TopK::Entry> scratch;
    top.write_row(scratch, res.scores.data(), res.ids.data(), k_eff);
    for (std::int64_t& id : res.ids) id = static_cast<std::int64_t>(global[static_cast<std::size_t>(id)]);
    return res;
}

}  // namespace tarnel
