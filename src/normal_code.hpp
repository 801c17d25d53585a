// Normal-score rank codes: rows and queries coded with the book of
// normal_book.hpp, and their integer scores.
//
// A row is coded rank -> code (code_of_rank) and packed in the layout of
// normal_layout.hpp. Scores are exact integer dots turned into floats once:
//   - Asymmetric: the float query is L2-normalised (normalise_query) and
//     quantised with one scale per query, q_scale = max_i |qn_i| / 127,
//     q8[i] = round(qn_i * 127 / max_i |qn_i|) in double precision, half away
//     from zero (all zeros and q_scale = 0 for a zero query). The score is
//         float( double(dot) * asym_factor ),
//         dot = sum_i q8[i] * c8[a_i]        (exact, int64)
//         asym_factor = q_scale / norm8,  norm8 = sqrt(double(norm8_sq))
//     (double precision throughout, one rounding to float32 at the end; the
//     c_scale of the row vector cancels against its norm).
//   - Symmetric: the query is coded like a row and
//         score = float( double(dot) * sym_factor ),
//         dot = sum_i c8[a_i] * c8[b_i],  sym_factor = 1 / double(norm8_sq)
//     (dot over the squared norm, as a multiplication by the reciprocal:
//     one multiply per score instead of a division).
// Every kernel tier computes the same integer dot, so scores are identical on
// every machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "normal_book.hpp"
#include "normal_layout.hpp"

namespace tarnel {

// Ranks and codes one float row (no checks) into a packed row.
void normal_encode_row(const NormalCodeBook& book, const float* v, std::uint8_t* out);

// Quantises one asymmetric query into q8 (dim entries) and returns its
// q_scale. No checks beyond normalise_query's.
double quantise_query(const float* q, std::size_t dim, std::int8_t* q8);

// Per-row score conversions (what every tier applies to its integer dot).
inline float normal_asym_score(std::int64_t dot, double asym_factor) {
    return static_cast<float>(static_cast<double>(dot) * asym_factor);
}
inline double normal_sym_factor(std::int64_t norm8_sq) { return 1.0 / static_cast<double>(norm8_sq); }
inline float normal_sym_score(std::int64_t dot, std::int64_t norm8_sq) {
    return static_cast<float>(static_cast<double>(dot) * normal_sym_factor(norm8_sq));
}

}  // namespace tarnel
