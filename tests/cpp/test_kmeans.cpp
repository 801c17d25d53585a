// Spherical k-means and nearest-centroid assignment: seeded and identical
// for any thread count, separated clusters found, centroids left without
// rows reseeded, ties to the lowest centroid, inputs refused.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/checks.hpp"
#include "base/limits.hpp"
#include "base/parallel.hpp"
#include "kmeans.hpp"
#include "normal_test_support.hpp"

using namespace tarnel;

namespace {

// n rows around `centres` random unit directions (row r near direction r % centres).
std::vector<float> clustered(std::size_t n, std::size_t dim, std::size_t centres, float noise, unsigned seed,
                             std::vector<float>* dirs_out = nullptr) {
    std::mt19937 gen(seed);
    std::vector<float> dirs = test_support::normal_floats(centres * dim, gen);
    normalise_rows(dirs.data(), centres, dim, dirs.data());
    std::vector<float> rows = test_support::normal_floats(n * dim, gen);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t i = 0; i < dim; ++i)
            rows[r * dim + i] = dirs[(r % centres) * dim + i] + noise * rows[r * dim + i] * 3.0f;  // and a scale
    if (dirs_out) *dirs_out = dirs;
    return rows;
}

double norm(const float* v, std::size_t dim) {
    double s = 0.0;
    for (std::size_t i = 0; i < dim; ++i) s += double{v[i]} * v[i];
    return std::sqrt(s);
}

}  // namespace

TEST(KMeans, SeededAndTheSameForAnyThreadCount) {
    const std::size_t dim = 24, n = 3000, nlist = 37;
    const std::vector<float> x = clustered(n, dim, 50, 0.3f, 1);
    const std::vector<float> all = spherical_kmeans(x.data(), x.size(), dim, nlist, 6, 42);
    const std::size_t before = set_thread_limit(1);
    const std::vector<float> one = spherical_kmeans(x.data(), x.size(), dim, nlist, 6, 42);
    set_thread_limit(before);
    EXPECT_EQ(one, all);
    EXPECT_EQ(spherical_kmeans(x.data(), x.size(), dim, nlist, 6, 42), all);
    EXPECT_NE(spherical_kmeans(x.data(), x.size(), dim, nlist, 6, 43), all);
    for (std::size_t c = 0; c < nlist; ++c) EXPECT_NEAR(norm(all.data() + c * dim, dim), 1.0, 1e-5);
}

TEST(KMeans, FindsSeparatedClusters) {
    const std::size_t dim = 32, n = 800, k = 4;
    std::vector<float> dirs;
    const std::vector<float> x = clustered(n, dim, k, 0.02f, 2, &dirs);
    const std::vector<float> c = spherical_kmeans(x.data(), x.size(), dim, k, 10, 7);
    // Each true direction has a centroid within a small angle.
    for (std::size_t d = 0; d < k; ++d) {
        double best = -2.0;
        for (std::size_t j = 0; j < k; ++j) {
            double dot = 0.0;
            for (std::size_t i = 0; i < dim; ++i) dot += double{dirs[d * dim + i]} * c[j * dim + i];
            best = std::max(best, dot);
        }
        EXPECT_GT(best, 0.99) << "direction " << d;
    }
}

TEST(KMeans, CentroidsWithoutRowsTakeRowsOfTheLargestCluster) {
    // Six rows of two distinct directions for four centroids: at least two
    // start on equal rows, and every round leaves some without rows.
    const std::size_t dim = 8;
    std::vector<float> x(6 * dim, 0.0f);
    for (std::size_t r = 0; r < 6; ++r) x[r * dim + (r < 4 ? 0 : 1)] = 1.0f + static_cast<float>(r);
    const std::vector<float> c = spherical_kmeans(x.data(), x.size(), dim, 4, 5, 3);
    std::vector<std::uint32_t> label(6);
    assign_to_centroids(x.data(), 6, dim, c.data(), 4, label.data());
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(norm(c.data() + j * dim, dim), 1.0, 1e-6);
    // Equal rows go to the lowest of equal centroids.
    EXPECT_EQ(label[0], label[3]);
    EXPECT_EQ(label[4], label[5]);
    EXPECT_NE(label[0], label[4]);
}

TEST(KMeans, AssignmentTakesTheBestCentroidTiesToTheLowest) {
    const std::size_t dim = 5;
    // Centroids 1 and 3 equal; 0 and 2 far away.
    const std::vector<float> c = {0, 0, 0, 0, 1, 0.6f, 0.8f, 0, 0, 0, 0, 0, 1, 0, 0, 0.6f, 0.8f, 0, 0, 0};
    const std::vector<float> rows = {6, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0.1f, 0, 0, 0, 0, 2};
    std::vector<std::uint32_t> label(4, 99);
    assign_to_centroids(rows.data(), 4, dim, c.data(), 4, label.data());
    EXPECT_EQ(label, (std::vector<std::uint32_t>{1, 0, 2, 0}));  // a zero row scores 0 everywhere: the lowest
}

TEST(KMeans, RefusesBadInput) {
    const std::vector<float> x(40, 1.0f);
    std::vector<float> nan = x;
    nan[7] = std::nanf("");
    struct Case {
        const float* data;
        std::size_t len, dim, nlist;
        const char* message;
    };
    for (const Case& c : {Case{x.data(), 40, 4, 0, "k-means needs nlist >= 1"},
                          Case{x.data(), 40, 4, 11, "k-means nlist 11 exceeds the 10 sample rows"},
                          Case{x.data(), 39, 4, 2, "k-means sample length 39 is not a multiple of dim 4"},
                          Case{x.data(), 40, 0, 2, "k-means dim must be in [1, 65535], got 0"},
                          Case{nan.data(), 40, 4, 2, NON_FINITE_ASSERT}}) {
        try {
            spherical_kmeans(c.data, c.len, c.dim, c.nlist, 3, 0);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}
