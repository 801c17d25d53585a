// The Bitmap file: "TNBM", version, u32 dim, u32 n_top, u32 n_vectors, then
// n_vectors * dim / 64 u64 words, vector by vector; every vector must have
// exactly n_top bits set.

#include <bit>

#include "base/index_file.hpp"
#include "index_header.hpp"
#include "bitmap.hpp"

namespace tarnel {

namespace {

// Rows first .. first + n - 1 of the file, at `words`.
void check_bitmap_rows(const std::uint64_t* words, std::uint64_t wpv, std::uint64_t first, std::uint64_t n,
                       std::uint64_t n_top) {
    for (std::uint64_t i = 0; i < n; ++i) {
        // Since the header check keeps n_top strictly between 0 and dim, a row of all zeros or all
        // ones fails here too.
        std::uint64_t bits = 0;
        for (std::uint64_t w = 0; w < wpv; ++w) bits += static_cast<std::uint64_t>(std::popcount(words[i * wpv + w]));
        // Adding first turns the index within this batch into the row's number in the file: first
        // 1000 and i 3 report row 1003.
        if (bits != n_top) [[unlikely]]
            io::throw_invalid_data(cat(io::BITMAP_FORMAT.magic, " row ", first + i, " has ", bits,
                                       " bits set, expected n_top = ", n_top));
    }
}

}  // namespace

// The reader must stand just past the magic and version. The fields are then read in file order,
// so these reads cannot be swapped.
IndexHeader read_bitmap_header(io::Reader& reader) {
    const io::FileFormat& fmt = io::BITMAP_FORMAT;
    IndexHeader h;
    h.format = &fmt;
    h.dim = io::read_u32_field(reader, fmt, "dim");
    io::check_rank_dim(h.dim);
    // A row is stored as whole u64 words. A dim of 100 would give 100 / 64 = 1 word and lose 36
    // bits.
    if (h.dim % 64 != 0) io::throw_invalid_data(cat(fmt.magic, " dim ", h.dim, " is not a multiple of 64"));
    h.n_top = io::read_u32_field(reader, fmt, "n_top");
    if (h.n_top == 0 || h.n_top >= h.dim)
        io::throw_invalid_data(cat(fmt.magic, " n_top ", h.n_top, " must satisfy 0 < n_top < dim (", h.dim, ")"));
    h.n = io::read_u32_field(reader, fmt, "n_vectors");
    io::check_n_vectors(h.n);
    // A dim of 1024 gives 16 words, so 128 bytes per row.
    h.bytes_per_vec = h.dim / 64 * sizeof(std::uint64_t);
    return h;
}

void Bitmap::write(const std::string& path) const {
    io::naming_file(path, [&] {
        const io::FileFormat& fmt = io::BITMAP_FORMAT;
        const std::uint64_t n = len();
        // All sizes are worked out before the writer is constructed, so a shape that fails a check
        // never gets as far as opening the output.
        const std::uint64_t count = io::checked_size_mul(fmt, n, words_per_vec());
        const std::uint64_t bytes = io::checked_size_mul(fmt, count, sizeof(std::uint64_t));
        io::check_payload_cap(bytes);
        TARNEL_ASSERT_EQ(words().size(), count);
        TARNEL_ASSERT(dim() <= MAX_DIM && n <= MAX_VECTORS,
                      cat("Bitmap shape out of range: dim ", dim(), ", n ", n));

        io::IndexWriter out(path, fmt);
        // These three fields go out in the order read_bitmap_header takes them in.
        out.put_u32(static_cast<std::uint32_t>(dim()));
        out.put_u32(static_cast<std::uint32_t>(n_top()));
        out.put_u32(static_cast<std::uint32_t>(n));
        out.put_u64_payload(words().data(), words().size());
        // The count passed here covers the payload words alone, without the header fields.
        out.commit(bytes);
    });
}

Bitmap Bitmap::load(const std::string& path) {
    return io::naming_file(path, [&] {
        const io::FileFormat& fmt = io::BITMAP_FORMAT;
        io::InputFile in = io::open_index(path, fmt);
        const IndexHeader h = read_bitmap_header(in.reader);
        const std::uint64_t wpv = h.dim / 64;
        const std::uint64_t count = io::checked_size_mul(fmt, wpv, h.n);
        const std::uint64_t bytes = io::checked_size_mul(fmt, count, sizeof(std::uint64_t));
        io::check_payload_cap(bytes);
        // The payload size implied by the header is held against the file's length before any row
        // is read.
        io::check_payload_length(in.reader, fmt, in.length, bytes);
        BigBuffer<std::uint64_t> words = io::read_u64_rows(
            in.reader, wpv, h.n, [&](std::uint64_t first, const std::uint64_t* rows, std::uint64_t n) {
                // Rows are checked against the n_top of this file's own header, which is why the
                // header has to be read first.
                check_bitmap_rows(rows, wpv, first, n, h.n_top);
            });
        return Bitmap::from_parts(h.dim, h.n_top, h.n, std::move(words));
    });
}

}  // namespace tarnel
