// The row layout of normal-score codes (normal_code.hpp), widths 2 to 5,
// written with the packing of packing.hpp.
//
// A row holds padded_dim = ceil(dim / 8) * 8 codes, codes past dim being 0,
// in padded_dim * bits / 8 bytes:
//   - the low plane: the low `low` bits of every code (low = bits at widths 2
//     and 4, bits - 1 at widths 3 and 5) as one packed row of width `low`
//     (packing.hpp: 8 / low codes per byte, the first in the most significant
//     bits), padded_dim * low / 8 bytes;
//   - widths 3 and 5 only, the top plane: the top bit of every code, eight to
//     a byte, code 8k + m in bit m of byte k (least significant first, so the
//     plane read as little-endian words has bit i for code i).
// Rows of this layout are the payload of the NormalRankQuant file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "packing.hpp"

namespace tarnel {

// Widths a normal-score code can have.
constexpr bool is_normal_code_width(unsigned bits) { return bits >= 2 && bits <= 5; }

// The width of the low plane.
constexpr unsigned normal_low_width(unsigned bits) { return bits % 2 == 0 ? bits : bits - 1; }

inline std::uint64_t normal_padded_dim(std::uint64_t dim) { return (dim + 7) / 8 * 8; }

inline std::uint64_t normal_row_bytes(std::uint64_t dim, unsigned bits) { return normal_padded_dim(dim) * bits / 8; }

// Where the top plane starts: the bytes of the low plane.
inline std::uint64_t normal_top_plane_offset(std::uint64_t dim, unsigned bits) {
    return normal_padded_dim(dim) * normal_low_width(bits) / 8;
}

// The top bit of code i in a top plane.
inline unsigned normal_top_bit(const std::uint8_t* top, std::size_t i) { return (top[i / 8] >> (i % 8)) & 1u; }

// Code i (i < padded_dim) of a row of dim codes.
inline unsigned normal_code_at(const std::uint8_t* row, std::size_t dim, unsigned bits, std::size_t i) {
    const unsigned low = normal_low_width(bits);
    unsigned code = code_at(row, i, low);
    if (low != bits) code |= normal_top_bit(row + normal_top_plane_offset(dim, bits), i) << low;
    return code;
}

// Packs dim codes (each below 2^bits) into one row of normal_row_bytes bytes,
// eight codes (whole bytes of both planes) at a time.
inline void normal_pack_row(const std::uint8_t* codes, std::size_t dim, unsigned bits, std::uint8_t* out) {
    const unsigned low = normal_low_width(bits);
    const unsigned low_mask = (1u << low) - 1;
    std::uint8_t* top = out + normal_top_plane_offset(dim, bits);
    for (std::size_t c = 0; c < dim; c += 8) {
        std::uint8_t block[8] = {};  // the low parts of codes c .. c + 7, 0 past dim
        unsigned top_bits = 0;
        const std::size_t have = std::min<std::size_t>(8, dim - c);
        for (std::size_t m = 0; m < have; ++m) {
            block[m] = static_cast<std::uint8_t>(codes[c + m] & low_mask);
            top_bits |= ((codes[c + m] >> low) & 1u) << m;
        }
        pack_row(block, 8, low, out + c * low / 8);
        if (low != bits) top[c / 8] = static_cast<std::uint8_t>(top_bits);
    }
}

// Unpacks the first dim codes of a row of dim codes (dim may also be the
// padded width, which reads the padding codes too).
inline void normal_unpack_row(const std::uint8_t* row, std::size_t dim, unsigned bits, std::uint8_t* out) {
    const unsigned low = normal_low_width(bits);
    // The low plane's whole bytes, with the width spelled as a constant for
    // the compiler, then the codes of a last part byte.
    const std::size_t whole = dim - dim % (8 / low);
    if (low == 2) {
        unpack_row(row, whole, 2, out);
    } else {
        unpack_row(row, whole, 4, out);
    }
    for (std::size_t i = whole; i < dim; ++i) out[i] = static_cast<std::uint8_t>(code_at(row, i, low));
    if (low == bits) return;
    const std::uint8_t* top = row + normal_top_plane_offset(dim, bits);
    for (std::size_t i = 0; i < dim; ++i) out[i] |= static_cast<std::uint8_t>(normal_top_bit(top, i) << low);
}

}  // namespace tarnel
