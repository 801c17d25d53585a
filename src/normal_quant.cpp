// The NormalRankQuant store and its three searches.
//
// Every search prepares its queries once (int8 vectors laid out for the dot
// kernel chosen for this processor) and scores blocks of them against tiles
// of rows through kernels/normal_dot.hpp, with the packed-code Scorer
// (base/packed_scorer.hpp); ranked_scan (scan.hpp) decides how the work
// spreads and keeps each query's best k, and rerank.hpp reranks
// candidate lists.
#include "normal_quant.hpp"

#include <algorithm>
#include <vector>

#include "base/checks.hpp"
#include "base/cpu.hpp"
#include "base/packed_scorer.hpp"
#include "base/parallel.hpp"
#include "rerank.hpp"
#include "base/scratch.hpp"
#include "kernels/normal_dot.hpp"
#include "normal_family.hpp"
#include "kernels/offer.hpp"
#include "scan.hpp"
#include "transform.hpp"

namespace tarnel {

namespace {

// Queries one pass over the rows serves: a group's prepared queries stay
// cache-resident while the rows stream past.
constexpr std::size_t kScanGroup = 64;

// Runs inside the constructor's initialiser list, so an index with a width or dim outside the
// accepted ranges is never completed. The constructor keeps the address of the returned book for
// as long as the index lives, so this has to be a long-lived object and not a temporary.
const NormalCodeBook& checked_book(std::uint64_t dim, std::uint8_t bits) {
    TARNEL_ASSERT(is_normal_code_width(bits), cat("NormalRankQuant bits must be 2, 3, 4, or 5, got ", unsigned{bits}));
    TARNEL_ASSERT(dim >= MIN_RANK_DIM && dim <= MAX_DIM,
                  cat("NormalRankQuant dim must be in [", MIN_RANK_DIM, ", ", MAX_DIM, "], got ", dim));
    return normal_code_book(dim, bits);
}

}  // namespace

// ---------------------------------------------------------------------------
// Store.

NormalRankQuant::NormalRankQuant(std::uint64_t dim, std::uint8_t bits)
    : rows_(normal_row_bytes(dim, bits)), book_(&checked_book(dim, bits)), dim_(dim), bits_(bits) {}

NormalRankQuant NormalRankQuant::from_parts(std::uint64_t dim, std::uint8_t bits, std::uint64_t n,
                                            BigBuffer<std::uint8_t>&& codes) {
    // The constructor checks dim and bits first, so bytes_per_vec() below is computed from
    // accepted values.
    NormalRankQuant index(dim, bits);
    std::uint64_t expected = 0;
    // The size is compared only once n * bytes_per_vec() is known not to wrap. At dim 384 and 3
    // bits a row is 384 * 3 / 8 = 144 bytes, so 10 rows need exactly 1440. Only the length is
    // checked here, not what the rows contain.
    TARNEL_ASSERT(!mul_overflows(n, index.bytes_per_vec(), &expected) && codes.size() == expected,
                  cat("codes length (", codes.size(), ") must be n * bytes_per_vec (", n, " * ",
                      index.bytes_per_vec(), ")"));
    index.rows_ = RowStore<std::uint8_t>::from_parts(index.bytes_per_vec(), n, std::move(codes));
    return index;
}

// Checks dim and bits only. The caller must make sure that codes holds n * bytes_per_vec() bytes
// and that keep owns the memory behind it; load passes the mapped file itself.
NormalRankQuant NormalRankQuant::view(std::uint64_t dim, std::uint8_t bits, std::uint64_t n,
                                      const std::uint8_t* codes, std::shared_ptr<const void> keep) {
    NormalRankQuant index(dim, bits);
    index.rows_ = RowStore<std::uint8_t>::view(index.bytes_per_vec(), n, codes, std::move(keep));
    return index;
}

NormalRankQuant NormalRankQuant::take_rows(const std::uint32_t* rows, std::size_t count) const {
    // Every id is checked before anything is copied. Repeated ids are accepted, and each gives its
    // own row in the result.
    for (std::size_t i = 0; i < count; ++i)
        TARNEL_ASSERT(rows[i] < len(), cat("take_rows: row ", rows[i], " out of range (", len(), " rows)"));
    NormalRankQuant out(dim_, bits_);
    out.rows_ = rows_.gather(rows, count);
    return out;
}

void NormalRankQuant::reserve(std::uint64_t n) {
    // Asking for no more than is already held does nothing, and the early return also keeps the
    // unsigned difference below from wrapping.
    if (n <= rows_.n()) return;
    (void)grow_len(rows_.n(), n - rows_.n(), bytes_per_vec());
    rows_.reserve(n);
}

void NormalRankQuant::add(const float* vectors, std::size_t len) {
    TARNEL_ASSERT(dim_ != 0 && len % dim_ == 0, "vectors length must be a multiple of dim");
    // Ranking needs an order among the coordinates, and a NaN compares false with everything, so
    // the values are checked before any row is encoded.
    assert_all_finite(vectors, len);
    const std::size_t row_bytes = static_cast<std::size_t>(bytes_per_vec());
    const std::uint64_t rows = len / dim_;
    // The growth is checked before the store is touched, so a size that is refused here leaves the
    // rows as they were.
    const GrowLen grown = grow_len(rows_.n(), rows, row_bytes);
    const std::size_t dim = static_cast<std::size_t>(dim_);
    const NormalCodeBook& book = *book_;
    // rank -> code -> packed row, straight into the store (normal_encode_row
    // with its buffers kept across the rows of a range).
    rows_.append(rows, grown.elems, std::max<std::size_t>(1, 16384 / dim),
                 [&](std::size_t lo, std::size_t hi, std::uint8_t* dst) {
                     // Both buffers belong to one call of the lambda, so ranges running at the
                     // same time share no writable memory except their separate parts of the
                     // store.
                     std::vector<std::uint16_t> ranks(dim);
                     std::vector<std::uint8_t> codes(dim);
                     for (std::size_t r = lo; r < hi; ++r) {
                         rank_row(vectors + r * dim, dim, ranks.data());
                         // A value reaches its code only through its rank, so a vector and its
                         // double are stored as the same row.
                         for (std::size_t i = 0; i < dim; ++i) codes[i] = book.code_of_rank[ranks[i]];
                         // Input rows are counted from the start of the batch but dst from the
                         // start of the range: with lo = 42, row 43 is written row_bytes past dst.
                         normal_pack_row(codes.data(), dim, book.bits, dst + (r - lo) * row_bytes);
                     }
                 });
}

std::uint64_t NormalRankQuant::swap_remove(std::uint64_t idx) { return rows_.swap_remove(idx); }

std::string NormalRankQuant::repr() const {
    return cat("NormalRankQuant(dim=", dim_, ", bits=", unsigned{bits_}, ", n=", len(), ")");
}

// ---------------------------------------------------------------------------
// Searches.

namespace {

// The path shared by the symmetric and asymmetric searches; side alone decides how a query is
// turned into the vector that is scored. A null filter means that every row may be returned.
template <class Side>
SearchResult whole_index_search(const NormalRankQuant& index, Side side, const float* queries, std::size_t len,
                                std::uint64_t k, const RowFilter* filter = nullptr) {
    SearchResult res;
    // Has to come first, since it fills in the nq and k that size everything below. With a filter,
    // the allowed count takes the place of the row count.
    const bool work = ranked_search_frame(index.dim(), filter ? filter->count() : index.len(), queries, len, k, res);
    if (res.k == 0) return res;
    const std::size_t total = static_cast<std::size_t>(res.nq * res.k);
    res.scores.assign(total, 0.0f);
    // An id of -1 marks a slot without a result, which callers must test before using the id as a
    // row.
    res.ids.assign(total, -1);
    if (!work) return res;
    const NormalDotPlan plan = make_normal_dot_plan(index.book(), cpu_features());
    const std::size_t dim = static_cast<std::size_t>(index.dim());
    const auto family = normal_family(side, plan);
    const auto scorer = packed_scorer(family, queries, dim, index.code_data(),
                                      static_cast<std::size_t>(index.bytes_per_vec()), kScanGroup);
    // The scan walks the full row count even with a filter, so the ids it returns are already rows
    // of this index.
    ranked_scan(scorer, static_cast<std::size_t>(res.nq), static_cast<std::size_t>(index.len()),
                static_cast<std::size_t>(res.k), kScanGroup, res.scores.data(), res.ids.data(), filter);
    return res;
}

}  // namespace

SearchResult NormalRankQuant::search(const float* queries, std::size_t len, std::uint64_t k) const {
    return whole_index_search(*this, SymSide{*book_}, queries, len, k);
}

SearchResult NormalRankQuant::search_asymmetric(const float* queries, std::size_t len, std::uint64_t k) const {
    return whole_index_search(*this, AsymSide{*book_}, queries, len, k);
}

SearchResult NormalRankQuant::search_asymmetric_allowed(const float* queries, std::size_t len, std::uint64_t k,
                                                       const RowFilter& filter) const {
    TARNEL_ASSERT_EQ(filter.n(), this->len());
    if (filter.all()) return search_asymmetric(queries, len, k);
    // The number of queries, 768 / 384 = 2 for 768 floats at dim 384, helps decide whether copying
    // the allowed rows pays off. Either branch has to return the same rows.
    if (!filter.gather(len / static_cast<std::size_t>(dim_))) return whole_index_search(*this, AsymSide{*book_}, queries, len, k, &filter);
    // The allowed rows side by side, scanned like a whole index; their
    // positions map back to rows, ascending like the rows, so ties keep
    // their order.
    const std::vector<std::uint32_t>& rows = filter.rows();
    SearchResult res = take_rows(rows.data(), rows.size()).search_asymmetric(queries, len, k);
    // With allowed rows 4, 9 and 30, position 2 becomes id 30. An id of -1 is left alone, as
    // casting it to an unsigned index would read far outside the list.
    for (std::int64_t& id : res.ids)
        if (id >= 0) id = rows[static_cast<std::size_t>(id)];
    return res;
}

namespace {

// Every subset search: the checked lists, rows of `cols` columns.
SearchResult subset_rerank(const NormalRankQuant& index, const float* queries, const CandidateLists& lists,
                           std::uint64_t k, std::uint64_t cols) {
    // The plan and family are made once and captured by reference by the callback below, so they
    // must outlive the rerank_result call.
    const NormalDotPlan plan = make_normal_dot_plan(index.book(), cpu_features());
    const auto family = normal_family(AsymSide{index.book()}, plan);
    const std::size_t dim = static_cast<std::size_t>(index.dim());
    const std::size_t row_bytes = static_cast<std::size_t>(index.bytes_per_vec());
    // Each scorer serves a single query, hence the group size of 1: queries have different
    // candidates and cannot share a pass over the rows.
    return rerank_result(
        [&](std::size_t q, const std::uint8_t* rows) {
            return packed_scorer(family, queries + q * dim, dim, rows, row_bytes, 1);
        },
        index.code_data(), row_bytes, lists, k, cols);
}

}  // namespace

SearchResult NormalRankQuant::search_asymmetric_subset(const float* query, std::size_t len,
                                                       const std::uint32_t* candidates, std::size_t n_candidates,
                                                       std::uint64_t k) const {
    TARNEL_ASSERT_EQ(len, dim_);
    assert_all_finite(query, len);
    check_subset_candidates(this->len(), candidates, n_candidates);
    // A single list in offset form: query 0 owns candidates 0 up to n_candidates.
    const std::uint64_t offsets[2] = {0, n_candidates};
    return subset_rerank(*this, query, CandidateLists{1, offsets, candidates, n_candidates}, k,
                         std::min<std::uint64_t>(n_candidates, k));
}

SearchResult NormalRankQuant::search_asymmetric_subset_batched(const float* queries, std::size_t len,
                                                               const std::uint32_t* candidates, std::size_t m,
                                                               std::uint64_t k) const {
    TARNEL_ASSERT(dim_ > 0 && len % dim_ == 0, cat("query length ", len, " is not a multiple of dim ", dim_));
    const std::size_t nq = len / static_cast<std::size_t>(dim_);
    assert_all_finite(queries, len);
    // Lists are checked one by one because the limit of len() ids holds per list; the whole matrix
    // may contain more.
    for (std::size_t q = 0; q < nq; ++q) check_subset_candidates(this->len(), candidates + q * m, m);
    // Equal lists are the ragged case with offsets q * m.
    std::vector<std::uint64_t> offsets(nq + 1);
    // For 3 queries with m = 4 the offsets are 0, 4, 8, 12; the extra last entry closes the final
    // list.
    for (std::size_t q = 0; q <= nq; ++q) offsets[q] = std::uint64_t{q} * m;
    return subset_rerank(*this, queries, CandidateLists{nq, offsets.data(), candidates, nq * m}, k,
                         std::min<std::uint64_t>(m, k));
}

SearchResult NormalRankQuant::search_asymmetric_subset_ragged(const float* queries, std::size_t len,
                                                              const std::uint64_t* offsets,
                                                              const std::uint32_t* candidates,
                                                              std::size_t n_candidates, std::uint64_t k) const {
    TARNEL_ASSERT(dim_ > 0 && len % dim_ == 0, cat("query length ", len, " is not a multiple of dim ", dim_));
    const std::size_t nq = len / static_cast<std::size_t>(dim_);
    assert_all_finite(queries, len);
    const CandidateLists lists{nq, offsets, candidates, n_candidates};
    // Must precede widest_list and the rerank, which both rely on the offsets being well formed.
    check_candidate_lists(this->len(), lists);
    // Lists of 2, 7 and 0 candidates give 5 columns for k = 5 and 7 columns for k = 10.
    return subset_rerank(*this, queries, lists, k, std::min<std::uint64_t>(k, widest_list(lists)));
}

}  // namespace tarnel
