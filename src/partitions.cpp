// The partition store: adds (coded and assigned in parallel, appended to
// their lists), the searches over probed lists, and the row operations.
//
// A search decides each query's lists first (the nprobe best by centroid
// scores computed for blocks of queries at once, then more in centroid order
// while fewer allowed rows than it keeps are covered), then scans them. Many
// queries are batched by list: each list is scanned once for a group of the
// queries probing it, its scores offered into each one's collector. Fewer
// run a query per task, each list streamed through normal_scores into the
// query's collector; fewer queries than threads cut their lists into chunks
// scored as separate tasks with collectors of their own. Split work is
// merged exactly: a collector keeps the first k in (score desc, row asc)
// order whatever order the candidates come in, so every path returns the
// same rows and scores.
#include "partitions.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <span>

#include "base/checks.hpp"
#include "base/cpu.hpp"
#include "base/packed_scorer.hpp"
#include "base/parallel.hpp"
#include "base/scratch.hpp"
#include "kernels/float_dot.hpp"
#include "kernels/normal_dot.hpp"
#include "kmeans.hpp"
#include "normal_code.hpp"
#include "normal_family.hpp"
#include "rerank.hpp"
#include "scan.hpp"

namespace tarnel {

namespace {

// Rows of a list one kernel call scores.
constexpr std::size_t kScanTile = 1024;
// Rows of a list one task takes when a query's lists are spread over the pool.
constexpr std::size_t kChunkRows = 4096;
// Queries whose centroid scores are computed together, and centroids per
// block of that product.
constexpr std::size_t kProbeBlock = 64;
constexpr std::size_t kCentroidBlock = 256;
// From this many queries per thread on, queries are batched by list
// (measured on 1M rows of dim 384, 2 threads: at 4 queries per thread the
// batched scan won 10 to 25% where each query scans 16 000 rows or more and
// lost up to a fifth where it scans 4 000 (16 lists of 250 rows); from 32
// queries it is ahead everywhere, and far ahead once queries share lists).
constexpr std::size_t kBatchQueries = 4;
// Queries one pass over a list serves, and the rows one kernel call scores
// for them.
constexpr std::size_t kListGroup = 64;
constexpr std::size_t kGroupTile = 256;
// A filter allowing fewer than one row in this many is counted per list
// from its rows, not by scanning every list.
constexpr std::uint64_t kSparseCount = 16;
// Collector entries (queries times k) one batch keeps.
constexpr std::size_t kBatchEntries = std::size_t{1} << 18;

const NormalCodeBook& checked_book(std::uint64_t dim, std::uint8_t bits) {
    if (!is_normal_code_width(bits))
        throw InvalidArgument(cat("Partitions bits must be 2, 3, 4, or 5, got ", unsigned{bits}));
    if (dim < MIN_RANK_DIM || dim > MAX_DIM)
        throw InvalidArgument(cat("Partitions dim must be in [", MIN_RANK_DIM, ", ", MAX_DIM, "], got ", dim));
    return normal_code_book(dim, bits);
}

// Grows a vector's capacity geometrically to hold `need` (grow_capacity: a
// child forked during an add finds the old buffer or the new one).
template <class V>
void make_room(V& v, std::size_t need) {
    if (need > v.capacity()) grow_capacity(v, std::max(need, v.capacity() * 2));
}

// The first `upto` lists of a query, best centroid score first, ties to the
// lower list; `order` holds every list, the rest in no order.
void order_lists(const float* s, std::size_t upto, std::vector<std::uint32_t>& order, std::size_t sorted) {
    const auto better = [s](std::uint32_t a, std::uint32_t b) { return s[a] > s[b] || (s[a] == s[b] && a < b); };
    if (upto <= sorted) return;
    if (upto >= order.size()) {
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(sorted), order.end(), better);
    } else {
        std::partial_sort(order.begin() + static_cast<std::ptrdiff_t>(sorted),
                          order.begin() + static_cast<std::ptrdiff_t>(upto), order.end(), better);
    }
}

// One search's query side.
struct QuerySide {
    const Partitions& store;
    NormalDotPlan plan;

