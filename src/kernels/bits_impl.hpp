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

// The nq queries (row_bytes each, back to back) copied to kBitsScratchSlot,
// each zero-padded to `padded` bytes; 64-byte aligned.
const std::uint8_t* padded_queries(const std::uint8_t* queries, std::size_t nq, std::size_t row_bytes,
                                   std::size_t padded, Scratch& scratch);

// out[s] = popcount(query OP row r_s) for s in [0, n), where r_s = ids[s], or
// r_s = s when ids is null.
void popcount_each_avx2(BitOp op, const std::uint8_t* query, const BitRows& rows, const std::uint32_t* ids,
                        std::size_t n, std::uint32_t* out, Scratch& scratch);
void popcount_each_avx512(BitOp op, const std::uint8_t* query, const BitRows& rows, const std::uint32_t* ids,
                          std::size_t n, std::uint32_t* out, Scratch& scratch);

void popcount_batch_avx2(BitOp op, const std::uint8_t* queries, std::size_t nq, const BitRows& rows,
                         std::uint32_t* out, std::size_t out_stride, Scratch& scratch);
void popcount_batch_avx512(BitOp op, const std::uint8_t* queries, std::size_t nq, const BitRows& rows,
                           std::uint32_t* out, std::size_t out_stride, Scratch& scratch);

}  // namespace tarnel::bits_impl
