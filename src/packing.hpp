// The packed code format of RankQuant rows, in one place: 8 / bits codes per
// byte, the first code of a byte in its most significant bits, rows of
// dim * bits / 8 bytes back to back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel {

// The code widths a row can be packed with.
constexpr bool is_code_width(unsigned bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8; }

// The centre of the code range, (2^bits - 1) / 2 in single precision:
// centred codes are code - code_centre(bits).
inline float code_centre(unsigned bits) { return (static_cast<float>(1u << bits) - 1.0f) * 0.5f; }

// Code i of a packed row.
inline unsigned code_at(const std::uint8_t* row, std::size_t i, unsigned bits) {
    const unsigned per_byte = 8 / bits;
    const unsigned shift = bits * (per_byte - 1 - static_cast<unsigned>(i % per_byte));
    return (row[i / per_byte] >> shift) & ((1u << bits) - 1);
}

// The dim codes of a packed row into one byte each, in coordinate order
// (dim a multiple of 8 / bits).
inline void unpack_row(const std::uint8_t* row, std::size_t dim, unsigned bits, std::uint8_t* out) {
    const unsigned per_byte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    for (std::size_t b = 0; b < dim / per_byte; ++b) {
        const unsigned byte = row[b];
        for (unsigned k = 0; k < per_byte; ++k)
            out[b * per_byte + k] = static_cast<std::uint8_t>((byte >> (bits * (per_byte - 1 - k))) & mask);
    }
}

// Packs one row of d codes (each below 2^bits, d a multiple of 8 / bits)
// into d * bits / 8 bytes.
inline void pack_row(const std::uint8_t* codes, std::size_t d, unsigned bits, std::uint8_t* out) {
    const unsigned per_byte = 8 / bits;
    for (std::size_t b = 0; b < d / per_byte; ++b) {
        unsigned byte = 0;
        for (unsigned i = 0; i < per_byte; ++i) byte = (byte << bits) | codes[b * per_byte + i];
        out[b] = static_cast<std::uint8_t>(byte);
    }
}

}  // namespace tarnel
