// Top-m selection by integer key: any arrival order, any split into parts
// merged afterwards, gives the m smallest (count, id) pairs, best first.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "test_support.hpp"

#include "base/select.hpp"
#include "kernels/offer.hpp"

using namespace tarnel;
using tarnel::test_support::for_each_cpu_tier;

namespace {

// The reference: every (count, id), sorted, cut to m.
std::vector<std::uint32_t> reference(const std::vector<std::uint32_t>& counts, std::size_t m, bool descending) {
    std::vector<std::uint32_t> ids(counts.size());
    std::iota(ids.begin(), ids.end(), 0u);
    std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) {
        return descending ? counts[a] > counts[b] : counts[a] < counts[b];
    });
    ids.resize(std::min(m, ids.size()));
    return ids;
}

void offer_with(OfferTier tier, KeyShortlist& top, const std::uint32_t* c, std::size_t n, std::uint32_t row0,
                bool descending) {
    switch (tier) {
        case OfferTier::kAvx512: return offer_counts_avx512(top, c, n, row0, descending);
        case OfferTier::kAvx2: return offer_counts_avx2(top, c, n, row0, descending);
        case OfferTier::kScalar: return offer_counts_scalar(top, c, n, row0, descending);
    }
}

}  // namespace

// Few distinct counts (heavy ties), m around the buffer's cut points, the
// stream offered whole, in uneven parts merged afterwards, and in reverse
// block order, through every prefilter tier: the same ids, and the same
// counts written beside them.
TEST(KeyShortlist, KeepsTheSmallestKeysWhateverTheOrderAndSplit) {
    std::mt19937 gen(7);
    std::vector<std::uint32_t> counts(5003);
    for (auto& c : counts) c = gen() % 23;
    for_each_cpu_tier(kOfferTiers, [&](OfferTier tier) {
        for (bool descending : {false, true}) {
            for (std::size_t m : {0, 1, 2, 63, 64, 65, 200, 5003, 6000}) {
                SCOPED_TRACE(::testing::Message() << "m " << m << (descending ? " descending" : " ascending"));
                const auto want = reference(counts, m, descending);

                KeyShortlist whole(m);
                offer_with(tier, whole, counts.data(), counts.size(), 0, descending);
                std::vector<std::uint32_t> got(want.size() + 1, 99u);
                ASSERT_EQ(whole.write_ids(got.data()), want.size());
                got.pop_back();
                EXPECT_EQ(got, want);
                // Each entry with the count it ranked by, the complement undone.
                std::vector<std::uint32_t> want_counts;
                for (std::uint32_t id : want) want_counts.push_back(counts[id]);
                std::vector<std::uint32_t> ids(want.size()), got_counts(want.size());
                ASSERT_EQ(whole.write(got_counts.data(), ids.data(), descending), want.size());
                EXPECT_EQ(ids, want);
                EXPECT_EQ(got_counts, want_counts);

                const std::size_t cuts[] = {0, 17, 1000, 1001, 4096, 5003};
                std::vector<KeyShortlist> parts;
                for (std::size_t p = 0; p + 1 < std::size(cuts); ++p) parts.emplace_back(m);
                for (std::size_t p = std::size(cuts) - 1; p-- > 0;)
                    offer_with(tier, parts[p], counts.data() + cuts[p], cuts[p + 1] - cuts[p],
                               static_cast<std::uint32_t>(cuts[p]), descending);
                for (std::size_t p = 1; p < parts.size(); ++p) parts[0].merge(parts[p]);
                std::vector<std::uint32_t> merged(want.size()), merged_counts(want.size());
                ASSERT_EQ(parts[0].write(merged_counts.data(), merged.data(), descending), want.size());
                EXPECT_EQ(merged, want);
                EXPECT_EQ(merged_counts, want_counts);
            }
        }
    });
}
