// The rank transform, buckets, packing and the analytical norms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "base/parallel.hpp"
#include "test_support.hpp"
#include "transform.hpp"

using namespace tarnel;
using tarnel::test_support::assertion_text;

namespace {

// Reference: stable sort of indices by value with -0.0 == +0.0, then invert.
std::vector<std::uint16_t> reference_ranks(const float* v, std::size_t d) {
    std::vector<std::size_t> idx(d);
    std::iota(idx.begin(), idx.end(), 0);
    // Comparing with < treats -0.0 and +0.0 as equal, and the stable sort then leaves equal values
    // in index order, so the lower index gets the lower rank.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
    std::vector<std::uint16_t> out(d);
    // idx[k] is the position of the k-th smallest value, so writing k there inverts the sort:
    // {0.5, -0.25, 0.5} sorts to indices {1, 0, 2} and yields ranks {1, 0, 2}.
    for (std::size_t k = 0; k < d; ++k) out[idx[k]] = static_cast<std::uint16_t>(k);
    return out;
}

}  // namespace

TEST(RankTransform, MatchesStableReferenceWithTies) {
    std::mt19937 gen(7);
    for (std::size_t d : {0u, 1u, 2u, 5u, 63u, 511u, 512u, 513u, 3000u, 65535u}) {
        std::uniform_int_distribution<int> few(-3, 3);
        std::vector<float> v(d);
        // The second draw can also be 0 and then gives +0.0, so both zeros occur in one vector,
        // among only seven distinct values.
        for (auto& x : v) x = few(gen) == 0 ? -0.0f : static_cast<float>(few(gen)) * 0.25f;
        EXPECT_EQ(rank_transform(v.data(), d), reference_ranks(v.data(), d)) << "d=" << d;
    }
    // An order that put -0.0 below +0.0 would give {1, 0} here.
    const float signed_zeros[] = {0.0f, -0.0f};
    EXPECT_EQ(rank_transform(signed_zeros, 2), (std::vector<std::uint16_t>{0, 1}));
}

TEST(RankTransform, Assertions) {
    // One element more than the largest length accepted above, 65535.
    std::vector<float> big(65536, 0.0f);
    EXPECT_EQ(assertion_text([&] { rank_transform(big.data(), big.size()); }), "dim must fit in u16");
    std::vector<std::uint16_t> out(4);
    EXPECT_EQ(assertion_text([&] { rank_transform_batch(big.data(), 6, 3, out.data(), 4); }),
              "out must have the same length as v");
    const float nan_row[] = {1.0f, 2.0f, std::nanf("")};
    EXPECT_NE(assertion_text([&] { rank_transform_batch(nan_row, 3, 3, out.data(), 3); }).find("non-finite"),
              std::string::npos);
}

class BatchThreads : public ::testing::TestWithParam<std::size_t> {
protected:
    // Runs even when an ASSERT ends the body early, so a case's thread count does not carry over
    // into later tests.
    void TearDown() override { set_pool_threads(0); }
};

TEST_P(BatchThreads, BatchEqualsSingleRows) {
    set_pool_threads(GetParam());
    std::mt19937 gen(11);
    std::normal_distribution<float> normal;
    for (std::size_t dim : {2u, 384u, 1000u}) {
        // 257 is not a multiple of 2, 3 or 8, so the rows cannot be split evenly over those thread
        // counts.
        const std::size_t rows = 257;
        std::vector<float> v(rows * dim);
        // Small negatives also round to -0.0, for example -0.1 * 4 = -0.4.
        for (auto& x : v) x = std::round(normal(gen) * 4.0f) / 4.0f;  // plenty of ties
        std::vector<std::uint16_t> out(v.size());
        rank_transform_batch(v.data(), v.size(), dim, out.data(), out.size());
        for (std::size_t r = 0; r < rows; ++r) {
            auto single = rank_transform(v.data() + r * dim, dim);
            ASSERT_TRUE(std::equal(single.begin(), single.end(), out.begin() + r * dim)) << "row " << r;
        }
        std::vector<std::uint8_t> buckets(v.size());
        bucket_ranks_batch(out.data(), out.size(), dim, 3, buckets.data());
        for (std::size_t r = 0; r < rows; r += 50) {
            auto single = bucket_ranks(out.data() + r * dim, dim, 3);
            ASSERT_TRUE(std::equal(single.begin(), single.end(), buckets.begin() + r * dim));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, BatchThreads, ::testing::Values(1, 2, 3, 8));

TEST(Buckets, Formula) {
    std::vector<int> got;
    for (int r = 0; r < 10; ++r) got.push_back(rank_to_bucket(static_cast<std::uint16_t>(r), 10, 2));
    // The bucket is floor(r * 2^bits / d): rank 3 gives 12 / 10 = 1 and rank 7 gives 28 / 10 = 2,
    // so bucket sizes differ when d is not a multiple of 4.
    EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 1, 1, 2, 2, 2, 3, 3}));
    // The top rank must stay in the last bucket: 65534 * 256 / 65535 is just below 256. The
    // product needs more than 16 bits.
    EXPECT_EQ(rank_to_bucket(65534, 65535, 8), 255);
    EXPECT_EQ(assertion_text([] { rank_to_bucket(0, 10, 9); }), "bits too large");
    EXPECT_EQ(assertion_text([] { rank_to_bucket(0, 0, 2); }), "d must be positive");
    EXPECT_EQ(assertion_text([] { rank_to_bucket(10, 10, 2); }), "rank (10) must be < d (10)");
    const std::uint16_t bad[] = {0, 3};
    EXPECT_EQ(assertion_text([&] { bucket_ranks(bad, 2, 1); }), "rank (3) must be < d (2)");
}

