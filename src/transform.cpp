#include "transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/checks.hpp"
#include "base/parallel.hpp"
#include "packing.hpp"

namespace tarnel {

namespace {

// Order-preserving map of a finite float onto u32, with -0.0 and +0.0 equal.
inline std::uint32_t sort_key(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    if (u == 0x80000000u) u = 0;
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Below this length a comparison sort of packed (key, index) words is fastest.
constexpr std::size_t kBucketMinLen = 128;

// Sorts (key << 16 | index) words: the low 16 bits keep the index, so equal
// keys end up in index order whatever sort runs.
void rank_small(const float* v, std::size_t d, std::uint16_t* out, std::uint64_t* items) {
    for (std::size_t j = 0; j < d; ++j) items[j] = (static_cast<std::uint64_t>(sort_key(v[j])) << 16) | j;
    std::sort(items, items + d);
    for (std::size_t k = 0; k < d; ++k) out[items[k] & 0xFFFFu] = static_cast<std::uint16_t>(k);
}

struct RankScratch {
    std::vector<std::uint64_t> items;   // rank_small
    std::vector<std::uint16_t> order;   // indices in ascending value order
    std::vector<std::uint16_t> bucket;  // bucket of each coordinate
    std::vector<std::uint32_t> start;   // bucket boundaries (d + 1)
};

// Distribution sort: coordinates are scattered, in index order, into d
// buckets spanning [min, max] linearly, then each bucket is sorted by value
// with a stable sort, so ties stay in index order. The bucket map is monotone
// (and maps -0.0 and +0.0 alike), so bucket order is value order. Real
// embeddings spread evenly enough that buckets hold a few entries each; a
// crowded bucket falls back to a stable comparison sort.
void rank_bucketed(const float* v, std::size_t d, std::uint16_t* out, RankScratch& s) {
    float lo = v[0], hi = v[0];
    for (std::size_t j = 1; j < d; ++j) {
        lo = v[j] < lo ? v[j] : lo;
        hi = v[j] > hi ? v[j] : hi;
    }
    if (!(hi > lo)) {  // all values equal: ranks follow the index
        for (std::size_t j = 0; j < d; ++j) out[j] = static_cast<std::uint16_t>(j);
        return;
    }
    s.order.resize(d);
    s.bucket.resize(d);
    s.start.assign(d + 1, 0);
    // Double precision keeps the span finite for any pair of finite floats.
    const double base = lo;
    const double scale = static_cast<double>(d - 1) / (static_cast<double>(hi) - base);
    std::uint32_t* start = s.start.data();
    std::uint16_t* bucket = s.bucket.data();
    for (std::size_t j = 0; j < d; ++j) {
        const auto b = static_cast<std::uint16_t>(
            std::min((static_cast<double>(v[j]) - base) * scale, static_cast<double>(d - 1)));
        bucket[j] = b;
        ++start[b + 1];
    }
    for (std::size_t b = 0; b < d; ++b) start[b + 1] += start[b];
    // Scatter through running offsets kept in `out` (overwritten below).
    std::uint16_t* order = s.order.data();
    for (std::size_t b = 0; b < d; ++b) out[b] = 0;
    for (std::size_t j = 0; j < d; ++j) {
        const std::uint16_t b = bucket[j];
        order[start[b] + out[b]++] = static_cast<std::uint16_t>(j);
    }
    for (std::size_t b = 0; b < d; ++b) {
        const std::uint32_t first = start[b], last = start[b + 1];
        if (last - first < 2) continue;
        if (last - first <= 32) {
            for (std::uint32_t i = first + 1; i < last; ++i) {
                const std::uint16_t x = order[i];
                const float xv = v[x];
                std::uint32_t k = i;
                for (; k > first && v[order[k - 1]] > xv; --k) order[k] = order[k - 1];
                order[k] = x;
            }
        } else {
            std::stable_sort(order + first, order + last,
                             [v](std::uint16_t a, std::uint16_t b) { return v[a] < v[b]; });
        }
    }
    for (std::size_t k = 0; k < d; ++k) out[order[k]] = static_cast<std::uint16_t>(k);
}

void rank_row_with(const float* v, std::size_t d, std::uint16_t* out, RankScratch& s) {
    if (d < kBucketMinLen) {
        s.items.resize(d);
        rank_small(v, d, out, s.items.data());
    } else {
        rank_bucketed(v, d, out, s);
    }
}

}  // namespace

void rank_row(const float* v, std::size_t d, std::uint16_t* out) {
    RankScratch scratch;
    rank_row_with(v, d, out, scratch);
}

void rank_rows(const float* v, std::size_t rows, std::size_t dim, std::uint16_t* out) {
    RankScratch scratch;
    for (std::size_t r = 0; r < rows; ++r) rank_row_with(v + r * dim, dim, out + r * dim, scratch);
}

std::vector<std::uint16_t> rank_transform(const float* v, std::size_t d) {
    TARNEL_ASSERT(d <= MAX_DIM, "dim must fit in u16");
    assert_all_finite(v, d);
    std::vector<std::uint16_t> out(d);
    rank_row(v, d, out.data());
    return out;
}

void rank_transform_batch(const float* v, std::size_t v_len, std::size_t dim, std::uint16_t* out,
                          std::size_t out_len) {
    TARNEL_ASSERT(v_len == out_len, "out must have the same length as v");
    TARNEL_ASSERT(dim <= MAX_DIM, "dim must fit in u16");
    if (v_len == 0 || dim == 0) return;
    TARNEL_ASSERT(v_len % dim == 0, "vectors length must be a multiple of dim");
    const std::size_t rows = v_len / dim;
    // Aim for tasks of at least ~16k coordinates so the split overhead stays small.
    const std::size_t grain = std::max<std::size_t>(1, 16384 / dim);
    parallel_for(0, rows, grain, [&](std::size_t lo, std::size_t hi) {
        RankScratch scratch;
        for (std::size_t r = lo; r < hi; ++r) {
            const float* row = v + r * dim;
            assert_all_finite(row, dim);
            rank_row_with(row, dim, out + r * dim, scratch);
        }
    });
}

// ---------------------------------------------------------------------------

std::uint8_t rank_to_bucket(std::uint16_t rank, std::uint64_t d, std::uint8_t bits) {
    TARNEL_ASSERT(bits <= 8, "bits too large");
    TARNEL_ASSERT(d > 0, "d must be positive");
    TARNEL_ASSERT(rank < d, cat("rank (", rank, ") must be < d (", d, ")"));
    return static_cast<std::uint8_t>((static_cast<std::uint64_t>(rank) << bits) / d);
}

void bucket_row(const std::uint16_t* ranks, std::size_t d, std::uint8_t bits, std::uint8_t* out) {
    TARNEL_ASSERT(bits <= 8, "bits too large");
    TARNEL_ASSERT(d > 0, "d must be positive");
    for (std::size_t i = 0; i < d; ++i) {
        const std::uint64_t r = ranks[i];
        TARNEL_ASSERT(r < d, cat("rank (", r, ") must be < d (", d, ")"));
        out[i] = static_cast<std::uint8_t>((r << bits) / d);
    }
}

std::vector<std::uint8_t> bucket_ranks(const std::uint16_t* ranks, std::size_t d, std::uint8_t bits) {
    std::vector<std::uint8_t> out(d);
    if (d != 0) bucket_row(ranks, d, bits, out.data());
    return out;
}

void bucket_ranks_batch(const std::uint16_t* ranks, std::size_t len, std::size_t d, std::uint8_t bits,
                        std::uint8_t* out) {
    TARNEL_ASSERT(d > 0, "d must be positive");
    TARNEL_ASSERT(len % d == 0, "ranks length must be a multiple of d");
    const std::size_t grain = std::max<std::size_t>(1, 16384 / d);
    parallel_for(0, len / d, grain, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) bucket_row(ranks + r * d, d, bits, out + r * d);
    });
}

