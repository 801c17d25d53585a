// Bit-count kernels over packed bit rows: popcount(query OP row), OP being
// XOR (Hamming distance: sign bitmaps, one-bit RankQuant codes) or AND
// (overlap: top-n bitmaps).
//
// Rows are `row_bytes` bytes each, back to back with no padding, and may have
// any length: one-bit RankQuant rows are dim / 8 bytes, word bitmaps
// 8 * words_per_vec. Nothing past the last row is read. Every tier returns
// the same integers; the scalar tier (plain 64-bit popcounts) is the
// reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"
#include "base/scratch.hpp"

namespace tarnel {

enum class BitOp : std::uint8_t { kXor, kAnd };

enum class BitsTier : std::uint8_t { kScalar, kAvx2, kAvx512 };

// Indexed by BitsTier. The AVX2 tier counts bits with byte shuffles (for
// processors without the vector popcount); the AVX-512 tier with VPOPCNTDQ,
// byte-masked loads for the row tails.
inline constexpr auto kBitsTiers = tier_table<BitsTier>({
    {"scalar", 0},
    {"avx2", kAvx2 | kFma},
    {"avx512vpopcntdq", kAvx512Core | kAvx512Vpopcntdq},
});

// The most preferred tier `features` cover (no shape rules: every tier takes
// every row length).
BitsTier select_bits_tier(FeatureSet features);
// The tier this processor runs under the feature cap: select_bits_tier(cpu_features()).
BitsTier current_bits_tier();
const char* bits_tier_name(BitsTier tier);

// `count` rows of `row_bytes` bytes: row j starts at data + j * row_bytes.
// row_bytes * 8 must fit in 32 bits.
struct BitRows {
    const std::uint8_t* data = nullptr;
    std::size_t count = 0;
    std::size_t row_bytes = 0;
};

// The one scratch slot these kernels use, so that a caller may keep its own
// buffers in the other slots of the same Scratch while calling them.
inline constexpr std::size_t kBitsScratchSlot = Scratch::kCallerSlot - 1;

// Every entry below checks that `tier` runs on this processor (require_tier)
// before anything else. A query is row_bytes bytes, like a row.

// out[j] = popcount(query OP row j), j in [0, rows.count).
void popcount_rows(BitOp op, BitsTier tier, const std::uint8_t* query, const BitRows& rows, std::uint32_t* out,
                   Scratch& scratch);

// out[s] = popcount(query OP row ids[s]), s in [0, n_ids). Ids may repeat and
// come in any order; each must be below rows.count.
void popcount_subset(BitOp op, BitsTier tier, const std::uint8_t* query, const BitRows& rows,
                     const std::uint32_t* ids, std::size_t n_ids, std::uint32_t* out, Scratch& scratch);

// nq queries back to back (query q at queries + q * rows.row_bytes):
// out[q * out_stride + j] = popcount(query q OP row j). The rows are read
// at most ceil(nq / 8) times: the AVX-512 tier takes the queries in groups of
// eight (the last group holds the rest), one pass over the rows per group;
// the others make one pass in all.
void popcount_batch(BitOp op, BitsTier tier, const std::uint8_t* queries, std::size_t nq, const BitRows& rows,
                    std::uint32_t* out, std::size_t out_stride, Scratch& scratch);

}  // namespace tarnel
