// Normal-code dots: tier choice, query layouts, the dispatch of normal_dots
// and normal_scores, and the scalar tier, which unpacks codes in coordinate
// order.
#include "kernels/normal_dot.hpp"

#include <algorithm>

#include "base/limits.hpp"
#include "kernels/normal_dot_impl.hpp"

namespace tarnel {

using namespace normal_impl;

namespace {

// Rows the scalar tier decodes at a time, so that several queries share one
// decode.
constexpr std::size_t kScalarRows = 16;

// Each group of at most kScalarRows rows is unpacked to one byte per coordinate, and every query
// then runs over the decoded group before the next one overwrites it. The last group may be
// shorter: 20 rows give groups of 16 and 4. query(qi) must be in the scalar layout, that is dim
// plain signed bytes in coordinate order.
template <class At>
void dots_scalar(const NormalCodeBook& book, const std::uint8_t* rows, std::size_t count, At query, std::size_t nq,
                 std::int32_t* out, std::size_t out_stride, Scratch& scratch) {
    const std::size_t dim = static_cast<std::size_t>(book.dim);
    const std::size_t row_bytes = static_cast<std::size_t>(normal_row_bytes(dim, book.bits));
    std::uint8_t* codes = scratch.get<std::uint8_t>(kSlotDecoded, kScalarRows * dim);
    for (std::size_t r0 = 0; r0 < count; r0 += kScalarRows) {
        const std::size_t tr = std::min(kScalarRows, count - r0);
        for (std::size_t r = 0; r < tr; ++r) {
            std::uint8_t* c = codes + r * dim;
            normal_unpack_row(rows + (r0 + r) * row_bytes, dim, book.bits, c);
            // The code is replaced in place by its centroid, so the buffer afterwards holds signed
            // values in unsigned bytes. A centroid of -3 is stored as 253 and reads back as -3
            // through the int8_t pointer below.
            for (std::size_t i = 0; i < dim; ++i) c[i] = static_cast<std::uint8_t>(book.c8[c[i]]);
        }
        for (std::size_t qi = 0; qi < nq; ++qi) {
            const auto* q = reinterpret_cast<const std::int8_t*>(query(qi).lanes.data());
            for (std::size_t r = 0; r < tr; ++r) {
                const auto* c = reinterpret_cast<const std::int8_t*>(codes + r * dim);
                std::int32_t dot = 0;
                // A product of two signed bytes is at most 16384 in magnitude, so the 32-bit sum
                // cannot overflow below 131072 coordinates.
                for (std::size_t i = 0; i < dim; ++i) dot += std::int32_t{q[i]} * c[i];
                out[qi * out_stride + r0 + r] = dot;
            }
        }
    }
}

// The product is formed in double and rounded to float once, because a dot above 2^24 in magnitude
// may have no exact float.
void convert_scalar(const std::int32_t* dots, std::size_t n, double value, float* out) {
    for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<float>(static_cast<double>(dots[j]) * value);
}

// The lanes of query `q` for blocks of W codes: `T` entries, q[coordinate]
// plus `bias`, 0 past dim.
template <class T>
void block_lanes(const NormalCodeBook& book, const std::int8_t* q, std::size_t W, int bias, std::vector<std::uint8_t>& out) {
    const std::size_t dim = static_cast<std::size_t>(book.dim);
    const std::size_t padded = static_cast<std::size_t>(normal_padded_dim(dim));
    const unsigned low = normal_low_width(book.bits);
    const std::size_t blocks = blocks_of(padded, W);
    // The length set here is the one dots_at later checks, and assign drops whatever an earlier
    // query left in the buffer.
    out.assign(blocks * W * sizeof(T), 0);
    T* lanes = reinterpret_cast<T*>(out.data());
    for (std::size_t b = 0; b < blocks; ++b) {
        for (unsigned L = 0; L < W; ++L) {
            // With low width 4 and W = 32, nb is 16, so lane 17 takes code 2 * 1 + 1 = 3:
            // coordinate 3 in block 0 and 35 in block 1.
            const std::size_t i = b * W + lane_code(low, static_cast<unsigned>(W), L);
            // The bias goes only to real coordinates. With a bias of 128, the entries -128 and 127
            // become 0 and 255, while lanes past dim stay 0 and q is not read there.
            lanes[b * W + L] = i < dim ? static_cast<T>(q[i] + bias) : T{0};
        }
    }
}

}  // namespace

NormalDotTier select_normal_dot_tier(FeatureSet features) {
    return kNormalDotTiers.select(features);
}

const char* normal_dot_tier_name(NormalDotTier tier) { return kNormalDotTiers.name(tier); }

// The plan keeps the address of `book`, so the book must outlive it and stay in place.
NormalDotPlan make_normal_dot_plan(const NormalCodeBook& book, FeatureSet features) {
    return NormalDotPlan{&book, select_normal_dot_tier(features)};
}

// Writes `q`, which must hold book.dim entries, in the layout of the plan's tier: plain bytes for
// scalar, 16-bit lanes for AVX2, biased bytes for AVX-512. A prepared query therefore belongs to
// that tier and book, and must be prepared again if either changes. `out` can be reused, since its
// lanes and scale are both replaced.
void prepare_normal_dot_query(const NormalDotPlan& plan, const std::int8_t* q, NormalScale scale,
                              NormalDotQuery& out) {
    const NormalCodeBook& book = *plan.book;
    out.scale = scale;
    switch (plan.tier) {
        case NormalDotTier::kScalar:
            out.lanes.assign(reinterpret_cast<const std::uint8_t*>(q),
                             reinterpret_cast<const std::uint8_t*>(q) + book.dim);
            return;
        case NormalDotTier::kAvx2: block_lanes<std::int16_t>(book, q, 32, 0, out.lanes); return;
        // Offset by +128 into the unsigned operand of vpdpbusd.
        case NormalDotTier::kAvx512: block_lanes<std::uint8_t>(book, q, 64, 128, out.lanes); return;
    }
    // Each enumerator returns above, so only a tier value outside the enum gets here.
    fail_assert("internal error: unknown normal dot tier");
}

namespace {

// normal_dots with query i at query(i).
template <class At>
void dots_at(const NormalDotPlan& plan, const std::uint8_t* rows, std::size_t count, At query, std::size_t nq,
             std::int32_t* out, std::size_t out_stride, Scratch& scratch) {
    // Both checks come before the early return, so they also run for a call without rows or
    // queries.
    kNormalDotTiers.require(plan.tier);
    TARNEL_ASSERT(plan.book != nullptr, "internal error: normal dot plan without a code book");
    if (count == 0 || nq == 0) return;
    const NormalCodeBook& book = *plan.book;
    if (plan.tier == NormalDotTier::kScalar) {
        for (std::size_t i = 0; i < nq; ++i) TARNEL_ASSERT_EQ(query(i).lanes.size(), book.dim);
        dots_scalar(book, rows, count, query, nq, out, out_stride, scratch);
        return;
    }
    const std::size_t dim = static_cast<std::size_t>(book.dim);
    const std::size_t W = plan.tier == NormalDotTier::kAvx2 ? 32 : 64;
    // Must agree with the size block_lanes allocates. For a padded width of 96, AVX2 has 3 blocks
    // of 32 two-byte lanes, 192 bytes, and AVX-512 has 2 blocks of 64 one-byte lanes, 128 bytes.
    const std::size_t lane_bytes = blocks_of(static_cast<std::size_t>(normal_padded_dim(dim)), W) * W *
                                   (plan.tier == NormalDotTier::kAvx2 ? 2 : 1);
    // Both ways of passing queries become one pointer array here. The pointers borrow the queries'
    // buffers, so the queries must not change during the call.
    const std::uint8_t** lanes = scratch.get<const std::uint8_t*>(kSlotLanePtrs, nq);
    for (std::size_t i = 0; i < nq; ++i) {
        TARNEL_ASSERT_EQ(query(i).lanes.size(), lane_bytes);
        lanes[i] = query(i).lanes.data();
    }
    const DotArgs args{row_shape(dim, book.bits), book.c8.data(), static_cast<std::int32_t>(128 * book.c8_sum),
                       lanes, nq, out, out_stride};
    if (plan.tier == NormalDotTier::kAvx2) {
        dots_avx2(args, rows, count, scratch);
    } else {
        dots_avx512(args, rows, count, scratch);
    }
}

// Gets all integer dots first, then converts them query by query. The dots are packed with stride
// `count`, whatever the caller's out_stride: with 100 rows, query 2 has its dots at 200 and its
// scores at 2 * out_stride.
template <class At>
void scores_at(const NormalDotPlan& plan, const std::uint8_t* rows, std::size_t count, At query, std::size_t nq,
               float* out, std::size_t out_stride, Scratch& scratch) {
    if (count == 0 || nq == 0) return;
    // The dots stay live across dots_at, so they need a slot of their own, apart from the lane
    // pointers and decoded rows taken there.
    std::int32_t* dots = scratch.get<std::int32_t>(kSlotDots, nq * count);
    dots_at(plan, rows, count, query, nq, dots, count, scratch);
    for (std::size_t qi = 0; qi < nq; ++qi) {
        // The scale is read per query, so queries with different scales can share one call.
        const NormalScale s = query(qi).scale;
        const std::int32_t* d = dots + qi * count;
        float* o = out + qi * out_stride;
        switch (plan.tier) {
            case NormalDotTier::kScalar: convert_scalar(d, count, s.value, o); break;
            case NormalDotTier::kAvx2: convert_avx2(d, count, s.value, o); break;
            case NormalDotTier::kAvx512: convert_avx512(d, count, s.value, o); break;
        }
    }
}

}  // namespace

void normal_dots(const NormalDotPlan& plan, const std::uint8_t* rows, std::size_t count, const NormalDotQuery* queries,
                 std::size_t nq, std::int32_t* out, std::size_t out_stride, Scratch& scratch) {
    dots_at(plan, rows, count, [queries](std::size_t i) -> const NormalDotQuery& { return queries[i]; }, nq, out,
            out_stride, scratch);
}

// Takes prepared queries that lie apart in memory; each of the nq pointers is dereferenced and
// must be valid.
void normal_dots(const NormalDotPlan& plan, const std::uint8_t* rows, std::size_t count,
                 const NormalDotQuery* const* queries, std::size_t nq, std::int32_t* out, std::size_t out_stride,
                 Scratch& scratch) {
    dots_at(plan, rows, count, [queries](std::size_t i) -> const NormalDotQuery& { return *queries[i]; }, nq, out,
            out_stride, scratch);
}

void normal_scores(const NormalDotPlan& plan, const std::uint8_t* rows, std::size_t count,
                   const NormalDotQuery* queries, std::size_t nq, float* out, std::size_t out_stride,
                   Scratch& scratch) {
    scores_at(plan, rows, count, [queries](std::size_t i) -> const NormalDotQuery& { return queries[i]; }, nq, out,
              out_stride, scratch);
}

void normal_scores(const NormalDotPlan& plan, const std::uint8_t* rows, std::size_t count,
                   const NormalDotQuery* const* queries, std::size_t nq, float* out, std::size_t out_stride,
                   Scratch& scratch) {
    scores_at(plan, rows, count, [queries](std::size_t i) -> const NormalDotQuery& { return *queries[i]; }, nq, out,
              out_stride, scratch);
}

}  // namespace tarnel
