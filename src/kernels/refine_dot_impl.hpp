// What the refinement dot tiers share: the per-tier entries the dispatch in
// refine_dot_scalar.cpp calls, and the scoring loop every tier runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/refine_dot.hpp"
#include "kernels/simd.hpp"

namespace tarnel::refine_impl {

float dot_f16_avx2(const float* q, const std::uint16_t* row, std::size_t dim);
float dot_i8_avx2(const float* q, const std::int8_t* codes, float scale, std::size_t dim);
void scores_avx2(const RefineRows& rows, const float* q, const std::uint32_t* ids, std::size_t count, float* out);

float dot_f16_avx512(const float* q, const std::uint16_t* row, std::size_t dim);
float dot_i8_avx512(const float* q, const std::int8_t* codes, float scale, std::size_t dim);
void scores_avx512(const RefineRows& rows, const float* q, const std::uint32_t* ids, std::size_t count, float* out);

// Row ids[j] of `rows`.
inline const std::uint8_t* row_at(const RefineRows& rows, std::uint32_t id) {
    return rows.data + std::size_t{id} * static_cast<std::size_t>(refine_row_bytes(rows.dim, rows.kind));
}

// How far ahead a scoring loop asks for rows: the loop asks for rows
// 0 .. kAhead - 1 first, then row j + kAhead as it starts on row j, so the
// next candidate's row (read at random, a memory latency away) arrives while
// the current one is scored.
inline constexpr std::size_t kAhead = 1;

inline void prefetch_row(const RefineRows& rows, const std::uint32_t* ids, std::size_t j, std::size_t count,
                         std::size_t row_bytes) {
    if (j < count) simd::prefetch_range(row_at(rows, ids[j]), row_bytes);
}

inline void prefetch_first(const RefineRows& rows, const std::uint32_t* ids, std::size_t count, std::size_t row_bytes) {
    for (std::size_t j = 0; j < kAhead && j < count; ++j) prefetch_row(rows, ids, j, count, row_bytes);
}

// out[j] = the dot of q with row ids[j], through the tier's per-row dots:
// Dot::f16(q, row, dim) and Dot::i8(q, codes, scale, dim). A SIMD file calls it
// from a function under its target, so the loop compiles for that target.
template <class Dot>
TARNEL_INLINE void scores_with(const RefineRows& rows, const float* q, const std::uint32_t* ids, std::size_t count,
                               float* out) {
    const std::size_t row_bytes = static_cast<std::size_t>(refine_row_bytes(rows.dim, rows.kind));
    prefetch_first(rows, ids, count, row_bytes);
    for (std::size_t j = 0; j < count; ++j) {
        prefetch_row(rows, ids, j + kAhead, count, row_bytes);
        const std::uint8_t* row = row_at(rows, ids[j]);
        out[j] = rows.kind == RefineKind::kFloat16
                     ? Dot::f16(q, reinterpret_cast<const std::uint16_t*>(row), rows.dim)
                     : Dot::i8(q, reinterpret_cast<const std::int8_t*>(row), refine_row_scale(row, rows.dim), rows.dim);
    }
}

}  // namespace tarnel::refine_impl
