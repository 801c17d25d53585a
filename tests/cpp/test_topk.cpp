// The TopK collector: admission order, ties, the total order of scores, the
// tie-key map and the rows it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "base/topk.hpp"

using namespace tarnel;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

float from_bits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

struct Row {
    std::vector<float> scores;
    std::vector<std::int64_t> ids;
};

Row row_of(const TopK& top, std::size_t width) {
    Row r{std::vector<float>(width), std::vector<std::int64_t>(width)};
    std::vector<TopK::Entry> scratch;
    top.write_row(scratch, r.scores.data(), r.ids.data(), width);
    return r;
}

// Scores compared by bit pattern, so -0.0 / +0.0 and NaN payloads count.
std::vector<std::uint32_t> score_bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (float x : v) out.push_back(bits(x));
    return out;
}

}  // namespace

struct PushCase {
    const char* name;
    std::size_t k;
    std::vector<float> scores;
    std::vector<std::uint64_t> ids;
    std::vector<std::int64_t> want_ids;
    std::vector<float> want_scores;
    float offset = -0.0f;  // adds nothing and keeps every sign
};

class TopKCases : public ::testing::TestWithParam<PushCase> {};

TEST_P(TopKCases, KeepsAndOrders) {
    const PushCase& c = GetParam();
    TopK top(c.k, nullptr, 0, c.offset);
    for (std::size_t i = 0; i < c.scores.size(); ++i) top.push(c.scores[i], c.ids[i]);
    const Row r = row_of(top, c.k);
    EXPECT_EQ(r.ids, c.want_ids);
    EXPECT_EQ(score_bits(r.scores), score_bits(c.want_scores));
}

const float kNegNan = from_bits(0xFFC00000u);
const float kPosNan = from_bits(0x7FC00000u);

