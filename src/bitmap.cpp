/*
 * Packs float vectors into one bit row each, marking their n_top largest coordinates, and ranks
 * rows for a query by how many marked coordinates they share. Queries are packed by query_bitmaps
 * into temporary words. Whole-index searches then meet in shortlists, which hands those words to
 * bit_scan_shortlists; a search over given ids counts overlaps in body_overlap_scores_subset and
 * sorts them here. Both routes order by complemented overlap and then id, so the higher overlap
 * comes first and ties go to the lower id.
 */
#include "bitmap.hpp"

#include <algorithm>
#include <limits>

#include "base/checks.hpp"
#include "base/select.hpp"
#include "base/scratch.hpp"
#include "bit_scan.hpp"
#include "word_bitmap.hpp"

namespace tarnel {

namespace {

std::uint64_t checked_words(std::uint64_t dim, std::uint64_t n_top) {
    if (dim == 0 || dim % 64 != 0) throw InvalidArgument("dim must be a positive multiple of 64");
    // Together with the multiple-of-64 rule this makes 65472 (1023 words) the largest dim
    // accepted.
    if (dim > MAX_DIM)
        throw InvalidArgument(cat("dim ", dim, " exceeds the maximum bitmap dimension ", MAX_DIM, " (u16 rank invariant)"));
    // With n_top equal to dim every bit of a row would be set, and all rows would tie.
    if (n_top == 0 || n_top >= dim)
        throw InvalidArgument(cat("n_top must satisfy 0 < n_top < dim (got n_top = ", n_top, ", dim = ", dim, ")"));
    return dim / 64;
}

}  // namespace

// rows_ is declared first, so checked_words runs before the other members are set and bad
// arguments throw before a row store exists.
Bitmap::Bitmap(std::uint64_t dim, std::uint64_t n_top) : rows_(checked_words(dim, n_top)), dim_(dim), n_top_(n_top) {}

Bitmap Bitmap::from_parts(std::uint64_t dim, std::uint64_t n_top, std::uint64_t n, BigBuffer<std::uint64_t>&& words) {
    // The constructor repeats the dim and n_top checks; its empty row store is then replaced by
    // one built from words.
    Bitmap index(dim, n_top);
    index.rows_ = RowStore<std::uint64_t>::from_parts(dim / 64, n, std::move(words));
    return index;
}

// Ties at the cut go to the higher coordinate here but to the lower one in query_bitmaps, so a
// vector need not fully overlap itself: with dim 64, n_top 1 and all coordinates equal, the row
// marks coordinate 63, the query coordinate 0, and their overlap is 0.
void Bitmap::add(const float* vectors, std::size_t len) {
    TARNEL_ASSERT_EQ(len % dim_, 0u);
    const std::uint64_t rows = len / dim_;
    const GrowLen grown = grow_len(rows_.n(), rows, words_per_vec());
    const std::size_t d = static_cast<std::size_t>(dim_), wpv = static_cast<std::size_t>(words_per_vec());
    // Each task checks its rows' finiteness right before packing them; a
    // failure anywhere makes append() drop every row of the call.
    rows_.append(rows, grown.elems, std::max<std::size_t>(1, 16384 / d),
                 [&](std::size_t lo, std::size_t hi, std::uint64_t* dst) {
                     assert_all_finite(vectors + lo * d, (hi - lo) * d);
                     std::vector<std::uint64_t> keys(d);
                     for (std::size_t r = lo; r < hi; ++r)
                         pack_top_bits(vectors + r * d, d, n_top_, TopTies::kHigherIndex, dst + (r - lo) * wpv,
                                       keys.data());
                 });
}

std::vector<std::uint64_t> Bitmap::build_query_bitmap_fp32(const float* query, std::size_t len) const {
    TARNEL_ASSERT_EQ(len, dim_);
    return query_bitmaps(query, 1);
}

std::vector<std::uint64_t> Bitmap::query_bitmaps(const float* queries, std::size_t nq) const {
    assert_all_finite(queries, nq * dim_);
    std::uint64_t total = 0;
    TARNEL_ASSERT(!mul_overflows(nq, words_per_vec(), &total),
                  "batched query-bitmap buffer length (batch * qpv) overflows usize");
    std::vector<std::uint64_t> words(total), keys(dim_);
    for (std::size_t q = 0; q < nq; ++q)
        pack_top_bits(queries + q * dim_, dim_, n_top_, TopTies::kLowerIndex, words.data() + q * words_per_vec(),
                      keys.data());
    return words;
}

// m_eff must not exceed the row count, so callers clamp it with min. The descending flag makes
// keys hold the complemented overlap: 5 becomes 4294967290 and 3 becomes 4294967292, so the larger
// overlap sorts first, and KeyShortlist::write flips it back for counts.
void Bitmap::shortlists(const std::uint64_t* q, std::size_t nq, std::size_t m_eff, BitsTier tier,
                        std::uint32_t* ids, std::uint32_t* counts) const {
    const BitScan scan{BitOp::kAnd, tier, reinterpret_cast<const std::uint8_t*>(q), nq,
                       word_rows(rows_.data(), rows_.n(), words_per_vec())};
    bit_scan_shortlists(scan, m_eff, true, ids, counts);
}

SearchResult Bitmap::search(const float* queries, std::size_t len, std::uint64_t k, BitsTier tier) const {
    TARNEL_ASSERT_EQ(len % dim_, 0u);
    SearchResult r;
    r.nq = len / dim_;
    r.k = std::min(k, rows_.n());
    const std::uint64_t total = result_len(r.nq, r.k);
    r.scores.assign(total, -std::numeric_limits<float>::infinity());
    r.ids.assign(total, -1);
    if (r.k == 0 || r.nq == 0) return r;
    // The k best by (overlap desc, id asc) are the k-entry shortlists, which
    // carry their overlaps.
    const std::vector<std::uint64_t> q = query_bitmaps(queries, r.nq);
    std::vector<std::uint32_t> ids(total), counts(total);
    shortlists(q.data(), r.nq, r.k, tier, ids.data(), counts.data());
    for (std::size_t j = 0; j < total; ++j) {
        // Exact: an overlap is at most dim, far below 2^24, up to which a float holds each
        // integer.
        r.scores[j] = static_cast<float>(counts[j]);
        r.ids[j] = ids[j];
    }
    return r;
}

SearchResult Bitmap::search_subset(const float* query, std::size_t len, const std::uint32_t* ids, std::size_t n_ids,
                                   std::uint64_t k, BitsTier tier) const {
    SearchResult r;
    r.nq = 1;
    r.k = std::min<std::uint64_t>(k, n_ids);
    if (r.k == 0) return r;
    const std::vector<std::uint64_t> q = build_query_bitmap_fp32(query, len);
    const std::vector<std::uint32_t> counts = body_overlap_scores_subset(q.data(), q.size(), ids, n_ids, tier);
    // (overlap desc, id asc) as one ascending key per entry; repeated ids give
    // equal keys and stay separate entries.
    std::vector<std::uint64_t> keys(n_ids);
    // Overlap 7 gives the high half 4294967288; complementing it again after the sort restores 7.
    for (std::size_t s = 0; s < n_ids; ++s) keys[s] = shortlist_key(~counts[s], ids[s]);
    const auto mid = keys.begin() + static_cast<std::ptrdiff_t>(r.k);
    std::partial_sort(keys.begin(), mid, keys.end());
    r.scores.resize(r.k);
    r.ids.resize(r.k);
    for (std::size_t j = 0; j < r.k; ++j) {
        r.scores[j] = static_cast<float>(~static_cast<std::uint32_t>(keys[j] >> 32));
        r.ids[j] = shortlist_id(keys[j]);
    }
    return r;
}

std::vector<std::uint32_t> Bitmap::top_m_candidates(const float* query, std::size_t len, std::uint64_t m,
                                                    BitsTier tier) const {
    // Packing comes before the size test, so the query's length and finiteness are checked even
    // when the index is empty or m is 0.
    const std::vector<std::uint64_t> q = build_query_bitmap_fp32(query, len);
    const std::uint64_t m_eff = std::min(m, rows_.n());
    std::vector<std::uint32_t> ids(m_eff);
    if (m_eff != 0) shortlists(q.data(), 1, m_eff, tier, ids.data());
    return ids;
}

Shortlists Bitmap::top_m_candidates_batched(const float* queries, std::size_t len, std::uint64_t m,
                                            BitsTier tier) const {
    return batched_shortlists(queries, len, m, tier, false);
}

Shortlists Bitmap::shortlists_with_counts(const float* queries, std::size_t len, std::uint64_t m,
                                          BitsTier tier) const {
    return batched_shortlists(queries, len, m, tier, true);
}

Shortlists Bitmap::batched_shortlists(const float* queries, std::size_t len, std::uint64_t m, BitsTier tier,
                                      bool with_counts) const {
    TARNEL_ASSERT_EQ(len % dim_, 0u);
    Shortlists out;
    out.rows = len / dim_;
    out.m = std::min(m, rows_.n());
    if (out.rows == 0 || out.m == 0) return out;
    const std::vector<std::uint64_t> q = query_bitmaps(queries, out.rows);
    out.ids.resize(result_len(out.rows, out.m));
    if (with_counts) out.counts.resize(out.ids.size());
    // Null is what tells the scan to skip the counts. data() of an empty vector need not be null,
    // so it can't stand in for that.
    shortlists(q.data(), out.rows, out.m, tier, out.ids.data(), with_counts ? out.counts.data() : nullptr);
    return out;
}

Shortlists Bitmap::top_m_candidates_batched_chunked(const float* queries, std::size_t len, std::uint64_t m,
                                                    std::uint64_t batch_size, BitsTier tier) const {
    TARNEL_ASSERT(batch_size > 0, "batch_size must be > 0");
    TARNEL_ASSERT_EQ(len % dim_, 0u);
    Shortlists out;
    out.rows = len / dim_;
    out.m = std::min(m, rows_.n());
    if (out.rows == 0 || out.m == 0) return out;
    // Clamping first keeps b * dim_ and the step of q0 bounded by the real input: with 10 rows, a
    // batch_size of 2^64 - 1 becomes 10, a single group.
    const std::uint64_t b = std::min<std::uint64_t>(batch_size, out.rows);
    std::uint64_t group_len = 0;
    TARNEL_ASSERT(!mul_overflows(b, dim_, &group_len), "batch_size * dim overflows usize");
    out.ids.resize(result_len(out.rows, out.m));
    // Groups one after another, each a batched search spread over the pool:
    // the same rows as one batched call, with b queries' bitmaps in flight.
    for (std::uint64_t q0 = 0; q0 < out.rows; q0 += b) {
        // The last group may be short: 10 rows with b = 4 run as 4, 4 and 2, their ids starting at
        // entries 0, 4 * m and 8 * m.
        const std::uint64_t nb = std::min(b, out.rows - q0);
        const std::vector<std::uint64_t> q = query_bitmaps(queries + q0 * dim_, nb);
        shortlists(q.data(), nb, out.m, tier, out.ids.data() + q0 * out.m);
    }
    return out;
}

std::vector<std::uint32_t> Bitmap::body_overlap_scores_subset(const std::uint64_t* q_bitmap, std::size_t q_words,
                                                              const std::uint32_t* ids, std::size_t n_ids,
                                                              BitsTier tier) const {
    // The kernel call passes no query length, only the store's row width, so both must agree
    // beforehand.
    TARNEL_ASSERT(q_words == words_per_vec(), "popcount: doc and query bitmap rows must be equal length");
    // Done for the whole list before the kernel runs, because the ids select which stored rows it
    // reads.
    for (std::size_t s = 0; s < n_ids; ++s)
        TARNEL_ASSERT(ids[s] < rows_.n(), cat("body_overlap_scores_subset: doc_id out of range [0, ", rows_.n(), ")"));
    std::vector<std::uint32_t> out(n_ids);
    Scratch scratch;
    popcount_subset(BitOp::kAnd, tier, reinterpret_cast<const std::uint8_t*>(q_bitmap),
                    word_rows(rows_.data(), rows_.n(), words_per_vec()), ids, n_ids, out.data(), scratch);
    return out;
}

std::string Bitmap::repr() const { return cat("Bitmap(dim=", dim_, ", n_top=", n_top_, ", n=", len(), ")"); }

}  // namespace tarnel