TEST(Packing, RoundTripsEveryWidth) {
    std::mt19937 gen(3);
    for (std::uint8_t bits : {1, 2, 4, 8}) {
        std::vector<std::uint8_t> codes(64);
        // The mask keeps codes below 1 << bits, since pack_buckets rejects larger ones.
        for (auto& c : codes) c = static_cast<std::uint8_t>(gen() & ((1u << bits) - 1));
        auto packed = pack_buckets(codes.data(), codes.size(), bits);
        ASSERT_EQ(packed.size(), rankquant_bytes_per_vec(64, bits));
        EXPECT_EQ(unpack_buckets(packed.data(), packed.size(), 64, bits), codes);
    }
    const std::uint8_t c[] = {3, 0, 1, 2};
    // The first code takes the highest bits: 3, 0, 1, 2 is 11 00 01 10, or 0xC6. The round trip
    // alone would also pass with the order reversed in both directions.
    EXPECT_EQ(pack_buckets(c, 4, 2), (std::vector<std::uint8_t>{0xC6}));
}

TEST(Packing, Assertions) {
    const std::uint8_t c[] = {3, 0, 4, 2, 1};
    EXPECT_EQ(assertion_text([&] { pack_buckets(c, 4, 3); }), "bits must be 1, 2, 4, or 8");
    EXPECT_EQ(assertion_text([&] { pack_buckets(c, 5, 2); }),
              "d (5) must be a multiple of codes_per_byte (4) for bits = 2");
    EXPECT_EQ(assertion_text([&] { pack_buckets(c, 4, 2); }),
              "bucket code 4 out of range: every code must be < 1 << bits (4)");
    // One byte holds only four 2-bit codes, so d = 5 must fail; the wording of the message is left
    // open.
    EXPECT_NE(assertion_text([&] { unpack_buckets(c, 1, 5, 2); }), "<no assertion>");
    EXPECT_EQ(assertion_text([] { rankquant_bytes_per_vec(6, 1); }),
              "d (6) must be a multiple of codes_per_byte (8) for bits = 1");
    EXPECT_EQ(assertion_text([] { rankquant_bytes_per_vec(8, 3); }), "bits must be 1,2,4,8");
    EXPECT_EQ(assertion_text([] { rankquant_norm(8, 3); }), "bits must be 1,2,4,8");
    EXPECT_EQ(assertion_text([] { bucket_centre(4, 2); }), "bucket 4 out of range for bits = 2");
}

TEST(Norms, ValuesAndSignedZero) {
    // Ranks 0 to 3 centred on 1.5 have squares 2.25 + 0.25 + 0.25 + 2.25 = 5.
    EXPECT_EQ(rank_norm(4), static_cast<float>(std::sqrt(5.0)));
    // Checked through the sign bit because -0.0 == 0.0 would hide a lost sign.
    EXPECT_TRUE(std::signbit(rank_norm(0)));
    EXPECT_EQ(rank_norm(1), 0.0f);
    // The four centres -1.5, -0.5, 0.5 and 1.5 have a mean square of 1.25, and 768 * 1.25 = 960
    // when the buckets are equally full.
    EXPECT_EQ(rankquant_norm(768, 2), static_cast<float>(std::sqrt(960.0)));
    // A centre is the code minus half the largest code: 255 - 127.5 here, 0 - 0.5 below.
    EXPECT_EQ(bucket_centre(255, 8), 127.5f);
    EXPECT_EQ(bucket_centre(0, 1), -0.5f);
}