INSTANTIATE_TEST_SUITE_P(
    Cases, TopKCases,
    ::testing::Values(
        PushCase{"EqualScoresKeepLowerIds", 3, {0.5f, 0.9f, 0.5f, 0.9f}, {0, 1, 2, 3}, {1, 3, 0}, {0.9f, 0.9f, 0.5f}},
        // The worst of equal scores is the largest id, whatever the push order.
        PushCase{"TieEvictsLargestId", 2, {1.0f, 1.0f, 1.0f}, {7, 3, 5}, {3, 5}, {1.0f, 1.0f}},
        PushCase{"PositiveZeroBeatsNegativeZero", 1, {-0.0f, 0.0f}, {0, 1}, {1}, {0.0f}},
        PushCase{"NegativeZeroLosesEvenWithLowerId", 2, {0.0f, -0.0f, -0.0f}, {5, 1, 0}, {5, 0}, {0.0f, -0.0f}},
        // The default offset is +0.0, and -0.0 + +0.0 is +0.0: the two then tie.
        PushCase{"DefaultOffsetMakesZerosTie", 2, {-0.0f, 0.0f}, {1, 0}, {0, 1}, {0.0f, 0.0f}, 0.0f},
        PushCase{"TotalOrderWithNans", 6,
                 {1.0f, kNegNan, kInf, -kInf, kPosNan, -1.0f}, {0, 1, 2, 3, 4, 5},
                 {4, 2, 0, 5, 3, 1}, {kPosNan, kInf, 1.0f, -1.0f, -kInf, kNegNan}},
        PushCase{"NanOutranksInfinityWhenFull", 1, {kInf, kPosNan}, {0, 1}, {1}, {kPosNan}},
        PushCase{"NegativeNanNeverAdmittedWhenFull", 1, {-kInf, kNegNan}, {0, 1}, {0}, {-kInf}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TopK, UnusedSlotsAndRowWidth) {
    TopK top(4);
    EXPECT_EQ(top.worst_score(), kInf);
    EXPECT_FALSE(top.full());
    Row empty = row_of(top, 3);
    EXPECT_EQ(empty.ids, (std::vector<std::int64_t>{-1, -1, -1}));
    EXPECT_EQ(empty.scores, (std::vector<float>{-kInf, -kInf, -kInf}));

    top.push(2.0f, 8);
    top.push(3.0f, 9);
    EXPECT_EQ(top.worst_score(), kInf);  // not full yet: everything is admitted
    Row wide = row_of(top, 5);
    EXPECT_EQ(wide.ids, (std::vector<std::int64_t>{9, 8, -1, -1, -1}));
    EXPECT_EQ(wide.scores, (std::vector<float>{3.0f, 2.0f, -kInf, -kInf, -kInf}));
    Row narrow = row_of(top, 1);  // the row runs out first
    EXPECT_EQ(narrow.ids, (std::vector<std::int64_t>{9}));

    top.push(1.0f, 1);
    top.push(5.0f, 0);
    EXPECT_TRUE(top.full());
    EXPECT_EQ(top.worst_score(), 1.0f);
    top.push(1.0f, 2);  // equal to the worst with a larger id: rejected
    EXPECT_EQ(top.worst_score(), 1.0f);
    top.push(1.5f, 2);
    EXPECT_EQ(top.worst_score(), 1.5f);
    EXPECT_EQ(row_of(top, 4).ids, (std::vector<std::int64_t>{0, 9, 8, 2}));

    top.reset();
    EXPECT_EQ(top.count(), 0u);
    EXPECT_EQ(top.worst_score(), kInf);
    EXPECT_EQ(row_of(top, 2).ids, (std::vector<std::int64_t>{-1, -1}));
    top.push(-3.0f, 4);
    EXPECT_EQ(row_of(top, 2).ids, (std::vector<std::int64_t>{4, -1}));
}

TEST(TopK, TieKeyMapAndOffset) {
    // Candidates 0, 1, 2 of a subset whose global ids are 9, 2, 9, all with
    // one score: global id 2 first; the two 9s keep push (slot) order, and a
    // third 9 never displaces an equal one.
    const std::uint64_t map[] = {9, 2, 9};
    const std::vector<std::int64_t> want = {1, 0, 2};  // global 2, 9, 9
    for (std::size_t k : {2u, 3u}) {
        TopK top(k, map, 3, 0.0f);
        for (std::uint64_t local = 0; local < 3; ++local) top.push(0.25f, local);
        EXPECT_EQ(row_of(top, k).ids, std::vector<std::int64_t>(want.begin(), want.begin() + k)) << "k=" << k;
    }
    // Of two equal entries at the bottom, the first slot is evicted.
    const std::uint64_t dup[] = {9, 9, 2};
    TopK evict(2, dup, 3, 0.0f);
    for (std::uint64_t local = 0; local < 3; ++local) evict.push(0.25f, local);
    EXPECT_EQ(row_of(evict, 2).ids, (std::vector<std::int64_t>{2, 1}));

    TopK shifted(2, nullptr, 0, 0.5f);
    shifted.push(1.0f, 0);
    shifted.push(-0.5f, 1);  // becomes +0.0
    const Row r = row_of(shifted, 2);
    EXPECT_EQ(r.scores, (std::vector<float>{1.5f, 0.0f}));
    EXPECT_FALSE(std::signbit(r.scores[1]));
    EXPECT_EQ(shifted.worst_score(), 0.0f);
}

TEST(TopK, IdAboveI64MaxIsRejected) {
    TopK top(2);
    top.push(1.0f, static_cast<std::uint64_t>(INT64_MAX));
    try {
        top.push(1.0f, static_cast<std::uint64_t>(INT64_MAX) + 1);
        FAIL() << "no assertion";
    } catch (const AssertionFailure& e) {
        EXPECT_STREQ(e.what(), "tarnel: doc_id exceeds i64::MAX");
    }
    EXPECT_EQ(row_of(top, 2).ids, (std::vector<std::int64_t>{INT64_MAX, -1}));
}

// Whatever the push order, the row is the first k candidates sorted by score
// (descending, total order), then tie key. Mapped keys are distinct here; equal
// keys are the explicit case above.
TEST(TopK, MatchesFullSortUnderRandomOrder) {
    std::mt19937 gen(5);
    const float pool[] = {-0.0f, 0.0f, 1.0f, -1.0f, 0.5f, kInf, -kInf, kPosNan, kNegNan, 2.0f};
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + gen() % 60;
        const std::size_t k = 1 + gen() % 12;
        const bool mapped = round % 2 == 1;
        std::vector<std::uint64_t> map(n);
        std::iota(map.begin(), map.end(), 0);
        std::shuffle(map.begin(), map.end(), gen);  // reverses many id comparisons
        std::vector<float> score(n);
        for (auto& s : score) s = pool[gen() % std::size(pool)];
        std::vector<std::uint64_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), gen);

        TopK top(k, mapped ? map.data() : nullptr, mapped ? n : 0, -0.0f);
        for (std::uint64_t id : order) top.push(score[id], id);

        std::vector<std::uint64_t> ref = order;
        std::sort(ref.begin(), ref.end(), [&](std::uint64_t a, std::uint64_t b) {
            const auto ka = total_order_key(score[a]), kb = total_order_key(score[b]);
            if (ka != kb) return ka > kb;
            return (mapped ? map[a] : a) < (mapped ? map[b] : b);
        });
        std::vector<std::int64_t> want(k, -1);
        for (std::size_t i = 0; i < std::min(k, n); ++i) want[i] = static_cast<std::int64_t>(ref[i]);
        ASSERT_EQ(row_of(top, k).ids, want) << "round " << round;
    }
}

