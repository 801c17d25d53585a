// Private to the symmetric scan kernels: the integer form of one call and the
// entries of the SIMD files, which sym_scores (quant_sym_scalar.cpp) calls
// once it has checked the plan and the queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/quant_impl.hpp"
#include "kernels/quant_sym.hpp"

namespace tarnel::quant_impl {

// One sym_scores call as the integer kernels see it.
struct SymArgs {
    std::size_t dim;
    unsigned bits;
    std::int32_t l1;  // L - 1
    float inv;
    const SymQuery* queries;
    std::size_t nq;
    float* out;
    std::size_t out_stride;
};

// The score from the exact integer 4 S: both steps before the scaling are exact.
inline float sym_value(std::int32_t four_s, float inv_norm_sq) {
    return (static_cast<float>(four_s) * 0.25f) * inv_norm_sq;
}

// How a row's packed codes split into chunks of C coordinates (C * bits / 8
// bytes, bits 2 or 4) for the vector unpackers: chunks below `full` are read
// in place, the last partial one (if any) from `pad` (zeroed by the caller),
// which gets the row's tail; so nothing past the row is read and coordinates
// past dim unpack as 0. The caller keeps the split in locals: its stores of
// unpacked bytes could alias anything it would have to reload.
struct RowChunks {
    std::size_t bytes;  // packed bytes per chunk
    std::size_t full;   // chunks read in place
    std::size_t count;  // full, plus one for a partial chunk
};

template <std::size_t C>
RowChunks split_row(const std::uint8_t* row, std::size_t dim, unsigned bits, std::uint8_t (&pad)[C / 2]) {
    const std::size_t bytes = C * bits / 8;
    const std::size_t full = dim / C;
    const std::size_t tail = (dim % C) * bits / 8;
    if (tail != 0) std::memcpy(pad, row + full * bytes, tail);
    return {bytes, full, full + (tail != 0 ? 1 : 0)};
}

// Width 1: scores from the bit counts of the XOR of row and query bits,
// 4 S = dim - 2 * count. Written once for every tier: the SIMD files compile
// it under their target (the loop vectorises to their width).
inline void counts_to_scores(const std::uint32_t* counts, std::size_t n, std::int32_t dim, float inv,
                             float* out) {
    for (std::size_t j = 0; j < n; ++j) out[j] = sym_value(dim - 2 * static_cast<std::int32_t>(counts[j]), inv);
}
void counts_to_scores_avx2(const std::uint32_t* counts, std::size_t n, std::int32_t dim, float inv, float* out);
void counts_to_scores_avx512(const std::uint32_t* counts, std::size_t n, std::int32_t dim, float inv, float* out);

// Widths 2 and 4: 4 S from the dot products of each row's unpacked codes with
// the queries' a_i (in the tier's chunk order).
void sym_dots_avx2(const SymArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch);
void sym_dots_avx512vnni(const SymArgs& a, const std::uint8_t* rows, std::size_t count, Scratch& scratch);

}  // namespace tarnel::quant_impl
