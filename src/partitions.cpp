// The partition store: adds (coded and assigned in parallel, appended to
// their lists), the searches over probed lists, and the row operations.
//
// A search decides each query's lists first (the nprobe best, then more in
// centroid order while fewer allowed rows than it keeps are covered), then
// scans them: many queries run a query per task, each list streamed through
// normal_scores into the query's collector; fewer queries than threads cut
// their lists into chunks scored as separate tasks with collectors of their
// own, merged exactly (a collector keeps the first k in (score desc, row
// asc) order whatever order the candidates come in).
#include "partitions.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>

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

const NormalCodeBook& checked_book(std::uint64_t dim, std::uint8_t bits) {
    if (!is_normal_code_width(bits))
        throw InvalidArgument(cat("Partitions bits must be 2, 3, 4, or 5, got ", unsigned{bits}));
    if (dim < MIN_RANK_DIM || dim > MAX_DIM)
        throw InvalidArgument(cat("Partitions dim must be in [", MIN_RANK_DIM, ", ", MAX_DIM, "], got ", dim));
    return normal_code_book(dim, bits);
}

// Grows a vector's capacity geometrically to hold `need`.
template <class V>
void make_room(V& v, std::size_t need) {
    if (need > v.capacity()) v.reserve(std::max(need, v.capacity() * 2));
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

// Scans `lists` for query q into row q of the result.
void scan_query(const Partitions& store, const QuerySide& side, const float* query,
                const std::vector<std::uint32_t>& lists, const RowFilter* allowed, std::size_t k_eff, bool spread,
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

// Every query of a search: choose(qi, lists) gives query qi's lists.
template <class Choose>
SearchResult scan_queries(const Partitions& store, const float* queries, std::size_t len, std::uint64_t k,
                          const RowFilter* allowed, Choose&& choose) {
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
    if (nq >= loop_threads()) {
        parallel_for(0, nq, 1, [&](std::size_t lo, std::size_t hi) {
            std::vector<std::uint32_t> lists;
            for (std::size_t qi = lo; qi < hi; ++qi) {
                choose(qi, lists);
                scan_query(store, side, queries + qi * dim, lists, allowed, k_eff, false, res.scores.data() + qi * k_eff,
                           res.ids.data() + qi * k_eff);
            }
        });
        return res;
    }
    std::vector<std::uint32_t> lists;
    for (std::size_t qi = 0; qi < nq; ++qi) {
        choose(qi, lists);
        scan_query(store, side, queries + qi * dim, lists, allowed, k_eff, true, res.scores.data() + qi * k_eff,
                   res.ids.data() + qi * k_eff);
    }
    return res;
}

void check_queries(const Partitions& store, const float* queries, std::size_t len) {
    if (len % store.dim() != 0)
        throw InvalidArgument(cat("query length ", len, " is not a multiple of dim ", store.dim()));
    assert_all_finite(queries, len);
}

// The centroid scores of one query: its normalised vector against every centroid.
void centroid_scores(const Partitions& store, const float* q, std::vector<float>& qn, std::vector<float>& s) {
    const std::size_t dim = static_cast<std::size_t>(store.dim()), nlist = static_cast<std::size_t>(store.nlist());
    qn.resize(dim);
    s.resize(nlist);
    normalise_rows(q, 1, dim, qn.data());
    float_dots(qn.data(), 1, store.centroids(), nlist, dim, s.data(), nlist);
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
    where_.reserve(static_cast<std::size_t>(n));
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

std::string Partitions::repr() const {
    return cat("Partitions(dim=", dim_, ", bits=", unsigned{bits_}, ", nlist=", nlist_, ", n=", n_, ")");
}

// ---------------------------------------------------------------------------
// Searches.

SearchResult Partitions::search(const float* queries, std::size_t len, std::uint64_t k, std::uint64_t nprobe,
                                const RowFilter* allowed) const {
    if (nprobe == 0) throw InvalidArgument("nprobe must be at least 1");
    check_queries(*this, queries, len);
    const std::size_t nlist = static_cast<std::size_t>(nlist_), dim = static_cast<std::size_t>(dim_);
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(nprobe, nlist_));
    const std::uint64_t need = std::min(k, allowed ? allowed->count() : n_);
    return scan_queries(*this, queries, len, k, allowed, [&](std::size_t qi, std::vector<std::uint32_t>& lists) {
        std::vector<float> qn, s;
        centroid_scores(*this, queries + qi * dim, qn, s);
        std::vector<std::uint32_t> order(nlist);
        std::iota(order.begin(), order.end(), 0u);
        order_lists(s.data(), first, order, 0);
        lists.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(first));
        std::uint64_t covered = 0;
        for (std::uint32_t l : lists) covered += allowed_in(*this, l, allowed);
        // Further lists in centroid order until the query can fill its row.
        for (std::size_t i = first; i < nlist && covered < need; ++i) {
            if (i == first) order_lists(s.data(), nlist, order, first);
            lists.push_back(order[i]);
            covered += allowed_in(*this, order[i], allowed);
        }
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
    parallel_for(0, static_cast<std::size_t>(out.nq), 1, [&](std::size_t lo, std::size_t hi) {
        std::vector<float> qn, s;
        std::vector<std::uint32_t> order(nlist);
        for (std::size_t qi = lo; qi < hi; ++qi) {
            centroid_scores(*this, queries + qi * dim, qn, s);
            std::iota(order.begin(), order.end(), 0u);
            order_lists(s.data(), p, order, 0);
            for (std::size_t j = 0; j < p; ++j) {
                out.scores[qi * p + j] = s[order[j]];
                out.lists[qi * p + j] = order[j];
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
    return scan_queries(*this, queries, len, k, allowed, [&](std::size_t qi, std::vector<std::uint32_t>& out) {
        out.clear();
        for (std::size_t j = 0; j < p; ++j)
            if (lists[qi * p + j] >= 0) out.push_back(static_cast<std::uint32_t>(lists[qi * p + j]));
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