    void prepare(const float* q, NormalDotQuery& out) const {
        std::vector<std::int8_t> v(static_cast<std::size_t>(store.dim()));
        NormalScale scale;
        AsymSide{store.book()}(q, v.data(), scale);
        prepare_normal_dot_query(plan, v.data(), scale, out);
    }
};

// Entries [a, b) of list l offered to `top`: those `allowed` allows.
void scan_range(const Partitions& store, const NormalDotPlan& plan, const NormalDotQuery& q, std::size_t l,
                std::size_t a, std::size_t b, const RowFilter* allowed, Scratch& scratch, std::vector<float>& buf,
                TopK& top) {
    const std::size_t rb = static_cast<std::size_t>(store.bytes_per_vec());
    const std::uint8_t* codes = store.list_codes(l);
    const std::uint32_t* rows = store.list_rows(l);
    buf.resize(kScanTile);
    for (std::size_t t = a; t < b; t += kScanTile) {
        const std::size_t count = std::min(kScanTile, b - t);
        if (allowed != nullptr) {
            bool any = false;
            for (std::size_t j = t; j < t + count && !any; ++j) any = rows[j] < allowed->n() && allowed->allows(rows[j]);
            if (!any) continue;
        }
        normal_scores(plan, codes + t * rb, count, &q, 1, buf.data(), count, scratch);
        const std::uint32_t* r = rows + t;
        for (std::size_t j = 0; j < count; ++j) {
            const float s = buf[j];
            // Strictly below the worst kept score in IEEE order is below it in
            // the total order too; the collector decides the rest.
            if (top.full() && s < top.worst_score()) continue;
            if (allowed != nullptr && !(r[j] < allowed->n() && allowed->allows(r[j]))) continue;
            top.push(s, r[j]);
        }
    }
}

// Allowed entries of list l.
std::uint64_t allowed_in(const Partitions& store, std::size_t l, const RowFilter* allowed) {
    const std::uint64_t size = store.list_size(l);
    if (allowed == nullptr) return size;
    const std::uint32_t* rows = store.list_rows(l);
    std::uint64_t c = 0;
    for (std::uint64_t j = 0; j < size; ++j) c += rows[j] < allowed->n() && allowed->allows(rows[j]);
    return c;
}

// Each query's lists: query q's are lists[offsets[q] .. offsets[q + 1]).
struct ProbePlan {
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> lists;

