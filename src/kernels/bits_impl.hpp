// Private to the bit-count kernels: what each SIMD tier's file provides to the
// dispatch in bits_scalar.cpp, which has checked the tier and the arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/bits.hpp"

namespace tarnel::bits_impl {

// Calls f(std::integral_constant<BitOp, op>{}): kernels are instantiated per
// operation, so the inner loops carry no branch on it.
template <class F>
void with_op(BitOp op, F&& f) {
    if (op == BitOp::kXor) {
        f(std::integral_constant<BitOp, BitOp::kXor>{});
    } else {
        f(std::integral_constant<BitOp, BitOp::kAnd>{});
    }
}

// out[s] = popcount(query OP row r_s) for s in [0, n), where r_s = ids[s], or
// r_s = s when ids is null. The query is zero-padded to whole vectors of the
// tier (32 bytes for AVX2, 64 for AVX-512) and 64-byte aligned.
void popcount_each_avx2(BitOp op, const std::uint8_t* query, const BitRows& rows, const std::uint32_t* ids,
                        std::size_t n, std::uint32_t* out);
void popcount_each_avx512(BitOp op, const std::uint8_t* query, const BitRows& rows, const std::uint32_t* ids,
                          std::size_t n, std::uint32_t* out);

// The batch: AVX2 takes the queries zero-padded to whole 32-byte vectors,
// `padded` bytes apart; AVX-512 lays them out itself (in kBitsScratchSlot).
void popcount_batch_avx2(BitOp op, const std::uint8_t* queries, std::size_t padded, std::size_t nq,
                         const BitRows& rows, std::uint32_t* out, std::size_t out_stride);
void popcount_batch_avx512(BitOp op, const std::uint8_t* queries, std::size_t nq, const BitRows& rows,
                           std::uint32_t* out, std::size_t out_stride, Scratch& scratch);

}  // namespace tarnel::bits_impl
