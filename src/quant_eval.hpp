// The evaluation search: symmetric RankQuant scoring for any code width from
// 1 to 8 bits straight from raw float corpus and queries, without an index.
// It exists to evaluate widths the store cannot hold (bits 3, 5, 6, 7) and
// touches no RankQuant storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"
#include "base/topk.hpp"

namespace tarnel {

// 1 / |c|^2 for the centred bucket vector c of any permutation of 0..dim-1 at
// `bits`: every such vector has the same bucket composition, so the squares
// are summed once over the ranks in ascending order (in double precision),
// the root rounded to single precision and squared back in single precision.
// No checks: dim >= 2, 1 <= bits <= 8.
float eval_inv_norm_sq(std::uint64_t dim, std::uint8_t bits);

// The top k corpus rows (by correlation of the centred bucket vectors, ties
// by ascending row) for each query. `corpus` and `queries` are row-major with
// rows of `dim` floats; the result has nq = queries_len / dim rows of
// min(k, n_corpus) columns. Runs in parallel on the pool; the scans run in
// the most preferred tier `features` allows (callers pass cpu_features()).
SearchResult rankquant_eval_search(const float* corpus, std::size_t corpus_len, const float* queries,
                                   std::size_t queries_len, std::uint64_t dim, std::uint8_t bits, std::uint64_t k,
                                   FeatureSet features = cpu_features());

}  // namespace tarnel
