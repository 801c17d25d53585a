/*
 * Packs float vectors into one sign bit per coordinate and runs Hamming scans over the packed
 * rows. Adds and queries both go through pack_sign_bits, so query words line up with row words. A
 * search checks its input, packs the queries, lets scan() pair them with the stored rows and hands
 * that to a bit_scan kernel. The scan holds a raw pointer into the packed query vector, which must
 * stay alive until the kernel returns.
 */
#include "sign_bitmap.hpp"

#include "base/checks.hpp"
#include "base/cpu.hpp"
#include "base/parallel.hpp"
#include "bit_scan.hpp"
#include "word_bitmap.hpp"

namespace tarnel {

namespace {

// Zero needs its own test because 0 % 64 is 0, and a zero dim would make the later len % dim_
// divide by zero. A dim of 128 gives two whole words; 100 is refused.
std::uint64_t checked_dim(std::uint64_t dim) {
    if (dim == 0 || dim % 64 != 0) throw InvalidArgument("dim must be a positive multiple of 64");
    if (dim > MAX_SIGN_BITMAP_DIM)
        throw InvalidArgument(cat("dim ", dim, " exceeds the maximum sign-bitmap dimension ", MAX_SIGN_BITMAP_DIM));
    return dim;
}

std::uint32_t dim_u32(std::uint64_t dim) {
    TARNEL_ASSERT(dim <= UINT32_MAX, "sign bitmap dim fits u32");
    return static_cast<std::uint32_t>(dim);
}

}  // namespace

// rows_ is declared before dim_ and so is initialised first: it must read the parameter, and
// checked_dim throws before any storage is set up.
SignBitmap::SignBitmap(std::uint64_t dim) : rows_(checked_dim(dim) / 64), dim_(dim) {}

SignBitmap SignBitmap::from_parts(std::uint64_t dim, std::uint64_t n, BigBuffer<std::uint64_t>&& words) {
    SignBitmap index(dim);
    index.rows_ = RowStore<std::uint64_t>::from_parts(dim / 64, n, std::move(words));
    return index;
}

// At dim 128, adding 384 floats to 5 rows gives rows = 3 and grown.elems = 8 * 2 = 16. grow_len
// throws on the size limits before append() starts. The grain aims at 16384 coordinates per task,
// here 128 rows, with a minimum of one row.
void SignBitmap::add(const float* vectors, std::size_t len) {
    TARNEL_ASSERT_EQ(len % dim_, 0u);
    const std::uint64_t rows = len / dim_;
    const GrowLen grown = grow_len(rows_.n(), rows, words_per_vec());
    const std::size_t d = static_cast<std::size_t>(dim_);
    // Each task checks its rows' finiteness right before packing them, while
    // they are in cache, instead of a separate pass over the whole input; a
    // failure anywhere makes append() drop every row of the call.
    rows_.append(rows, grown.elems, std::max<std::size_t>(1, 16384 / d),
                 [&](std::size_t lo, std::size_t hi, std::uint64_t* dst) {
                     assert_all_finite(vectors + lo * d, (hi - lo) * d);
                     pack_sign_bits(vectors + lo * d, hi - lo, d, dst);
                 });
}

std::vector<std::uint64_t> SignBitmap::build_query_bitmap(const float* query, std::size_t len) const {
    TARNEL_ASSERT_EQ(len, dim_);
    assert_all_finite(query, len);
    return query_bitmaps(query, 1);
}

// Does not check for finite values: each caller has done so. The product is checked before it
// sizes the vector, since a wrapped length would let pack_sign_bits write past the end.
std::vector<std::uint64_t> SignBitmap::query_bitmaps(const float* queries, std::size_t nq) const {
    std::uint64_t total = 0;
    TARNEL_ASSERT(!mul_overflows(nq, words_per_vec(), &total),
                  "batched query-bitmap buffer length (batch * qpv) overflows usize");
    std::vector<std::uint64_t> words(total);
    pack_sign_bits(queries, nq, dim_, words.data());
    return words;
}

// The query count is recovered from the word count: 6 words at 2 per row are 3 queries.
BitScan SignBitmap::scan(const std::vector<std::uint64_t>& q, BitsTier tier) const {
    return {BitOp::kXor, tier, reinterpret_cast<const std::uint8_t*>(q.data()), q.size() / words_per_vec(),
            word_rows(rows_.data(), rows_.n(), words_per_vec())};
}

std::vector<std::uint32_t> SignBitmap::top_m_candidates(const float* query, std::size_t len, std::uint64_t m,
                                                        BitsTier tier) const {
    const std::vector<std::uint64_t> q = build_query_bitmap(query, len);
    const std::uint64_t m_eff = std::min(m, rows_.n());
    std::vector<std::uint32_t> ids(m_eff);
    // With m = 0 or no rows the kernel is skipped and the list is empty, though the query has been
    // checked by then.
    if (m_eff != 0) bit_scan_shortlists(scan(q, tier), m_eff, false, ids.data());
    return ids;
}

Shortlists SignBitmap::top_m_candidates_batched(const float* queries, std::size_t len, std::uint64_t m,
                                                BitsTier tier) const {
    return batched_shortlists(queries, len, m, tier, false);
}

Shortlists SignBitmap::shortlists_with_counts(const float* queries, std::size_t len, std::uint64_t m,
                                              BitsTier tier) const {
    return batched_shortlists(queries, len, m, tier, true);
}

Shortlists SignBitmap::shortlists_allowed(const float* queries, std::size_t len, std::uint64_t m,
                                          const RowFilter& filter, BitsTier tier) const {
    TARNEL_ASSERT_EQ(filter.n(), rows_.n());
    // A filter that allows every row becomes null, so the scan runs unfiltered and m is capped by
    // the row count instead.
    return batched_shortlists(queries, len, m, tier, true, filter.all() ? nullptr : &filter);
}

SignBitmap SignBitmap::take_rows(const std::uint32_t* rows, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i)
        TARNEL_ASSERT(rows[i] < len(), cat("take_rows: row ", rows[i], " out of range (", len(), " rows)"));
    SignBitmap out(dim_);
    out.rows_ = rows_.gather(rows, count);
    return out;
}

