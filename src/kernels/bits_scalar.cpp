// Bit-count kernels: tier choice, argument checks and the scalar reference,
// which counts 64 bits at a time (a short last word is zero-extended on both
// sides, so the padding adds nothing for either operation).
#include "kernels/bits.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "base/limits.hpp"
#include "kernels/bits_impl.hpp"

namespace tarnel {

namespace {

template <BitOp Op>
std::uint64_t combine(std::uint64_t a, std::uint64_t b) {
    return Op == BitOp::kXor ? a ^ b : a & b;
}

// Counts whole words, then one partial word: for 11 bytes the loop takes bytes 0 to 7 and the tail
// bytes 8 to 10. A row of 0 bytes gives 0.
template <BitOp Op>
std::uint32_t count_row(const std::uint8_t* q, const std::uint8_t* r, std::size_t bytes) {
    std::uint64_t n = 0;
    std::size_t b = 0;
    for (; b + 8 <= bytes; b += 8) {
        std::uint64_t x, y;
        // Rows of any length lie back to back, so a word may start at any address; memcpy reads it
        // without needing alignment.
        std::memcpy(&x, q + b, 8);
        std::memcpy(&y, r + b, 8);
        n += static_cast<std::uint64_t>(std::popcount(combine<Op>(x, y)));
    }
    if (b < bytes) {
        // Both words must start at zero, because the copies below fill only their first bytes - b
        // bytes and the popcount covers all eight.
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, q + b, bytes - b);
        std::memcpy(&y, r + b, bytes - b);
        n += static_cast<std::uint64_t>(std::popcount(combine<Op>(x, y)));
    }
    // The narrowing loses nothing: check_call has bounded the row's bits to what 32 bits hold.
    return static_cast<std::uint32_t>(n);
}

template <BitOp Op>
void each_scalar(const std::uint8_t* query, const BitRows& rows, const std::uint32_t* ids, std::size_t n,
                 std::uint32_t* out) {
    for (std::size_t s = 0; s < n; ++s) {
        const std::size_t r = ids ? ids[s] : s;
        out[s] = count_row<Op>(query, rows.data + r * rows.row_bytes, rows.row_bytes);
    }
}

// Rows outer, queries inner: each row is read once.
template <BitOp Op>
void batch_scalar(const std::uint8_t* queries, std::size_t nq, const BitRows& rows, std::uint32_t* out,
                  std::size_t out_stride) {
    for (std::size_t j = 0; j < rows.count; ++j) {
        const std::uint8_t* r = rows.data + j * rows.row_bytes;
        for (std::size_t q = 0; q < nq; ++q)
            out[q * out_stride + j] = count_row<Op>(queries + q * rows.row_bytes, r, rows.row_bytes);
    }
}

// The limit is 536870911 bytes, or 4294967288 bits, so even a row with every bit counted fits in
// the u32 output. The entry points call this first, so an empty call with a tier the processor
// lacks is still refused.
void check_call(BitsTier tier, const BitRows& rows) {
    kBitsTiers.require(tier);
    TARNEL_ASSERT(rows.row_bytes <= std::numeric_limits<std::uint32_t>::max() / 8,
                  cat("popcount: row of ", rows.row_bytes, " bytes has more bits than a u32 count holds"));
}

// The nq queries (row_bytes each, back to back), each zero-padded to a whole
// number of `chunk`-byte vectors: `padded` bytes apart, 64-byte aligned.
const std::uint8_t* padded_queries(const std::uint8_t* queries, std::size_t nq, std::size_t row_bytes,
                                   std::size_t chunk, std::size_t& padded, Scratch& scratch) {
    // Rounds up to whole vectors: 40 bytes with 32-byte chunks give 71 / 32 * 32 = 64, which
    // leaves 24 bytes of padding. A length already a multiple of the chunk stays as it is.
    padded = (row_bytes + chunk - 1) / chunk * chunk;
    // The copies stay in the scratch slot, so the returned pointer must not be used after that
    // slot is requested again.
    auto* qs = scratch.get<std::uint8_t>(kBitsScratchSlot, nq * padded);
    for (std::size_t q = 0; q < nq; ++q) {
        std::memcpy(qs + q * padded, queries + q * row_bytes, row_bytes);
        // The SIMD kernels load whole query vectors and zero a row's missing tail bytes, so any
        // bit left here would be counted under XOR.
        std::memset(qs + q * padded + row_bytes, 0, padded - row_bytes);
    }
    return qs;
}

// One query against rows r_s = ids[s] (or s without ids), s in [0, n).
void each(BitOp op, BitsTier tier, const std::uint8_t* query, const BitRows& rows, const std::uint32_t* ids,
          std::size_t n, std::uint32_t* out, Scratch& scratch) {
    // Needed only as an output argument: with a single query there is no next one to step to.
    std::size_t padded = 0;
    switch (tier) {
        case BitsTier::kAvx512:
            bits_impl::popcount_each_avx512(op, padded_queries(query, 1, rows.row_bytes, 64, padded, scratch), rows,
                                            ids, n, out);
            break;
        case BitsTier::kAvx2:
            bits_impl::popcount_each_avx2(op, padded_queries(query, 1, rows.row_bytes, 32, padded, scratch), rows, ids,
                                          n, out);
            break;
        case BitsTier::kScalar:
            // The scalar kernel stops at row_bytes by itself, so it reads the query in place and
            // needs no scratch.
            bits_impl::with_op(op, [&](auto o) { each_scalar<decltype(o)::value>(query, rows, ids, n, out); });
            break;
    }
}

}  // namespace

