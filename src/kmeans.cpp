// Spherical k-means: blocks of normalised rows against blocks of centroids
// through the float inner-product kernels, a running best per row; sums per
// centroid in float64 over its rows in ascending order.
#include "kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/checks.hpp"
#include "base/limits.hpp"
#include "base/parallel.hpp"
#include "base/rng.hpp"
#include "kernels/float_dot.hpp"
#include "transform.hpp"

namespace tarnel {

namespace {

// Rows scored together against a block of centroids.
constexpr std::size_t kAssignRows = 64;
// Centroids per block: the block's scores (kAssignRows x kCentroidBlock,
// 64 KiB) stay in the second-level cache beside the centroids.
constexpr std::size_t kCentroidBlock = 256;

// `count` normalised rows against every centroid: out[r] the best of row r.
void assign_block(const float* rows, std::size_t count, std::size_t dim, const float* centroids, std::size_t nlist,
                  FloatDotTier tier, std::vector<float>& scores, std::uint32_t* out) {
    const std::size_t cb = std::min(kCentroidBlock, nlist);
    scores.resize(count * cb);
    std::vector<float> best(count, 0.0f);
    for (std::size_t c0 = 0; c0 < nlist; c0 += cb) {
        const std::size_t nc = std::min(cb, nlist - c0);
        float_dots(tier, rows, count, centroids + c0 * dim, nc, dim, scores.data(), cb);
        for (std::size_t r = 0; r < count; ++r) {
            const float* s = scores.data() + r * cb;
            std::size_t j = 0;
            if (c0 == 0) best[r] = s[0], out[r] = 0, j = 1;
            float b = best[r];
            std::uint32_t at = out[r];
            for (; j < nc; ++j)
                if (s[j] > b) b = s[j], at = static_cast<std::uint32_t>(c0 + j);
            best[r] = b;
            out[r] = at;
        }
    }
}

void check_sample(const float* sample, std::size_t len, std::size_t dim, std::size_t nlist) {
    if (dim == 0 || dim > MAX_DIM) throw InvalidArgument(cat("k-means dim must be in [1, ", MAX_DIM, "], got ", dim));
    if (len % dim != 0) throw InvalidArgument(cat("k-means sample length ", len, " is not a multiple of dim ", dim));
    const std::size_t n = len / dim;
    if (nlist == 0) throw InvalidArgument("k-means needs nlist >= 1");
    if (nlist > n) throw InvalidArgument(cat("k-means nlist ", nlist, " exceeds the ", n, " sample rows"));
    if (n > MAX_VECTORS) throw InvalidArgument(cat("k-means sample of ", n, " rows exceeds MAX_VECTORS"));
    if (!all_finite(sample, len)) throw InvalidArgument(NON_FINITE_ASSERT);
}

// Both assignments: rows in parallel in fixed blocks of kAssignRows, each
// block normalised into a buffer first when `normalise`.
void assign_rows(const float* rows, std::size_t n, std::size_t dim, const float* centroids, std::size_t nlist,
                 bool normalise, std::uint32_t* out) {
    if (n == 0) return;
    const FloatDotTier tier = select_float_dot_tier(cpu_features());
    const std::size_t blocks = (n + kAssignRows - 1) / kAssignRows;
    parallel_for(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
        std::vector<float> normed(normalise ? kAssignRows * dim : 0), scores;
        for (std::size_t b = lo; b < hi; ++b) {
            const std::size_t r0 = b * kAssignRows, count = std::min(kAssignRows, n - r0);
            const float* block = rows + r0 * dim;
            if (normalise) {
                for (std::size_t r = 0; r < count; ++r) normalise_row(block + r * dim, dim, normed.data() + r * dim);
                block = normed.data();
            }
            assign_block(block, count, dim, centroids, nlist, tier, scores, out + r0);
        }
    });
}

}  // namespace