    std::size_t nq() const { return offsets.size() - 1; }
    std::span<const std::uint32_t> of(std::size_t q) const {
        return {lists.data() + offsets[q], offsets[q + 1] - offsets[q]};
    }
    // From one vector of lists per query.
    static ProbePlan from(const std::vector<std::vector<std::uint32_t>>& per) {
        ProbePlan p;
        p.offsets.resize(per.size() + 1, 0);
        for (std::size_t q = 0; q < per.size(); ++q) p.offsets[q + 1] = p.offsets[q] + per[q].size();
        p.lists.reserve(p.offsets.back());
        for (const auto& v : per) p.lists.insert(p.lists.end(), v.begin(), v.end());
        return p;
    }
};

// Scans `lists` for query q into row q of the result.
void scan_query(const Partitions& store, const QuerySide& side, const float* query,
                std::span<const std::uint32_t> lists, const RowFilter* allowed, std::size_t k_eff, bool spread,
                float* out_scores, std::int64_t* out_ids) {
    NormalDotQuery q;
    side.prepare(query, q);
    std::vector<TopK::Entry> entries;
    if (!spread) {
        TopK top(k_eff);
        Scratch scratch;
        std::vector<float> buf;
        for (std::uint32_t l : lists)
            scan_range(store, side.plan, q, l, 0, static_cast<std::size_t>(store.list_size(l)), allowed, scratch, buf,
                       top);
        top.write_row(entries, out_scores, out_ids, k_eff);
        return;
    }
    struct Item {
        std::uint32_t list;
        std::size_t a, b;
    };
    std::vector<Item> items;
    for (std::uint32_t l : lists) {
        const std::size_t size = static_cast<std::size_t>(store.list_size(l));
        for (std::size_t a = 0; a < size; a += kChunkRows) items.push_back({l, a, std::min(size, a + kChunkRows)});
    }
    std::mutex mu;
    std::vector<float> kept_scores;
    std::vector<std::int64_t> kept_ids;
    parallel_for(0, items.size(), 1, [&](std::size_t lo, std::size_t hi) {
        TopK top(k_eff);
        Scratch scratch;
        std::vector<float> buf;
        for (std::size_t i = lo; i < hi; ++i)
            scan_range(store, side.plan, q, items[i].list, items[i].a, items[i].b, allowed, scratch, buf, top);
        std::vector<TopK::Entry> local;
        std::vector<float> s(k_eff);
        std::vector<std::int64_t> id(k_eff);
        top.write_row(local, s.data(), id.data(), k_eff);
        const std::lock_guard<std::mutex> lock(mu);
        for (std::size_t j = 0; j < k_eff && id[j] >= 0; ++j) kept_scores.push_back(s[j]), kept_ids.push_back(id[j]);
    });
    TopK top(k_eff);
    for (std::size_t j = 0; j < kept_ids.size(); ++j) top.push(kept_scores[j], static_cast<std::uint64_t>(kept_ids[j]));
    top.write_row(entries, out_scores, out_ids, k_eff);
}

// Queries [qa, qb) batched by list: each list probed by some of them is
// scanned once per group of up to kListGroup of its queries, the scores
// offered into each query's collector. The lists are split into ranges of
// about equal work (rows times queries), scanned as separate tasks with
// collectors of their own and merged exactly; one range writes its
// collectors straight out.
void scan_batch(const Partitions& store, const QuerySide& side, const float* queries, std::size_t qa, std::size_t qb,
                const ProbePlan& plan, const RowFilter* allowed, std::size_t k_eff, float* out_scores,
                std::int64_t* out_ids) {
    const std::size_t bq = qb - qa, dim = static_cast<std::size_t>(store.dim());
    const std::size_t nlist = static_cast<std::size_t>(store.nlist());
    const std::size_t rb = static_cast<std::size_t>(store.bytes_per_vec());
    std::vector<NormalDotQuery> prepared(bq);
    parallel_for(0, bq, 8, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) side.prepare(queries + (qa + i) * dim, prepared[i]);
    });
    // The queries of each list, ascending (a counting sort of the plan).
    std::vector<std::size_t> start(nlist + 1, 0);
    for (std::size_t q = qa; q < qb; ++q)
        for (std::uint32_t l : plan.of(q)) ++start[l + 1];
    for (std::size_t l = 0; l < nlist; ++l) start[l + 1] += start[l];
    std::vector<std::uint32_t> who(start.back());
    {
        std::vector<std::size_t> at(start.begin(), start.end() - 1);
        for (std::size_t q = qa; q < qb; ++q)
            for (std::uint32_t l : plan.of(q)) who[at[l]++] = static_cast<std::uint32_t>(q - qa);
    }
    // Ranges of lists: cut where the running work passes each share.
    std::uint64_t total = 0;
    for (std::size_t l = 0; l < nlist; ++l) total += store.list_size(l) * (start[l + 1] - start[l]);
    const std::size_t threads = loop_threads();
    const std::size_t ranges = threads <= 1 || total == 0 ? 1 : 4 * threads;
    std::vector<std::size_t> cut{0};
    {
        std::uint64_t run = 0;
        for (std::size_t l = 0; l < nlist; ++l) {
            run += store.list_size(l) * (start[l + 1] - start[l]);
            if (cut.size() < ranges && run * ranges >= total * cut.size()) cut.push_back(l + 1);
        }
        if (cut.back() != nlist) cut.push_back(nlist);
    }
    const std::size_t nr = cut.size() - 1;

    // Each range's collectors: slot[q] is query q's, or -1 when the range
    // holds none of its lists.
    struct Kept {
        std::vector<std::int32_t> slot;
        std::deque<TopK> tops;  // stable addresses as it grows
    };
    std::vector<Kept> kept(nr);
    parallel_for(0, nr, 1, [&](std::size_t lo, std::size_t hi) {
        Scratch scratch;
        std::vector<float> buf(kListGroup * kGroupTile);
        std::vector<std::uint8_t> ok(kGroupTile);
        std::vector<const NormalDotQuery*> ptrs(kListGroup);
        std::vector<TopK*> tops(kListGroup);
        for (std::size_t r = lo; r < hi; ++r) {
            Kept& K = kept[r];
            K.slot.assign(bq, -1);
            for (std::size_t l = cut[r]; l < cut[r + 1]; ++l) {
                const std::size_t size = static_cast<std::size_t>(store.list_size(l));
                if (size == 0) continue;
                const std::uint8_t* codes = store.list_codes(l);
                const std::uint32_t* rows = store.list_rows(l);
                for (std::size_t g0 = start[l]; g0 < start[l + 1]; g0 += kListGroup) {
                    const std::size_t gn = std::min(kListGroup, start[l + 1] - g0);
                    for (std::size_t i = 0; i < gn; ++i) {
                        const std::uint32_t q = who[g0 + i];
                        if (K.slot[q] < 0) {
                            K.slot[q] = static_cast<std::int32_t>(K.tops.size());
                            K.tops.emplace_back(k_eff);
                        }
                        ptrs[i] = &prepared[q];
                        tops[i] = &K.tops[static_cast<std::size_t>(K.slot[q])];
                    }
                    for (std::size_t t = 0; t < size; t += kGroupTile) {
                        const std::size_t count = std::min(kGroupTile, size - t);
                        const std::uint32_t* rr = rows + t;
                        if (allowed != nullptr) {
                            bool any = false;
                            for (std::size_t j = 0; j < count; ++j) {
                                ok[j] = rr[j] < allowed->n() && allowed->allows(rr[j]);
                                any = any || ok[j];
                            }
                            if (!any) continue;
                        }
                        normal_scores(side.plan, codes + t * rb, count, ptrs.data(), gn, buf.data(), count, scratch);
                        for (std::size_t i = 0; i < gn; ++i) {
                            TopK& top = *tops[i];
                            const float* s = buf.data() + i * count;
                            for (std::size_t j = 0; j < count; ++j) {
                                if (top.full() && s[j] < top.worst_score()) continue;
                                if (allowed != nullptr && !ok[j]) continue;
                                top.push(s[j], rr[j]);
                            }
                        }
                    }
                }
            }
        }
    });
    parallel_for(0, bq, 16, [&](std::size_t lo, std::size_t hi) {
        std::vector<TopK::Entry> entries;
        std::vector<float> s(k_eff);
        std::vector<std::int64_t> id(k_eff);
        for (std::size_t q = lo; q < hi; ++q) {
            float* os = out_scores + (qa + q) * k_eff;
            std::int64_t* oi = out_ids + (qa + q) * k_eff;
            if (nr == 1) {
                if (kept[0].slot[q] >= 0) kept[0].tops[static_cast<std::size_t>(kept[0].slot[q])].write_row(entries, os, oi, k_eff);
                continue;
            }
            TopK top(k_eff);
            for (const Kept& K : kept) {
                if (K.slot[q] < 0) continue;
                K.tops[static_cast<std::size_t>(K.slot[q])].write_row(entries, s.data(), id.data(), k_eff);
                for (std::size_t j = 0; j < k_eff && id[j] >= 0; ++j) top.push(s[j], static_cast<std::uint64_t>(id[j]));
            }
            top.write_row(entries, os, oi, k_eff);
        }
    });
}

