// The Bitmap file: "TNBM", version, u32 dim, u32 n_top, u32 n_vectors, then
// n_vectors * dim / 64 u64 words, vector by vector; every vector must have
// exactly n_top bits set.

#include <bit>

#include "base/index_file.hpp"
#include "index_header.hpp"
#include "bitmap.hpp"

namespace tarnel {

namespace {

void check_bitmap_rows(const std::uint64_t* words, std::uint64_t wpv, std::uint64_t n, std::uint64_t n_top) {
    for (std::uint64_t r = 0; r < n; ++r) {
        std::uint64_t bits = 0;
        for (std::uint64_t w = 0; w < wpv; ++w) bits += static_cast<std::uint64_t>(std::popcount(words[r * wpv + w]));
        if (bits != n_top) [[unlikely]]
            io::throw_invalid_data(
                cat(io::BITMAP_FORMAT.magic, " row ", r, " has ", bits, " bits set, expected n_top = ", n_top));
    }
}

}  // namespace

IndexHeader read_bitmap_header(io::Reader& reader) {
    const io::FileFormat& fmt = io::BITMAP_FORMAT;
    IndexHeader h;
    h.format = &fmt;
    h.dim = io::read_u32_field(reader, fmt, "dim");
    io::check_rank_dim(h.dim);
    if (h.dim % 64 != 0) io::throw_invalid_data(cat(fmt.magic, " dim ", h.dim, " is not a multiple of 64"));
    h.n_top = io::read_u32_field(reader, fmt, "n_top");
    if (h.n_top == 0 || h.n_top >= h.dim)
        io::throw_invalid_data(cat(fmt.magic, " n_top ", h.n_top, " must satisfy 0 < n_top < dim (", h.dim, ")"));
    h.n = io::read_u32_field(reader, fmt, "n_vectors");
    io::check_n_vectors(h.n);
    h.bytes_per_vec = h.dim / 64 * sizeof(std::uint64_t);
    return h;
}

void Bitmap::write(const std::string& path) const {
    const io::FileFormat& fmt = io::BITMAP_FORMAT;
    const std::uint64_t n = len();
    const std::uint64_t count = io::checked_size_mul(fmt, n, words_per_vec());
    const std::uint64_t bytes = io::checked_size_mul(fmt, count, sizeof(std::uint64_t));
    io::check_payload_cap(bytes);
    TARNEL_ASSERT_EQ(words().size(), count);
    TARNEL_ASSERT(dim() <= MAX_DIM && n <= MAX_VECTORS, cat("Bitmap shape out of range: dim ", dim(), ", n ", n));

    io::IndexWriter out(path, fmt);
    out.put_u32(static_cast<std::uint32_t>(dim()));
    out.put_u32(static_cast<std::uint32_t>(n_top()));
    out.put_u32(static_cast<std::uint32_t>(n));
    out.put_u64_payload(words().data(), words().size());
    out.commit(bytes);
}

Bitmap Bitmap::load(const std::string& path) {
    const io::FileFormat& fmt = io::BITMAP_FORMAT;
    std::uint64_t dim = 0, n_top = 0, n = 0;
    BigBuffer<std::uint64_t> words;
    {
        io::InputFile in = io::open_index(path, fmt);
        const IndexHeader h = read_bitmap_header(in.reader);
        dim = h.dim;
        n_top = h.n_top;
        n = h.n;
        const std::uint64_t count = io::checked_size_mul(fmt, dim / 64, n);
        const std::uint64_t bytes = io::checked_size_mul(fmt, count, sizeof(std::uint64_t));
        io::check_payload_cap(bytes);
        io::check_payload_length(in.reader, fmt, in.length, bytes);
        words = io::read_u64_payload(in.reader, count);
    }
    check_bitmap_rows(words.data(), dim / 64, n, n_top);
    return Bitmap::from_parts(dim, n_top, n, std::move(words));
}

}  // namespace tarnel