// ---------------------------------------------------------------------------

namespace {

void assert_pack_bits(std::uint8_t bits) {
    TARNEL_ASSERT(is_code_width(bits), "bits must be 1, 2, 4, or 8");
}

}  // namespace

std::vector<std::uint8_t> pack_buckets(const std::uint8_t* codes, std::size_t d, std::uint8_t bits) {
    assert_pack_bits(bits);
    const unsigned c = 8 / bits;
    TARNEL_ASSERT(d % c == 0,
                  cat("d (", d, ") must be a multiple of codes_per_byte (", c, ") for bits = ", unsigned{bits}));
    const unsigned levels = 1u << bits;
    for (std::size_t i = 0; i < d; ++i)
        TARNEL_ASSERT(codes[i] < levels, cat("bucket code ", unsigned{codes[i]},
                                             " out of range: every code must be < 1 << bits (", levels, ")"));
    std::vector<std::uint8_t> out;
    out.resize(d / c);
    pack_row(codes, d, bits, out.data());
    return out;
}

std::vector<std::uint8_t> unpack_buckets(const std::uint8_t* packed, std::size_t packed_len, std::size_t d,
                                         std::uint8_t bits) {
    assert_pack_bits(bits);
    const unsigned c = 8 / bits;
    TARNEL_ASSERT_EQ(packed_len * c, d);
    std::vector<std::uint8_t> out(d);
    unpack_row(packed, d, bits, out.data());
    return out;
}

