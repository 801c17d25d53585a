// The refinement store: encoding the rows and rescoring candidate lists
// through kernels/refine_dot.hpp.
#include "refine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/checks.hpp"
#include "base/cpu.hpp"
#include "base/parallel.hpp"
#include "transform.hpp"

namespace tarnel {

// Halves and scales are stored as the processor holds them; the file is
// little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

// Rows a rescore piece scores at the least: a few microseconds of work, so
// that a small call stays on the calling thread.
constexpr std::size_t kRescoreGrainRows = 1024;

// Each value takes two bytes at dst + 2 * i, copied bytewise because dst carries no alignment
// promise for a 16-bit store.
void encode_f16(const float* y, std::size_t dim, std::uint8_t* dst) {
    for (std::size_t i = 0; i < dim; ++i) {
        const std::uint16_t h = float_to_half(y[i]);
        std::memcpy(dst + 2 * i, &h, sizeof h);
    }
}

// A row is dim signed codes followed by its own float scale, chosen so that the largest magnitude
// maps to 127. With max_abs = 0.5 the scale is about 0.003937, so 0.1 becomes 25.4, rounds to 25
// and stands for about 0.0984; -0.1 becomes -25, stored as byte 231.
void encode_i8(const float* y, std::size_t dim, std::uint8_t* dst) {
    float max_abs = 0.0f;
    for (std::size_t i = 0; i < dim; ++i) max_abs = std::max(max_abs, std::fabs(y[i]));
    const float scale = max_abs / 127.0f;
    for (std::size_t i = 0; i < dim; ++i) {
        // A zero scale, as from an all-zero row, would make the division 0/0, so its codes are set
        // to 0 directly. The clamp keeps codes symmetric: -128 is never produced.
        const float c = scale == 0.0f ? 0.0f : std::clamp(std::nearbyint(y[i] / scale), -127.0f, 127.0f);
        dst[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(c));
    }
    // The scale starts right after the codes, at an offset that need not be a multiple of four,
    // hence memcpy.
    std::memcpy(dst + dim, &scale, sizeof scale);
}

}  // namespace

const char* refine_kind_name(RefineKind kind) noexcept { return kind == RefineKind::kFloat16 ? "float16" : "int8"; }

// Matching is exact and case-sensitive. On false, out keeps its earlier value.
bool refine_kind_from_name(std::string_view name, RefineKind& out) noexcept {
    if (name == "float16") out = RefineKind::kFloat16;
    else if (name == "int8") out = RefineKind::kInt8;
    else return false;
    return true;
}

// from_parts, view and take_rows also build through this constructor, so its checks on dim and
// kind cover them too.
Refine::Refine(std::uint64_t dim, RefineKind kind) : rows_(refine_row_bytes(dim, kind)), dim_(dim), kind_(kind) {
    TARNEL_ASSERT(dim >= 1 && dim <= MAX_DIM, cat("Refine dim must be in [1, ", MAX_DIM, "], got ", dim));
    TARNEL_ASSERT(kind == RefineKind::kFloat16 || kind == RefineKind::kInt8, "Refine kind must be float16 or int8");
}

Refine Refine::from_parts(std::uint64_t dim, RefineKind kind, std::uint64_t n, BigBuffer<std::uint8_t>&& rows) {
    Refine store(dim, kind);
    // The empty store built above supplies the row width; its rows are then replaced by the buffer
    // moved in.
    store.rows_ = RowStore<std::uint8_t>::from_parts(store.bytes_per_vec(), n, std::move(rows));
    return store;
}

Refine Refine::view(std::uint64_t dim, RefineKind kind, std::uint64_t n, const std::uint8_t* rows,
                    std::shared_ptr<const void> keep) {
    Refine store(dim, kind);
    store.rows_ = RowStore<std::uint8_t>::view(store.bytes_per_vec(), n, rows, std::move(keep));
    return store;
}

Refine Refine::take_rows(const std::uint32_t* rows, std::size_t count) const {
    // Every index is checked before the gather begins. Repeated indices and any order pass.
    for (std::size_t i = 0; i < count; ++i)
        TARNEL_ASSERT(rows[i] < len(), cat("take_rows: row ", rows[i], " out of range (", len(), " rows)"));
    Refine out(dim_, kind_);
    out.rows_ = rows_.gather(rows, count);
    return out;
}

void Refine::reserve(std::uint64_t n) {
    // n is a total row count, not an increment. Returning here also keeps the unsigned subtraction
    // below from wrapping.
    if (n <= rows_.n()) return;
    (void)grow_len(rows_.n(), n - rows_.n(), bytes_per_vec());
    rows_.reserve(n);
}

