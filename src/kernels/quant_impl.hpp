// Private to the RankQuant scan kernels (quant_asym_*, quant_sym_*): what
// both families share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/scratch.hpp"
#include "kernels/bits.hpp"

namespace tarnel::quant_impl {

// The Scratch slots of the scan kernels. Buffers are 64-byte aligned, so
// full-vector stores and loads of scratch rows never straddle cache lines.
enum ScratchSlot : std::size_t {
    kSlotQueryPtrs,    // per-query table or vector pointers
    kSlotQueryCopies,  // aligned copies of the queries
    kSlotRows,         // a tile of unpacked or decoded rows
    kSlotQueryLanes,   // queries laid out for the lanes of a kernel
    kSlotQueryConsts,  // per-query constants of that layout
    kSlotRowSums,      // per-row code sums
    kSlotCounts,       // bit counts before they become scores
    kSlotEnd,
};
static_assert(kSlotEnd <= kBitsScratchSlot, "the bit-count kernels called from a scan keep their own slot");

inline constexpr const char* kUnreachableWidth = "internal error: entered unreachable code: bits validated in new()";

inline std::size_t round_up(std::size_t x, std::size_t m) { return (x + m - 1) / m * m; }

// The lookup-table scan, the reference of every asymmetric path and the
// width-8 symmetric scan: for each query qi and row j,
// out[qi * out_stride + j] = S * scale with S = sum over i ascending of
// luts[qi][i * 2^bits + code_i], single precision, starting from 0.0.
void lut_scores(const std::uint8_t* rows, std::size_t count, std::size_t dim, unsigned bits, const float* const* luts,
                std::size_t nq, float scale, float* out, std::size_t out_stride, Scratch& scratch);

}  // namespace tarnel::quant_impl