std::uint64_t rankquant_bytes_per_vec(std::uint64_t d, std::uint8_t bits) {
    TARNEL_ASSERT(is_code_width(bits), "bits must be 1,2,4,8");
    const unsigned c = 8 / bits;
    TARNEL_ASSERT(d % c == 0,
                  cat("d (", d, ") must be a multiple of codes_per_byte (", c, ") for bits = ", unsigned{bits}));
    return d / c;
}

// ---------------------------------------------------------------------------

float bucket_centre(std::uint8_t bucket, std::uint8_t bits) {
    TARNEL_ASSERT(bits >= 8 || bucket < (1u << bits),
                  cat("bucket ", unsigned{bucket}, " out of range for bits = ", unsigned{bits}));
    const float levels = std::ldexp(1.0f, bits);
    return (levels - 1.0f) * -0.5f + static_cast<float>(bucket);
}

void normalise_query(const float* q, std::size_t dim, float* qn) {
    float sq = -0.0f;
    for (std::size_t i = 0; i < dim; ++i) sq += q[i] * q[i];
    // A finite query can still have a squared norm past the float range; it
    // would normalise to all zeros and score every row alike.
    if (!is_finite_bits(sq)) throw InvalidArgument(kQueryNormOverflow);
    const float qnorm = std::sqrt(sq);
    if (qnorm <= 1e-12f) {
        std::fill(qn, qn + dim, 0.0f);
        return;
    }
    const float r = 1.0f / qnorm;
    for (std::size_t i = 0; i < dim; ++i) qn[i] = q[i] * r;
}

void normalise_row(const float* x, std::size_t dim, float* out) {
    double sq = 0.0;
    for (std::size_t i = 0; i < dim; ++i) sq += static_cast<double>(x[i]) * x[i];
    if (sq == 0.0) {
        std::fill(out, out + dim, 0.0f);
        return;
    }
    const double norm = std::sqrt(sq);
    for (std::size_t i = 0; i < dim; ++i) out[i] = static_cast<float>(x[i] / norm);
}

float rank_norm(std::uint64_t d) {
    const double x = static_cast<double>(d);
    return static_cast<float>(std::sqrt((x * x - 1.0) * x / 12.0));
}

float bucket_norm_exact(std::uint64_t d, std::uint8_t bits) {
    const float t = code_centre(bits);
    double sum = 0.0;
    for (std::uint64_t r = 0; r < d; ++r) {
        const float c = static_cast<float>((r << bits) / d) - t;
        sum += static_cast<double>(c) * static_cast<double>(c);
    }
    return static_cast<float>(std::sqrt(sum));
}

float rankquant_norm(std::uint64_t d, std::uint8_t bits) {
    TARNEL_ASSERT(is_code_width(bits), "bits must be 1,2,4,8");
    const double levels = static_cast<double>(1u << bits);
    const double v = (levels * levels - 1.0) / 12.0;
    return static_cast<float>(std::sqrt(static_cast<double>(d) * v));
}

}  // namespace tarnel
