// Limits, assertions and the shared input checks.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "base/checks.hpp"
#include "test_support.hpp"

using namespace tarnel;
using tarnel::test_support::assertion_text;

namespace {

// Copying the bytes keeps the exact pattern, which a numeric conversion would not: from_bits(1) is
// the smallest subnormal, not 1.0f.
float from_bits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

}  // namespace

TEST(Checks, FinitenessIsABitTest) {
    const float ok[] = {-0.0f, from_bits(1), std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
    EXPECT_NO_THROW(assert_all_finite(ok, 4));
    // Both infinities, then quiet and signaling NaNs of either sign or payload. All have every
    // exponent bit set.
    for (std::uint32_t bad : {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u, 0x7F800001u}) {
        std::vector<float> v(200, 1.0f);
        v.back() = from_bits(bad);  // also exercises the tail after the block scan
        EXPECT_EQ(find_non_finite(v.data(), v.size()), 199u);
        EXPECT_EQ(assertion_text([&] { assert_all_finite(v.data(), v.size()); }),
                  "tarnel: input contains non-finite (NaN or \xC2\xB1Inf) values; embeddings must be finite");
    }
}

TEST(Checks, GrowLen) {
    // 67108860 + 4 lands exactly on the limit and is accepted; adding 5 is one too many.
    EXPECT_EQ(grow_len(67108860, 4, 3).n_vectors, MAX_VECTORS);
    EXPECT_EQ(grow_len(0, 0, 384).elems, 0u);
    EXPECT_EQ(assertion_text([] { grow_len(67108860, 5, 1); }),
              "tarnel: index would exceed MAX_VECTORS (67108864); had 67108860, adding 5");
    // The sum would wrap to 0, which is below the limit, so overflow has to be caught before the
    // limit is compared.
    EXPECT_EQ(assertion_text([] { grow_len(UINT64_MAX, 1, 1); }), "tarnel: n_vectors overflows usize");
    // Two vectors of UINT64_MAX elements: the count is fine, but the product overflows.
    EXPECT_EQ(assertion_text([] { grow_len(1, 1, UINT64_MAX); }),
              "tarnel: index buffer length (n_vectors * elems_per_vec) overflows usize");
    EXPECT_EQ(assertion_text([] { result_len(UINT64_MAX, 2); }),
              "search result buffer length (nq * k) overflows usize");
}