// Every query of a search: plan() gives each query's lists (made once the
// frame has found work to do).
template <class MakePlan>
SearchResult scan_queries(const Partitions& store, const float* queries, std::size_t len, std::uint64_t k,
                          const RowFilter* allowed, MakePlan&& make_plan) {
    if (allowed != nullptr && allowed->n() != store.len())
        throw InvalidArgument(cat("allowed rows are over ", allowed->n(), " rows, the store holds ", store.len()));
    SearchResult res;
    const bool work = ranked_search_frame(store.dim(), allowed ? allowed->count() : store.len(), queries, len, k, res);
    if (res.k == 0) return res;
    const std::size_t total = static_cast<std::size_t>(res.nq * res.k);
    res.scores.assign(total, -std::numeric_limits<float>::infinity());
    res.ids.assign(total, -1);
    if (!work) return res;
    const QuerySide side{store, make_normal_dot_plan(store.book(), cpu_features())};
    const std::size_t nq = static_cast<std::size_t>(res.nq), k_eff = static_cast<std::size_t>(res.k);
    const std::size_t dim = static_cast<std::size_t>(store.dim());
    const ProbePlan plan = make_plan();
    const std::size_t threads = loop_threads();
    if (nq >= kBatchQueries * threads) {
        // Batches bounded by the collectors they keep.
        const std::size_t most = std::max(kListGroup, kBatchEntries / k_eff);
        const std::size_t batches = (nq + most - 1) / most, per = (nq + batches - 1) / batches;
        for (std::size_t qa = 0; qa < nq; qa += per)
            scan_batch(store, side, queries, qa, std::min(nq, qa + per), plan, allowed, k_eff, res.scores.data(),
                       res.ids.data());
        return res;
    }
    if (nq >= threads) {
        parallel_for(0, nq, 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t qi = lo; qi < hi; ++qi)
                scan_query(store, side, queries + qi * dim, plan.of(qi), allowed, k_eff, false,
                           res.scores.data() + qi * k_eff, res.ids.data() + qi * k_eff);
        });
        return res;
    }
    for (std::size_t qi = 0; qi < nq; ++qi)
        scan_query(store, side, queries + qi * dim, plan.of(qi), allowed, k_eff, true, res.scores.data() + qi * k_eff,
                   res.ids.data() + qi * k_eff);
    return res;
}