void normalise_rows(const float* rows, std::size_t n, std::size_t dim, float* out) {
    parallel_for(0, n, std::max<std::size_t>(1, 16384 / std::max<std::size_t>(dim, 1)),
                 [&](std::size_t lo, std::size_t hi) {
                     for (std::size_t r = lo; r < hi; ++r) normalise_row(rows + r * dim, dim, out + r * dim);
                 });
}

void assign_normalised(const float* rows, std::size_t n, std::size_t dim, const float* centroids,
                       std::size_t nlist, std::uint32_t* out) {
    assign_rows(rows, n, dim, centroids, nlist, false, out);
}

void assign_to_centroids(const float* rows, std::size_t n, std::size_t dim, const float* centroids,
                         std::size_t nlist, std::uint32_t* out) {
    assign_rows(rows, n, dim, centroids, nlist, true, out);
}

std::vector<float> spherical_kmeans(const float* sample, std::size_t len, std::size_t dim, std::size_t nlist,
                                    unsigned iterations, std::uint64_t seed) {
    check_sample(sample, len, dim, nlist);
    const std::size_t n = len / dim;
    std::vector<float> x(len);
    normalise_rows(sample, n, dim, x.data());

    // nlist distinct rows: the first nlist places of a seeded partial shuffle.
    SplitMix64 rng(seed);
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::vector<float> centroids(nlist * dim);
    for (std::size_t c = 0; c < nlist; ++c) {
        std::swap(order[c], order[c + rng.below(n - c)]);
        std::copy_n(x.data() + std::size_t{order[c]} * dim, dim, centroids.data() + c * dim);
    }

    std::vector<std::uint32_t> label(n), count(nlist), start(nlist + 1), members(n);
    for (unsigned it = 0; it < iterations; ++it) {
        assign_normalised(x.data(), n, dim, centroids.data(), nlist, label.data());
        // The rows of each centroid, ascending (a counting sort).
        std::fill(count.begin(), count.end(), 0u);
        for (std::size_t r = 0; r < n; ++r) ++count[label[r]];
        start[0] = 0;
        for (std::size_t c = 0; c < nlist; ++c) start[c + 1] = start[c] + count[c];
        {
            std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
            for (std::size_t r = 0; r < n; ++r) members[at[label[r]]++] = static_cast<std::uint32_t>(r);
        }
        parallel_for(0, nlist, 1, [&](std::size_t lo, std::size_t hi) {
            std::vector<double> sum(dim);
            for (std::size_t c = lo; c < hi; ++c) {
                if (count[c] == 0) continue;
                std::fill(sum.begin(), sum.end(), 0.0);
                for (std::uint32_t m = start[c]; m < start[c + 1]; ++m) {
                    const float* row = x.data() + std::size_t{members[m]} * dim;
                    for (std::size_t i = 0; i < dim; ++i) sum[i] += row[i];
                }
                double sq = 0.0;
                for (double v : sum) sq += v * v;
                if (sq == 0.0) continue;
                const double r = 1.0 / std::sqrt(sq);
                for (std::size_t i = 0; i < dim; ++i) centroids[c * dim + i] = static_cast<float>(sum[i] * r);
            }
        });
        // Centroids without rows take a row of the largest cluster.
        for (std::size_t c = 0; c < nlist; ++c) {
            if (count[c] != 0) continue;
            const std::size_t donor =
                static_cast<std::size_t>(std::max_element(count.begin(), count.end()) - count.begin());
            if (count[donor] <= 1) break;  // every row is alone: nothing to split
            // The donor's members not yet given away sit at the front of its run.
            const std::uint32_t pick = start[donor] + static_cast<std::uint32_t>(rng.below(count[donor]));
            const std::uint32_t row = members[pick];
            std::swap(members[pick], members[start[donor] + count[donor] - 1]);
            --count[donor];
            count[c] = 1;
            std::copy_n(x.data() + std::size_t{row} * dim, dim, centroids.data() + c * dim);
        }
    }
    return centroids;
}

}  // namespace tarnel
