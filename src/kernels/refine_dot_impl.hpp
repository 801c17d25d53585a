// What the refinement dot tiers share: the per-tier entries the dispatch in
// refine_dot_scalar.cpp calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/refine_dot.hpp"

namespace tarnel::refine_impl {

float dot_f16_avx2(const float* q, const std::uint16_t* row, std::size_t dim);
float dot_i8_avx2(const float* q, const std::int8_t* codes, std::size_t dim);
void scores_avx2(const RefineRows& rows, const float* q, const std::uint32_t* ids, std::size_t count, float* out);

float dot_f16_avx512(const float* q, const std::uint16_t* row, std::size_t dim);
float dot_i8_avx512(const float* q, const std::int8_t* codes, std::size_t dim);
void scores_avx512(const RefineRows& rows, const float* q, const std::uint32_t* ids, std::size_t count, float* out);

// Row ids[j] of `rows`.
inline const std::uint8_t* row_at(const RefineRows& rows, std::uint32_t id) {
    return rows.data + std::size_t{id} * static_cast<std::size_t>(refine_row_bytes(rows.dim, rows.kind));
}

}  // namespace tarnel::refine_impl