void check_queries(const Partitions& store, const float* queries, std::size_t len) {
    if (len % store.dim() != 0)
        throw InvalidArgument(cat("query length ", len, " is not a multiple of dim ", store.dim()));
    assert_all_finite(queries, len);
}

// The centroid scores of `count` queries: out[i * nlist + l] is normalised
// query i against centroid l. Centroids go in blocks, spread over the pool;
// a pair's score does not depend on the blocking (kernels/float_dot.hpp).
void centroid_scores(const Partitions& store, const float* q, std::size_t count, std::vector<float>& qn,
                     std::vector<float>& out) {
    const std::size_t dim = static_cast<std::size_t>(store.dim()), nlist = static_cast<std::size_t>(store.nlist());
    qn.resize(count * dim);
    out.resize(count * nlist);
    normalise_rows(q, count, dim, qn.data());
    const std::size_t blocks = (nlist + kCentroidBlock - 1) / kCentroidBlock;
    parallel_for(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t b = lo; b < hi; ++b) {
            const std::size_t c0 = b * kCentroidBlock, nc = std::min(kCentroidBlock, nlist - c0);
            float_dots(qn.data(), count, store.centroids() + c0 * dim, nc, dim, out.data() + c0, nlist);
        }
    });
}

// Each query's lists by centroid order: the best `first` of them, then
// further ones while fewer than `need` allowed rows are covered (counts[l]
// allowed in list l, or counted as met when `counts` is empty).
ProbePlan plan_probes(const Partitions& store, const float* queries, std::size_t nq, std::size_t first,
                      std::uint64_t need, const RowFilter* allowed, const std::vector<std::uint64_t>& counts) {
    const std::size_t nlist = static_cast<std::size_t>(store.nlist()), dim = static_cast<std::size_t>(store.dim());
    std::vector<std::vector<std::uint32_t>> per(nq);
    const std::size_t blocks = (nq + kProbeBlock - 1) / kProbeBlock;
    parallel_for(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
        std::vector<float> qn, s;
        std::vector<std::uint32_t> order(nlist);
        for (std::size_t b = lo; b < hi; ++b) {
            const std::size_t q0 = b * kProbeBlock, count = std::min(kProbeBlock, nq - q0);
            centroid_scores(store, queries + q0 * dim, count, qn, s);
            for (std::size_t i = 0; i < count; ++i) {
                const float* si = s.data() + i * nlist;
                std::vector<std::uint32_t>& lists = per[q0 + i];
                std::iota(order.begin(), order.end(), 0u);
                order_lists(si, first, order, 0);
                lists.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(first));
                const auto allowed_of = [&](std::uint32_t l) {
                    return counts.empty() ? allowed_in(store, l, allowed) : counts[l];
                };
                std::uint64_t covered = 0;
                for (std::uint32_t l : lists) covered += allowed_of(l);
                // Further lists in centroid order until the query can fill its row.
                for (std::size_t j = first; j < nlist && covered < need; ++j) {
                    if (j == first) order_lists(si, nlist, order, first);
                    lists.push_back(order[j]);
                    covered += allowed_of(order[j]);
                }
            }
        }
    });
    return ProbePlan::from(per);
}

}  // namespace

// ---------------------------------------------------------------------------
// Store.

Partitions::Partitions(std::uint64_t dim, std::uint8_t bits)
    : book_(&checked_book(dim, bits)), dim_(dim), bits_(bits), row_bytes_(normal_row_bytes(dim, bits)) {}