BitsTier select_bits_tier(FeatureSet features) { return kBitsTiers.select(features); }

BitsTier current_bits_tier() { return select_bits_tier(cpu_features()); }

const char* bits_tier_name(BitsTier tier) { return kBitsTiers.name(tier); }

void popcount_rows(BitOp op, BitsTier tier, const std::uint8_t* query, const BitRows& rows, std::uint32_t* out,
                   Scratch& scratch) {
    check_call(tier, rows);
    if (rows.count != 0) each(op, tier, query, rows, nullptr, rows.count, out, scratch);
}

void popcount_subset(BitOp op, BitsTier tier, const std::uint8_t* query, const BitRows& rows,
                     const std::uint32_t* ids, std::size_t n_ids, std::uint32_t* out, Scratch& scratch) {
    check_call(tier, rows);
    // The kernels turn ids into row addresses unchecked, so every id is tested before the first
    // count is written.
    for (std::size_t s = 0; s < n_ids; ++s)
        TARNEL_ASSERT(ids[s] < rows.count,
                      cat("popcount_subset: row id ", ids[s], " out of range [0, ", rows.count, ")"));
    if (n_ids != 0) each(op, tier, query, rows, ids, n_ids, out, scratch);
}

void popcount_batch(BitOp op, BitsTier tier, const std::uint8_t* queries, std::size_t nq, const BitRows& rows,
                    std::uint32_t* out, std::size_t out_stride, Scratch& scratch) {
    check_call(tier, rows);
    // With 5 rows and a stride of 4, query 0's row 4 and query 1's row 0 would both land in
    // out[4]. A single query never uses the stride, so any value passes.
    TARNEL_ASSERT(nq <= 1 || out_stride >= rows.count, "popcount_batch: output rows overlap (out_stride < count)");
    if (nq == 0 || rows.count == 0) return;
    std::size_t padded = 0;
    switch (tier) {
        case BitsTier::kAvx512:
            // Takes the queries unpadded: this kernel builds its interleaved layout in the same
            // scratch slot that padded_queries fills, so a padded copy would be overwritten while
            // being read.
            bits_impl::popcount_batch_avx512(op, queries, nq, rows, out, out_stride, scratch);
            break;
        case BitsTier::kAvx2: {
            const std::uint8_t* qs = padded_queries(queries, nq, rows.row_bytes, 32, padded, scratch);
            // Queries are now `padded` bytes apart, no longer row_bytes, so the kernel needs that
            // distance to find each one.
            bits_impl::popcount_batch_avx2(op, qs, padded, nq, rows, out, out_stride);
            break;
        }
        case BitsTier::kScalar:
            bits_impl::with_op(op,
                               [&](auto o) { batch_scalar<decltype(o)::value>(queries, nq, rows, out, out_stride); });
            break;
    }
}

}  // namespace tarnel
