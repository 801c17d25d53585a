// Spherical k-means and nearest-centroid assignment, for the partition store
// (partitions.hpp).
//
// Rows are L2-normalised (normalise_rows) and compared by float32 inner
// product (kernels/float_dot.hpp): a row belongs to the centroid of highest
// product, ties to the lowest centroid. Centroids are the normalised means of
// their rows. Everything is a pure function of the inputs and the kernel tier:
// the same for any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnel {

// Each row x as float(x / |x|), |x| summed in double (so no finite row
// overflows); a zero row stays zero. rows and out may be the same.
void normalise_rows(const float* rows, std::size_t n, std::size_t dim, float* out);

// nlist x dim normalised centroids of `sample` (len floats, whole rows of
// dim, finite): `iterations` rounds of assignment and update from nlist
// distinct sample rows drawn with `seed` (SplitMix64). Each centroid is its
// rows' float64 sum, taken in ascending row order per centroid and
// normalised (a sum of zero keeps the centroid it had). A centroid left
// without rows takes, in ascending centroid order, a row drawn from the
// largest cluster (lowest index among equals), which moves to it.
// InvalidArgument for a sample that is not whole rows, non-finite, dim of 0
// or above MAX_DIM, nlist of 0 or more than the sample's rows.
std::vector<float> spherical_kmeans(const float* sample, std::size_t len, std::size_t dim, std::size_t nlist,
                                    unsigned iterations, std::uint64_t seed);

// out[r] = the centroid (nlist x dim, normalised by the caller) of highest
// float32 inner product with row r normalised, ties to the lowest. Rows in
// parallel, in fixed blocks. No checks (the callers have made them).
void assign_to_centroids(const float* rows, std::size_t n, std::size_t dim, const float* centroids,
                         std::size_t nlist, std::uint32_t* out);

// The same for rows normalised already.
void assign_normalised(const float* rows, std::size_t n, std::size_t dim, const float* centroids,
                       std::size_t nlist, std::uint32_t* out);

}  // namespace tarnel