Partitions::Partitions(std::uint64_t dim, std::uint8_t bits, const float* centroids, std::size_t nlist)
    : Partitions(dim, bits) {
    if (nlist == 0) throw InvalidArgument("Partitions needs at least one centroid");
    if (nlist > MAX_VECTORS) throw InvalidArgument(cat("Partitions nlist ", nlist, " exceeds ", MAX_VECTORS));
    if (!all_finite(centroids, nlist * dim)) throw InvalidArgument(NON_FINITE_ASSERT);
    nlist_ = nlist;
    centroids_.resize(nlist * dim);
    normalise_rows(centroids, nlist, static_cast<std::size_t>(dim), centroids_.data());
    lists_.resize(nlist);
}

void Partitions::assert_writable() const {
    if (is_mapped()) throw InvalidArgument(kReadOnlyMessage);
}

Partitions::Where Partitions::locate(std::uint64_t row) const {
    if (!is_mapped()) return where_[static_cast<std::size_t>(row)];
    // A mapped file's positions are not checked on open: one out of range
    // is refused here, before it addresses anything.
    const std::uint32_t flat = view_flat_[row];
    if (flat >= n_) throw InvalidArgument(cat("Partitions file: row ", row, " has position ", flat, " of ", n_));
    const auto l = static_cast<std::uint32_t>(std::upper_bound(offsets_.begin(), offsets_.end(), flat) -
                                              offsets_.begin() - 1);
    return Where{l, static_cast<std::uint32_t>(flat - offsets_[l])};
}

const std::uint8_t* Partitions::row_codes(std::uint64_t row) const {
    const Where w = locate(row);
    return lists_[w.list].codes() + std::size_t{w.pos} * row_bytes_;
}

void Partitions::reserve(std::uint64_t n) {
    if (n <= n_) return;
    assert_writable();
    (void)grow_len(n_, n - n_, row_bytes_);
    grow_capacity(where_, static_cast<std::size_t>(n));
}

void Partitions::add(const float* vectors, std::size_t len) {
    assert_writable();
    TARNEL_ASSERT(len % dim_ == 0, "vectors length must be a multiple of dim");
    assert_all_finite(vectors, len);
    const std::size_t rows = len / static_cast<std::size_t>(dim_);
    (void)grow_len(n_, rows, row_bytes_);
    if (rows == 0) return;
    const std::size_t dim = static_cast<std::size_t>(dim_), rb = static_cast<std::size_t>(row_bytes_);
    BigBuffer<std::uint8_t> codes(rows * rb);
    std::vector<std::uint32_t> label(rows);
    parallel_for(0, rows, std::max<std::size_t>(1, 16384 / dim), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) normal_encode_row(*book_, vectors + r * dim, codes.data() + r * rb);
    });
    assign_to_centroids(vectors, rows, dim, centroids_.data(), static_cast<std::size_t>(nlist_), label.data());

    // Room first (the only step that can fail), then the appends, which cannot.
    std::vector<std::size_t> count(static_cast<std::size_t>(nlist_), 0);
    for (std::uint32_t l : label) ++count[l];
    make_room(where_, static_cast<std::size_t>(n_) + rows);
    for (std::size_t l = 0; l < count.size(); ++l) {
        if (count[l] == 0) continue;
        List& L = lists_[l];
        make_room(L.own_rows, static_cast<std::size_t>(L.n) + count[l]);
        make_room(L.own_codes, static_cast<std::size_t>(L.n + count[l]) * rb);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        List& L = lists_[label[r]];
        const std::size_t pos = L.own_rows.size();
        L.own_rows.push_back(static_cast<std::uint32_t>(n_ + r));
        L.own_codes.resize((pos + 1) * rb);
        std::memcpy(L.own_codes.data() + pos * rb, codes.data() + r * rb, rb);
        where_.push_back(Where{label[r], static_cast<std::uint32_t>(pos)});
    }
    for (std::size_t l = 0; l < count.size(); ++l) lists_[l].n = lists_[l].own_rows.size();
    n_ += rows;
}

void Partitions::truncate_lists(std::uint64_t n) {
    for (List& L : lists_) {
        const std::size_t keep = static_cast<std::size_t>(
            std::lower_bound(L.own_rows.begin(), L.own_rows.end(), static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX))) -
            L.own_rows.begin());
        L.own_rows.resize(keep);
        L.own_codes.resize(keep * static_cast<std::size_t>(row_bytes_));
        L.n = keep;
    }
    where_.resize(static_cast<std::size_t>(n));
}

