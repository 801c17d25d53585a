// Normal-score codes of rows and queries: rows coded rank by rank, query
// quantisation, and the reference dots and score conversions the kernels and
// searches are checked against.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "normal_code.hpp"
#include "normal_test_support.hpp"
#include "transform.hpp"

using namespace tarnel;
using tarnel::test_support::normal_asym_dot_ref;
using tarnel::test_support::normal_sym_dot_ref;

// Codes are compared after unpacking with the code the book gives each component's rank, so a
// row's codes depend on the order of its values and not on their size. Dim 37 is not a multiple of
// 8, so every width also packs a padded tail.
TEST(NormalCode, EncodeRowCodesEachRank) {
    std::mt19937 gen(5);
    for (unsigned bits = 2; bits <= 5; ++bits) {
        const NormalCodeBook& book = normal_code_book(37, bits);
        const std::vector<float> v = test_support::normal_floats(37, gen);
        std::vector<std::uint8_t> row(normal_row_bytes(37, bits));
        normal_encode_row(book, v.data(), row.data());
        std::vector<std::uint8_t> codes(37);
        normal_unpack_row(row.data(), 37, bits, codes.data());
        const std::vector<std::uint16_t> ranks = rank_transform(v.data(), 37);
        for (std::size_t i = 0; i < 37; ++i) EXPECT_EQ(codes[i], book.code_of_rank[ranks[i]]) << bits << " " << i;
    }
}

// ---------------------------------------------------------------------------
// Queries and reference dots.

TEST(NormalCode, QuantiseQuery) {
    const float q[5] = {3.0f, -4.0f, 0.0f, 1.0f, -0.5f};
    std::int8_t q8[5];
    const double scale = quantise_query(q, 5, q8);
    std::vector<float> qn(5);
    normalise_query(q, 5, qn.data());
    // The component -4 has the largest magnitude, so m is the peak that must land on 127 steps.
    const double m = std::abs(static_cast<double>(qn[1]));
    EXPECT_EQ(scale, m / 127.0);
    EXPECT_EQ(q8[1], -127);
    EXPECT_EQ(q8[2], 0);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(q8[i], static_cast<std::int8_t>(std::round(static_cast<double>(qn[i]) * 127.0 / m))) << i;
    EXPECT_EQ(q8[0], 95);  // 0.6 / 0.8 * 127 = 95.25

    const float zero[3] = {0.0f, -0.0f, 0.0f};
    // The ones make sure that the zeros read below were written by the call. A zero vector has no
    // peak to divide by, so it gets scale 0 and zero codes.
    std::int8_t z8[3] = {1, 1, 1};
    EXPECT_EQ(quantise_query(zero, 3, z8), 0.0);
    EXPECT_EQ(z8[0], 0);
    EXPECT_EQ(z8[1], 0);
    EXPECT_EQ(z8[2], 0);
}

TEST(NormalCode, ReferenceDots) {
    std::mt19937 gen(9);
    const NormalCodeBook& book = normal_code_book(21, 3);
    const std::vector<std::uint8_t> rows = test_support::normal_rows(book, 2, gen);
    const std::size_t rb = normal_row_bytes(21, 3);
    // A coded row's dot with itself must equal the norm8_sq that symmetric scores divide by, so a
    // perfect match scores about 1.
    EXPECT_EQ(normal_sym_dot_ref(book, rows.data(), rows.data()), book.norm8_sq);
    std::vector<std::uint8_t> a(21), b(21);
    normal_unpack_row(rows.data(), 21, 3, a.data());
    normal_unpack_row(rows.data() + rb, 21, 3, b.data());
    std::int64_t sym = 0, asym = 0;
    std::vector<std::int8_t> q8(21);
    // gen() % 255 lies in 0..254, so the values span -127..127 and -128 never occurs.
    for (std::size_t i = 0; i < 21; ++i) q8[i] = static_cast<std::int8_t>(static_cast<int>(gen() % 255) - 127);
    for (std::size_t i = 0; i < 21; ++i) {
        sym += book.c8[a[i]] * book.c8[b[i]];
        asym += q8[i] * book.c8[b[i]];
    }
    EXPECT_EQ(normal_sym_dot_ref(book, rows.data(), rows.data() + rb), sym);
    EXPECT_EQ(normal_asym_dot_ref(book, q8.data(), rows.data() + rb), asym);
    EXPECT_EQ(normal_asym_score(-3, 0.5), -1.5f);
    // The expected value multiplies by the reciprocal in double and rounds to float once, at the
    // end. The comparison is exact, so the order of these operations matters.
    EXPECT_EQ(normal_sym_score(1, 3), static_cast<float>(1.0 * (1.0 / 3.0)));
}
