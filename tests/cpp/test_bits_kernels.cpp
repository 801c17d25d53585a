// Bit-count kernels: tier choice, and every tier this processor runs against
// a bit-by-bit count for XOR and AND over row lengths that hit every tail,
// as single queries, subsets with repeats, and batches cut into groups of
// every size around the eight-query register.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <bitset>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "base/scratch.hpp"
#include "kernels/bits.hpp"

using namespace tarnel;
using tarnel::test_support::assertion_text;
using tarnel::test_support::cpu_tier_names;
using tarnel::test_support::expect_cap_only_narrows;
using tarnel::test_support::for_each_cpu_tier;

namespace {

// The reference the kernels are held to, kept to one byte at a time so that it has no tail
// handling of its own. For q = 0x0F and r = 0x1F, XOR leaves 0x10 and counts 1, while AND leaves
// 0x0F and counts 4.
std::uint32_t count_bits(BitOp op, const std::uint8_t* q, const std::uint8_t* r, std::size_t bytes) {
    std::uint32_t n = 0;
    for (std::size_t b = 0; b < bytes; ++b) {
        const unsigned x = op == BitOp::kXor ? q[b] ^ r[b] : q[b] & r[b];
        n += static_cast<std::uint32_t>(std::bitset<8>(x).count());
    }
    return n;
}

const char* op_name(BitOp op) { return op == BitOp::kXor ? "xor" : "and"; }

}  // namespace

TEST(BitsKernels, TierSelection) {
    const struct {
        FeatureSet features;
        BitsTier want;
    } cases[] = {
        {0, BitsTier::kScalar},
        {kAvx2, BitsTier::kScalar},  // the AVX2 tier's mask is the AVX2 code's, FMA included
        {kAvx2 | kFma, BitsTier::kAvx2},
        {kAvx2 | kFma | kAvx512F | kAvx512Vpopcntdq, BitsTier::kAvx2},  // byte-masked tails need BW
        {kAvx512Core | kAvx512Vpopcntdq, BitsTier::kAvx512},
        {kAvx2 | kFma | kAvx512All, BitsTier::kAvx512},
        {kAvx2 | kFma | kAvx512Core | kAvx512Vnni, BitsTier::kAvx2},
    };
    // The feature names are added to a failure because the rows of the table have no labels.
    for (const auto& c : cases)
        EXPECT_EQ(select_bits_tier(c.features), c.want) << feature_names(c.features);
    expect_cap_only_narrows(kBitsTiers, select_bits_tier);
    EXPECT_STREQ(bits_tier_name(BitsTier::kScalar), "scalar");
    EXPECT_STREQ(bits_tier_name(BitsTier::kAvx2), "avx2");
    EXPECT_STREQ(bits_tier_name(BitsTier::kAvx512), "avx512vpopcntdq");
    // Tiers the processor cannot run are not exercised by the tests below, so the log records
    // which ones were.
    std::printf("bits tier in use: %s; tested: %s\n", bits_tier_name(select_bits_tier(cpu_features())),
                cpu_tier_names(kBitsTiers).c_str());
}

TEST(BitsKernels, SubsetIdsAreChecked) {
    const std::vector<std::uint8_t> rows(3 * 5, 0xAB), query(5, 0x0F);
    // With 3 rows the valid ids are 0 to 2. The bad id 3 is one past the end and comes after two
    // good ones, so checking only the first id would miss it.
    const std::uint32_t ids[] = {2, 0, 3};
    std::uint32_t out[3];
    Scratch scratch;
    EXPECT_EQ(assertion_text([&] {
                  popcount_subset(BitOp::kXor, BitsTier::kScalar, query.data(), BitRows{rows.data(), 3, 5}, ids, 3,
                                  out, scratch);
              }),
              "popcount_subset: row id 3 out of range [0, 3)");
}

// The parameter is the row length in bytes.
class BitsKernelRows : public ::testing::TestWithParam<std::size_t> {};