Shortlists SignBitmap::batched_shortlists(const float* queries, std::size_t len, std::uint64_t m, BitsTier tier,
                                          bool with_counts, const RowFilter* filter) const {
    TARNEL_ASSERT_EQ(len % dim_, 0u);
    assert_all_finite(queries, len);
    Shortlists out;
    out.rows = len / dim_;
    // With 3 queries, m = 20 and a filter allowing 4 of the rows, out.m is 4 and ids gets 12
    // entries.
    out.m = std::min(m, filter ? filter->count() : rows_.n());
    // An empty result still reports its rows and m, with ids and counts left empty.
    if (out.rows == 0 || out.m == 0) return out;
    const std::vector<std::uint64_t> q = query_bitmaps(queries, out.rows);
    std::uint64_t matrix = 0;
    TARNEL_ASSERT(!mul_overflows(out.rows, rows_.n(), &matrix),
                  "batched candidate score buffer length (batch * n) overflows usize");
    out.ids.resize(result_len(out.rows, out.m));
    if (with_counts) out.counts.resize(out.ids.size());
    BitScan s = scan(q, tier);
    s.filter = filter;
    bit_scan_shortlists(s, out.m, false, out.ids.data(), with_counts ? out.counts.data() : nullptr);
    return out;
}

// The kernel gets dim to turn distances into agreements: at dim 128, a distance of 40 scores 88.
std::vector<std::uint32_t> SignBitmap::score_all(const float* query, std::size_t len, BitsTier tier) const {
    const std::vector<std::uint64_t> q = build_query_bitmap(query, len);
    std::vector<std::uint32_t> scores(rows_.n());
    bit_scan_dense(scan(q, tier), scores.data(), dim_u32(dim_));
    return scores;
}

BigBuffer<std::uint32_t> SignBitmap::score_all_batched(const float* queries, std::size_t len, BitsTier tier) const {
    TARNEL_ASSERT_EQ(len % dim_, 0u);
    if (len == 0) return {};
    assert_all_finite(queries, len);
    const std::size_t nq = len / dim_;
    const std::vector<std::uint64_t> q = query_bitmaps(queries, nq);
    // Tested after the finiteness check, so a non-finite query fails even on an empty index.
    if (rows_.n() == 0) return {};
    std::uint64_t total = 0;
    TARNEL_ASSERT(!mul_overflows(nq, rows_.n(), &total),
                  "batched dense score buffer length (batch * n) overflows usize");
    BigBuffer<std::uint32_t> scores(total);
    bit_scan_dense(scan(q, tier), scores.data(), dim_u32(dim_));
    return scores;
}

std::string SignBitmap::repr() const { return cat("SignBitmap(dim=", dim_, ", n=", len(), ")"); }

}  // namespace tarnel