void Partitions::undo_adds_after(std::uint64_t n) {
    TARNEL_ASSERT(n <= n_, cat("truncate to ", n, " rows of a store holding ", n_));
    if (n == n_) return;
    assert_writable();
    truncate_lists(n);
    n_ = n;
}

void Partitions::drop_unfinished_add() {
    if (!is_mapped()) truncate_lists(n_);
}

Partitions Partitions::take_rows(const std::uint32_t* rows, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i)
        TARNEL_ASSERT(rows[i] < n_, cat("take_rows: row ", rows[i], " out of range (", n_, " rows)"));
    Partitions out(dim_, bits_);
    out.nlist_ = nlist_;
    out.centroids_ = centroids_;
    out.lists_.resize(static_cast<std::size_t>(nlist_));
    std::vector<Where> at(count);
    std::vector<std::size_t> sizes(static_cast<std::size_t>(nlist_), 0);
    for (std::size_t i = 0; i < count; ++i) {
        at[i] = locate(rows[i]);
        ++sizes[at[i].list];
    }
    const std::size_t rb = static_cast<std::size_t>(row_bytes_);
    for (std::size_t l = 0; l < sizes.size(); ++l) {
        out.lists_[l].own_rows.reserve(sizes[l]);
        out.lists_[l].own_codes.reserve(sizes[l] * rb);
    }
    out.where_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        List& L = out.lists_[at[i].list];
        const std::size_t pos = L.own_rows.size();
        L.own_rows.push_back(static_cast<std::uint32_t>(i));
        L.own_codes.resize((pos + 1) * rb);
        std::memcpy(L.own_codes.data() + pos * rb, lists_[at[i].list].codes() + std::size_t{at[i].pos} * rb, rb);
        out.where_.push_back(Where{at[i].list, static_cast<std::uint32_t>(pos)});
    }
    for (List& L : out.lists_) L.n = L.own_rows.size();
    out.n_ = count;
    return out;
}

std::uint64_t Partitions::byte_size() const noexcept {
    return n_ * row_bytes_ + n_ * 4 + (is_mapped() ? n_ * 4 : n_ * sizeof(Where)) + nlist_ * dim_ * 4 +
           offsets_.size() * 8;
}

std::vector<std::uint64_t> Partitions::list_sizes() const {
    std::vector<std::uint64_t> out(lists_.size());
    for (std::size_t l = 0; l < lists_.size(); ++l) out[l] = lists_[l].n;
    return out;
}

std::vector<std::uint64_t> Partitions::list_counts(const RowFilter* allowed) const {
    if (allowed == nullptr || allowed->all()) {
        if (allowed != nullptr && allowed->n() != n_)
            throw InvalidArgument(cat("allowed rows are over ", allowed->n(), " rows, the store holds ", n_));
        return list_sizes();
    }
    if (allowed->n() != n_)
        throw InvalidArgument(cat("allowed rows are over ", allowed->n(), " rows, the store holds ", n_));
    std::vector<std::uint64_t> out(lists_.size(), 0);
    if (allowed->count() * kSparseCount < n_) {
        // Few allowed rows: each one's list.
        for (std::uint32_t r : allowed->rows()) ++out[locate(r).list];
        return out;
    }
    parallel_for(0, lists_.size(), 16, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t l = lo; l < hi; ++l) out[l] = allowed_in(*this, l, allowed);
    });
    return out;
}

std::string Partitions::repr() const {
    return cat("Partitions(dim=", dim_, ", bits=", unsigned{bits_}, ", nlist=", nlist_, ", n=", n_, ")");
}

// ---------------------------------------------------------------------------
// Searches.

SearchResult Partitions::search(const float* queries, std::size_t len, std::uint64_t k, std::uint64_t nprobe,
                                const RowFilter* allowed) const {
    if (nprobe == 0) throw InvalidArgument("nprobe must be at least 1");
    check_queries(*this, queries, len);
    const std::size_t nq = len / static_cast<std::size_t>(dim_);
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(nprobe, nlist_));
    const std::uint64_t need = std::min(k, allowed ? allowed->count() : n_);
    return scan_queries(*this, queries, len, k, allowed, [&] {
        // Allowed rows per list counted once when the queries' lists are
        // likely to cover the store, else per list as each query meets it.
        std::vector<std::uint64_t> counts;
        if (allowed == nullptr || nq * first >= nlist_) counts = list_counts(allowed);
        return plan_probes(*this, queries, nq, first, need, allowed, counts);
    });
}