// Rows include all-zero, all-one and repeated rows, and queries equal to a
// row and to a row's complement, so both ends of the count range occur.
// Outputs are written with a stride wider than the row count and the gap
// must stay untouched.
TEST_P(BitsKernelRows, EveryTierMatchesBitByBitCounts) {
    const std::size_t rb = GetParam();
    // Seeding with the row length gives each length its own data, the same on every run.
    std::mt19937 gen(static_cast<unsigned>(rb));
    const std::size_t count = 37, nq = 17, stride = count + 3;  // 37: two blocks of 16 rows and a partial one
    std::vector<std::uint8_t> rows(count * rb), queries(nq * rb);
    for (auto& b : rows) b = static_cast<std::uint8_t>(gen());
    for (auto& b : queries) b = static_cast<std::uint8_t>(gen());
    // The special rows go in after the random fill, which would otherwise overwrite them, and
    // before any query is derived from a row. Rows 5 and 6, used for queries 0 and 1, stay random.
    std::fill_n(rows.begin() + 3 * rb, rb, 0x00);
    std::fill_n(rows.begin() + 4 * rb, rb, 0xFF);
    std::copy_n(rows.begin() + 9 * rb, rb, rows.begin() + 30 * rb);
    std::copy_n(rows.begin() + 5 * rb, rb, queries.begin());
    // Query 1 is the complement of row 6, so their XOR has all 8 * rb bits set. The cast is needed
    // because ~ works on an int and yields a negative value.
    for (std::size_t b = 0; b < rb; ++b) queries[rb + b] = static_cast<std::uint8_t>(~rows[6 * rb + b]);
    std::fill_n(queries.begin() + 2 * rb, rb, 0xFF);
    const BitRows all{rows.data(), count, rb};
    // Unsorted, with 0, 5 and 36 repeated; 15, 16, 31 and 32 lie on either side of the 16-row
    // block edges, and 36 is the last row.
    const std::vector<std::uint32_t> ids = {36, 0, 5, 5, 17, 36, 2, 16, 15, 0, 31, 32};

    // One scratch serves every call below, across operations, tiers and shapes, so a result that
    // depended on what an earlier call left in it could show up as a mismatch.
    Scratch scratch;
    for (BitOp op : {BitOp::kXor, BitOp::kAnd}) {
        SCOPED_TRACE(op_name(op));
        // Packed with no gap: the count for query q and row j is at q * count + j, whereas the
        // batch output further down uses stride in place of count.
        std::vector<std::uint32_t> want(nq * count);
        for (std::size_t q = 0; q < nq; ++q)
            for (std::size_t j = 0; j < count; ++j)
                want[q * count + j] = count_bits(op, queries.data() + q * rb, rows.data() + j * rb, rb);
        // Confirms that the planted extremes really occur before any tier is judged. At 520 bytes
        // the full count is 4160, far more than an 8-bit counter can hold.
        if (op == BitOp::kXor) {
            ASSERT_EQ(want[0 * count + 5], 0u);
            ASSERT_EQ(want[1 * count + 6], 8 * rb);
        } else {
            ASSERT_EQ(want[2 * count + 4], 8 * rb);
        }

        for_each_cpu_tier(kBitsTiers, [&](BitsTier tier) {
            for (std::size_t q = 0; q < nq; ++q) {
                const std::uint8_t* query = queries.data() + q * rb;
                // The one extra slot keeps its 7 unless the kernel writes past the last row.
                std::vector<std::uint32_t> got(count + 1, 7u);
                popcount_rows(op, tier, query, all, got.data(), scratch);
                for (std::size_t j = 0; j < count; ++j)
                    ASSERT_EQ(got[j], want[q * count + j]) << "query " << q << " row " << j;
                ASSERT_EQ(got[count], 7u);

                std::vector<std::uint32_t> sub(ids.size() + 1, 7u);
                popcount_subset(op, tier, query, all, ids.data(), ids.size(), sub.data(), scratch);
                // Results come in the order of ids, one per slot, so a repeated id must give its
                // count again in each place.
                for (std::size_t s = 0; s < ids.size(); ++s)
                    ASSERT_EQ(sub[s], want[q * count + ids[s]]) << "query " << q << " slot " << s;
                ASSERT_EQ(sub[ids.size()], 7u);
            }
            // The 17 queries split as 17, 11 + 6, 9 + 8, 8 + 8 + 1, 7 + 7 + 3, five threes and a
            // 2, and finally one by one, so calls fall below, at and above eight queries.
            for (std::size_t group : {nq, std::size_t{11}, std::size_t{9}, std::size_t{8}, std::size_t{7}, std::size_t{3},
                                      std::size_t{1}}) {
                std::vector<std::uint32_t> got(nq * stride, 7u);
                // The last call takes only the queries left over. Queries advance by rb bytes and
                // output by stride counts, so each group lands where a single call for all queries
                // would put it.
                for (std::size_t q0 = 0; q0 < nq; q0 += group)
                    popcount_batch(op, tier, queries.data() + q0 * rb, std::min(group, nq - q0), all,
                                   got.data() + q0 * stride, stride, scratch);
                for (std::size_t q = 0; q < nq; ++q) {
                    for (std::size_t j = 0; j < count; ++j)
                        ASSERT_EQ(got[q * stride + j], want[q * count + j])
                            << "batch " << group << " query " << q << " row " << j;
                    for (std::size_t j = count; j < stride; ++j) ASSERT_EQ(got[q * stride + j], 7u);
                }
            }
        });
    }
}

// Lengths sit on and beside 8, 16, 32, 64 and 128 bytes. The name generator prefixes a letter to
// the length, giving names such as b64.
INSTANTIATE_TEST_SUITE_P(RowBytes, BitsKernelRows,
                         ::testing::Values(1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 56, 63, 64, 65, 72, 96, 127, 128, 129,
                                           200, 520),
                         [](const auto& info) { return cat("b", info.param); });
