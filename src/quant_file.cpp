// The RankQuant file: "TNRQ", version, u8 bits, u32 dim, u32 n_vectors, then
// n_vectors * dim * bits / 8 bytes of packed codes, exactly the store's
// buffer. Widths 1, 2 and 4 only.

#include "base/checks.hpp"
#include "base/index_file.hpp"
#include "index_header.hpp"
#include "packing.hpp"
#include "quant.hpp"

namespace tarnel {

namespace {

// dim * bits / 8, the bytes of one packed row.
std::uint64_t rankquant_row_bytes(const io::FileFormat& fmt, std::uint64_t dim, unsigned bits) {
    std::uint64_t dim_bits = 0;
    if (mul_overflows(dim, bits, &dim_bits) || dim_bits / 8 > std::numeric_limits<std::size_t>::max())
        io::throw_invalid_data(cat(fmt.magic, " bytes_per_vec overflows usize"));
    // The division truncates, so the result is exact only when a row fills whole bytes;
    // read_rankquant_header checks that before it calls this. Dim 1024 at 2 bits gives 2048 bits,
    // or 256 bytes.
    return dim_bits / 8;
}

// Every row of a bucketed permutation holds each code dim / 2^bits times.
// Checks rows first .. first + n - 1 of the file, at `codes`.
void check_constant_composition(const std::uint8_t* codes, std::uint64_t dim, unsigned bits, std::uint64_t first,
                                std::uint64_t n) {
    const char* magic = io::RANKQUANT_FORMAT.magic;
    const unsigned levels = 1u << bits;
    // Computed without an overflow check because load runs this after read_rankquant_header has
    // accepted the same dim and bits.
    const std::uint64_t row_bytes = dim * bits / 8;
    const std::uint64_t expected = dim / levels;
    std::vector<std::uint8_t> unpacked(dim);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Sixteen counters cover the widest width the file holds, 4 bits; widths 1 and 2 use the
        // first 2 or 4. They restart at zero for each row.
        std::uint64_t count[16] = {};
        unpack_row(codes + i * row_bytes, dim, bits, unpacked.data());
        for (const std::uint8_t c : unpacked) ++count[c];
        for (unsigned b = 0; b < levels; ++b)
            if (count[b] != expected) [[unlikely]]
                io::throw_invalid_data(cat(magic, " row ", first + i, " violates constant composition: bucket ", b,
                                           " has ", count[b], " codes, expected ", expected, " (= dim / 2^bits)"));
    }
}

}  // namespace

// Reads the fields in the order write puts them: bits, dim, n_vectors. The width is validated
// first because the shift and the division below depend on it. Afterwards the reader stands where
// the packed codes begin.
IndexHeader read_rankquant_header(io::Reader& reader) {
    const io::FileFormat& fmt = io::RANKQUANT_FORMAT;
    IndexHeader h;
    h.format = &fmt;
    const unsigned bits = io::read_u8_field(reader, fmt, "bits");
    if (bits != 1 && bits != 2 && bits != 4)
        io::throw_invalid_data(cat("unsupported ", fmt.magic, " bits: ", bits, " (expected 1, 2, or 4)"));
    h.bits = bits;
    h.dim = io::read_u32_field(reader, fmt, "dim");
    io::check_rank_dim(h.dim);
    const unsigned levels = 1u << bits;
    if (h.dim % levels != 0)
        io::throw_invalid_data(cat(fmt.magic, " dim ", h.dim, " is not a multiple of 2^bits = ", levels,
                                   "; constant-composition invariant violated"));
    const unsigned per_byte = 8 / bits;
    // This can fail only at width 1: dim 10 is a multiple of 2 but does not fill whole bytes of 8
    // codes. At widths 2 and 4 the previous check, for multiples of 4 and 16, already implies it.
    if (h.dim % per_byte != 0)
        io::throw_invalid_data(cat(fmt.magic, " dim ", h.dim, " is not a multiple of codes_per_byte = ", per_byte));
    h.n = io::read_u32_field(reader, fmt, "n_vectors");
    io::check_n_vectors(h.n);
    h.bytes_per_vec = rankquant_row_bytes(fmt, h.dim, bits);
    return h;
}

// Settles the width, the sizes and the shape before the IndexWriter is constructed, so a rejected
// index stops before any field is written.
void RankQuant::write(const std::string& path) const {
    io::naming_file(path, [&] {
        const io::FileFormat& fmt = io::RANKQUANT_FORMAT;
        if (bits_ == 8)
            throw IoError(IoKind::Unsupported,
                          "RankQuant b=8 persistence is not supported yet (the .tnrq loader accepts bits \xE2\x88\x88 "
                          "{1, 2, 4}); b=8 is an in-memory evidence surface in this phase");
        const std::uint64_t row_bytes = rankquant_row_bytes(fmt, dim_, bits_);
        const std::uint64_t n = len();
        const std::uint64_t bytes = io::checked_size_mul(fmt, n, row_bytes);
        io::check_payload_cap(bytes);
        TARNEL_ASSERT_EQ(rows_.bytes(), bytes);
        // These limits also cover the two narrowing casts to 32 bits below.
        TARNEL_ASSERT(dim_ <= MAX_DIM && n <= MAX_VECTORS,
                      cat("RankQuant shape out of range: dim ", dim_, ", n ", n));

        io::IndexWriter out(path, fmt);
        out.put_u8(bits_);
        out.put_u32(static_cast<std::uint32_t>(dim_));
        out.put_u32(static_cast<std::uint32_t>(n));
        out.put_u8_payload(rows_.data(), static_cast<std::size_t>(bytes));
        out.commit(bytes);
    });
}

// Derives the payload size from the header and checks it against the cap and the file length
// before reading rows, so a false row count is caught before the codes are read. Rows are verified
// batch by batch as they arrive, and the buffer is then moved into the index.
RankQuant RankQuant::load(const std::string& path) {
    return io::naming_file(path, [&] {
        const io::FileFormat& fmt = io::RANKQUANT_FORMAT;
        io::InputFile in = io::open_index(path, fmt);
        const IndexHeader h = read_rankquant_header(in.reader);
        const auto bits = static_cast<unsigned>(h.bits);
        const std::uint64_t bytes = io::checked_size_mul(fmt, h.n, h.bytes_per_vec);
        io::check_payload_cap(bytes);
        io::check_payload_length(in.reader, fmt, in.length, bytes);
        BigBuffer<std::uint8_t> codes = io::read_u8_rows(
            in.reader, h.bytes_per_vec, h.n, [&](std::uint64_t first, const std::uint8_t* rows, std::uint64_t count) {
                // `first` is the batch's position in the file, so an error names the row's number
                // in the whole file, not in the batch.
                check_constant_composition(rows, h.dim, bits, first, count);
            });
        return RankQuant::from_parts(h.dim, static_cast<std::uint8_t>(bits), h.n, std::move(codes));
    });
}

}  // namespace tarnel
