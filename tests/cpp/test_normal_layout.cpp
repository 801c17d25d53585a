// The row layout of normal-score codes: row sizes, the bytes a row packs to
// (the NormalRankQuant file's payload), and round trips with zero padding.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "base/limits.hpp"
#include "normal_layout.hpp"

using namespace tarnel;

TEST(NormalLayout, RowSizes) {
    EXPECT_EQ(normal_padded_dim(2), 8u);
    EXPECT_EQ(normal_padded_dim(8), 8u);
    EXPECT_EQ(normal_padded_dim(385), 392u);
    EXPECT_EQ(normal_row_bytes(384, 4), 192u);
    EXPECT_EQ(normal_row_bytes(384, 3), 144u);
    EXPECT_EQ(normal_row_bytes(9, 5), 10u);
    EXPECT_EQ(normal_row_bytes(2, 2), 2u);
}

TEST(NormalLayout, PackedBytesFollowTheLayout) {
    // Codes 0..9 (width 4 and 5) and 0..7 (width 3), dims not a multiple of 8.
    const std::uint8_t c4[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15};
    std::vector<std::uint8_t> row(normal_row_bytes(10, 4));
    normal_pack_row(c4, 10, 4, row.data());
    EXPECT_EQ(row, (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9F, 0, 0, 0}));

    const std::uint8_t c2[5] = {3, 0, 1, 2, 3};
    row.assign(normal_row_bytes(5, 2), 0xEE);
    normal_pack_row(c2, 5, 2, row.data());
    EXPECT_EQ(row, (std::vector<std::uint8_t>{0xC6, 0xC0}));

    // Width 3: low two bits as width 2, then the top bits, least significant first.
    const std::uint8_t c3[9] = {7, 0, 4, 3, 5, 1, 6, 2, 4};
    row.assign(normal_row_bytes(9, 3), 0xEE);
    normal_pack_row(c3, 9, 3, row.data());
    EXPECT_EQ(row, (std::vector<std::uint8_t>{0xC3, 0x5A, 0x00, 0x00, 0b01010101, 0x01}));

    // Width 5: low four bits as width 4, then the top bits.
    const std::uint8_t c5[8] = {31, 16, 15, 0, 17, 2, 20, 9};
    row.assign(normal_row_bytes(8, 5), 0xEE);
    normal_pack_row(c5, 8, 5, row.data());
    EXPECT_EQ(row, (std::vector<std::uint8_t>{0xF0, 0xF0, 0x12, 0x49, 0b01010011}));
}

class NormalPacking : public ::testing::TestWithParam<std::tuple<unsigned, std::size_t>> {};

TEST_P(NormalPacking, RoundTripsWithZeroPadding) {
    const auto [bits, dim] = GetParam();
    std::mt19937 gen(static_cast<unsigned>(bits * 1000 + dim));
    std::vector<std::uint8_t> codes(dim);
    for (auto& c : codes) c = static_cast<std::uint8_t>(gen() % (1u << bits));
    const std::size_t padded = normal_padded_dim(dim);
    std::vector<std::uint8_t> row(normal_row_bytes(dim, bits), 0xA5);
    normal_pack_row(codes.data(), dim, bits, row.data());
    std::vector<std::uint8_t> back(dim, 0xFF);
    normal_unpack_row(row.data(), dim, bits, back.data());
    EXPECT_EQ(back, codes);
    // The padded width unpacks to the codes and zeros, and each code reads
    // back where it sits.
    std::vector<std::uint8_t> wide(padded, 0xFF);
    normal_unpack_row(row.data(), padded, bits, wide.data());
    for (std::size_t i = dim; i < padded; ++i) EXPECT_EQ(wide[i], 0) << i;
    for (std::size_t i = 0; i < padded; ++i) EXPECT_EQ(normal_code_at(row.data(), dim, bits, i), wide[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Shapes, NormalPacking,
                         ::testing::Combine(::testing::Values(2u, 3u, 4u, 5u),
                                            ::testing::Values(2u, 7u, 8u, 9u, 63u, 64u, 65u, 200u, 384u)),
                         [](const auto& info) {
                             return cat("b", std::get<0>(info.param), "_d", std::get<1>(info.param));
                         });