Partitions::Probe Partitions::probe(const float* queries, std::size_t len, std::uint64_t nprobe) const {
    check_queries(*this, queries, len);
    const std::size_t nlist = static_cast<std::size_t>(nlist_), dim = static_cast<std::size_t>(dim_);
    Probe out;
    out.nq = len / dim;
    out.p = std::min<std::uint64_t>(nprobe, nlist_);
    const std::size_t p = static_cast<std::size_t>(out.p);
    out.scores.resize(static_cast<std::size_t>(out.nq) * p);
    out.lists.resize(static_cast<std::size_t>(out.nq) * p);
    const std::size_t blocks = (static_cast<std::size_t>(out.nq) + kProbeBlock - 1) / kProbeBlock;
    parallel_for(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
        std::vector<float> qn, s;
        std::vector<std::uint32_t> order(nlist);
        for (std::size_t b = lo; b < hi; ++b) {
            const std::size_t q0 = b * kProbeBlock, count = std::min<std::size_t>(kProbeBlock, out.nq - q0);
            centroid_scores(*this, queries + q0 * dim, count, qn, s);
            for (std::size_t i = 0; i < count; ++i) {
                const float* si = s.data() + i * nlist;
                const std::size_t qi = q0 + i;
                std::iota(order.begin(), order.end(), 0u);
                order_lists(si, p, order, 0);
                for (std::size_t j = 0; j < p; ++j) {
                    out.scores[qi * p + j] = si[order[j]];
                    out.lists[qi * p + j] = order[j];
                }
            }
        }
    });
    return out;
}

SearchResult Partitions::search_lists(const float* queries, std::size_t len, std::uint64_t k, const std::int64_t* lists,
                                      std::size_t p, const RowFilter* allowed) const {
    check_queries(*this, queries, len);
    const std::size_t nq = len / static_cast<std::size_t>(dim_);
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(nlist_));
    for (std::size_t qi = 0; qi < nq; ++qi) {
        std::fill(seen.begin(), seen.end(), 0);
        for (std::size_t j = 0; j < p; ++j) {
            const std::int64_t l = lists[qi * p + j];
            if (l == -1) continue;
            if (l < 0 || static_cast<std::uint64_t>(l) >= nlist_)
                throw InvalidArgument(cat("list ", l, " of query ", qi, " out of range (", nlist_, " lists)"));
            if (seen[static_cast<std::size_t>(l)]++)
                throw InvalidArgument(cat("list ", l, " given twice for query ", qi));
        }
    }
    return scan_queries(*this, queries, len, k, allowed, [&] {
        ProbePlan plan;
        plan.offsets.assign(nq + 1, 0);
        for (std::size_t qi = 0; qi < nq; ++qi) {
            for (std::size_t j = 0; j < p; ++j)
                if (lists[qi * p + j] >= 0) plan.lists.push_back(static_cast<std::uint32_t>(lists[qi * p + j]));
            plan.offsets[qi + 1] = plan.lists.size();
        }
        return plan;
    });
}

SearchResult Partitions::search_asymmetric_subset_ragged(const float* queries, std::size_t len,
                                                         const std::uint64_t* offsets, const std::uint32_t* candidates,
                                                         std::size_t n_candidates, std::uint64_t k) const {
    check_queries(*this, queries, len);
    const std::size_t dim = static_cast<std::size_t>(dim_), nq = len / dim;
    const CandidateLists lists{nq, offsets, candidates, n_candidates};
    check_candidate_lists(n_, lists);
    const NormalDotPlan plan = make_normal_dot_plan(*book_, cpu_features());
    const auto family = normal_family(AsymSide{*book_}, plan);
    const std::size_t rb = static_cast<std::size_t>(row_bytes_);
    return rerank_result_at(
        [&](std::size_t q, const std::uint8_t* rows) { return packed_scorer(family, queries + q * dim, dim, rows, rb, 1); },
        [&](std::uint32_t id) { return row_codes(id); }, rb, lists, k,
        std::min<std::uint64_t>(k, widest_list(lists)));
}

}  // namespace tarnel