void Refine::add(const float* vectors, std::size_t len) {
    TARNEL_ASSERT(len % dim_ == 0, "vectors length must be a multiple of dim");
    assert_all_finite(vectors, len);
    const std::size_t row_bytes = static_cast<std::size_t>(bytes_per_vec());
    const std::uint64_t rows = len / dim_;
    const GrowLen grown = grow_len(rows_.n(), rows, row_bytes);
    const std::size_t dim = static_cast<std::size_t>(dim_);
    const RefineKind kind = kind_;
    // The block size is about 16384 floats in whole rows: 21 rows at dim 768. The max matters once
    // dim exceeds 16384, where the division gives 0.
    rows_.append(rows, grown.elems, std::max<std::size_t>(1, 16384 / dim),
                 [&](std::size_t lo, std::size_t hi, std::uint8_t* dst) {
                     std::vector<float> y(dim);
                     for (std::size_t r = lo; r < hi; ++r) {
                         normalise_row(vectors + r * dim, dim, y.data());
                         // dst points at row lo of the new batch, while vectors is indexed from
                         // the batch start, so only the destination subtracts lo.
                         std::uint8_t* row = dst + (r - lo) * row_bytes;
                         if (kind == RefineKind::kFloat16) encode_f16(y.data(), dim, row);
                         else encode_i8(y.data(), dim, row);
                     }
                 });
}

// rows is an nq x m table of candidate row numbers, with -1 for an empty slot. Each query is
// normalised, its candidates are packed and scored, and the best go to its own stretch of the
// result. A candidate listed twice is scored and pushed twice.
SearchResult Refine::rescore(const float* queries, std::size_t len, const std::int64_t* rows, std::size_t m,
                             std::uint64_t k) const {
    TARNEL_ASSERT(len % dim_ == 0, "queries length must be a multiple of dim");
    assert_all_finite(queries, len);
    const std::size_t dim = static_cast<std::size_t>(dim_);
    const std::size_t nq = len / dim;
    const std::uint64_t n = rows_.n();
    std::uint64_t slots = 0;
    TARNEL_ASSERT(!mul_overflows(nq, m, &slots), "rescore: nq * m overflows");
    // The whole table is checked before any scoring, which lets the workers narrow ids to 32 bits
    // without a range test. Dividing by m in the message is fine, since the body runs only when
    // slots, and so m, is nonzero.
    for (std::size_t i = 0; i < slots; ++i) {
        const std::int64_t r = rows[i];
        if (r != -1 && (r < 0 || static_cast<std::uint64_t>(r) >= n))
            throw InvalidArgument(cat("rescore: candidate ", r, " of query ", i / m, " is out of range (the store holds ",
                                      n, " rows; -1 marks an empty slot)"));
    }
    // A query cannot return more than its m slots: k = 10 with m = 4 gives 4 columns.
    const std::size_t cols = static_cast<std::size_t>(std::min<std::uint64_t>(k, m));
    SearchResult out;
    out.nq = nq;
    out.k = cols;
    const std::uint64_t total = result_len(nq, cols);
    out.scores.resize(static_cast<std::size_t>(total));
    out.ids.resize(static_cast<std::size_t>(total));
    // With m = 0 there are no columns, so this return also protects the division by m below.
    if (total == 0) return out;

    const RefineDotTier tier = select_refine_dot_tier(cpu_features());
    const RefineRows store{rows_.data(), dim, kind_};
    // Pieces hold about 1024 candidates: 10 queries at m = 100, and at least one query when m
    // exceeds 1024. They write disjoint ranges, as each query owns cols entries from qi * cols.
    parallel_for(0, nq, std::max<std::size_t>(1, kRescoreGrainRows / m), [&](std::size_t lo, std::size_t hi) {
        std::vector<float> q(dim);
        // Scratch is allocated once per piece and reused across its queries; m entries suffice
        // because count never exceeds m.
        std::vector<std::uint32_t> ids(m);
        std::vector<float> scores(m);
        std::vector<TopK::Entry> entries;
        TopK top(cols);
        for (std::size_t qi = lo; qi < hi; ++qi) {
            normalise_row(queries + qi * dim, dim, q.data());
            std::size_t count = 0;
            for (std::size_t j = 0; j < m; ++j) {
                const std::int64_t r = rows[qi * m + j];
                // Empty slots are squeezed out, so {7, -1, 3} becomes {7, 3} with count 2, and
                // scores[j] belongs to ids[j], not to slot j.
                if (r >= 0) ids[count++] = static_cast<std::uint32_t>(r);
            }
            refine_scores(tier, store, q.data(), ids.data(), count, scores.data());
            // top is shared by the piece's queries, so without the reset, entries from the
            // previous query could remain.
            top.reset();
            for (std::size_t j = 0; j < count; ++j) top.push(scores[j], ids[j]);
            top.write_row(entries, out.scores.data() + qi * cols, out.ids.data() + qi * cols, cols);
        }
    });
    return out;
}

std::string Refine::repr() const {
    return cat("Refine(dim=", dim_, ", kind='", refine_kind_name(kind_), "', n=", len(), ")");
}

}  // namespace tarnel