// The reference the heap must reproduce, entry for entry: k flat slots, a
// full scan for the worst one (lowest score, largest tie key, first slot),
// the newcomer written into that slot.
struct SlotScan {
    std::vector<float> score;
    std::vector<std::int64_t> id, tie;
    std::size_t k;
    void push(float s, std::int64_t i, std::int64_t t) {
        if (score.size() < k) {
            score.push_back(s), id.push_back(i), tie.push_back(t);
            return;
        }
        std::size_t w = 0;
        for (std::size_t j = 1; j < k; ++j) {
            const auto kj = total_order_key(score[j]), kw = total_order_key(score[w]);
            if (kj < kw || (kj == kw && tie[j] > tie[w])) w = j;
        }
        const auto ks = total_order_key(s), kw = total_order_key(score[w]);
        if (ks > kw || (ks == kw && t < tie[w])) score[w] = s, id[w] = i, tie[w] = t;
    }
};

// Large k, heavy score ties and tie keys shared by several ids (a map with
// repeats, as a candidate list with repeated ids gives): the kept entries and
// their order are exactly the slot scan's.
TEST(TopK, LargeKMatchesTheSlotScan) {
    std::mt19937 gen(9);
    const std::size_t n = 5000;
    std::vector<std::uint64_t> map(n);
    for (std::size_t i = 0; i < n; ++i) map[i] = gen() % (n / 3);
    for (std::size_t k : {1, 7, 100, 1000, 4999, 6000}) {
        TopK top(k, map.data(), n, 0.0f);
        SlotScan ref{{}, {}, {}, k};
        for (std::size_t i = 0; i < n; ++i) {
            const float s = static_cast<float>(gen() % 17) * 0.25f;
            top.push(s, i);
            ref.push(s, static_cast<std::int64_t>(i), static_cast<std::int64_t>(map[i]));
        }
        std::vector<std::size_t> order(ref.score.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const auto ka = total_order_key(ref.score[a]), kb = total_order_key(ref.score[b]);
            if (ka != kb) return ka > kb;
            return ref.tie[a] != ref.tie[b] ? ref.tie[a] < ref.tie[b] : a < b;
        });
        std::vector<std::int64_t> want(k, -1);
        for (std::size_t i = 0; i < order.size(); ++i) want[i] = ref.id[order[i]];
        ASSERT_EQ(row_of(top, k).ids, want) << "k " << k;
    }
}
