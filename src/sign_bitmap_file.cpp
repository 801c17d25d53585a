// The SignBitmap file: "TNSB", version, u32 dim, u32 n_vectors, then
// n_vectors * dim / 64 u64 words, vector by vector. Any bit pattern is a valid
// vector, so the payload is not checked.

#include "base/index_file.hpp"
#include "index_header.hpp"
#include "sign_bitmap.hpp"

namespace tarnel {

namespace {

// The constructor's rule, applied first so that a damaged file is reported as invalid data rather
// than as InvalidArgument. 0 fails the range test; 96 passes it and fails the multiple test.
void check_sign_bitmap_dim(std::uint64_t dim) {
    const char* magic = io::SIGN_BITMAP_FORMAT.magic;
    if (dim < 64 || dim > MAX_SIGN_BITMAP_DIM)
        io::throw_invalid_data(cat(magic, " dim ", dim, " out of range [64, ", MAX_SIGN_BITMAP_DIM, "]"));
    if (dim % 64 != 0) io::throw_invalid_data(cat(magic, " dim ", dim, " is not a multiple of 64"));
}

}  // namespace

// Expects a reader already past the magic and version. dim is checked before n_vectors is read; at
// dim 128 a row is 2 words, so bytes_per_vec is 16.
IndexHeader read_sign_bitmap_header(io::Reader& reader) {
    const io::FileFormat& fmt = io::SIGN_BITMAP_FORMAT;
    IndexHeader h;
    h.format = &fmt;
    h.dim = io::read_u32_field(reader, fmt, "dim");
    check_sign_bitmap_dim(h.dim);
    h.n = io::read_u32_field(reader, fmt, "n_vectors");
    io::check_n_vectors(h.n);
    h.bytes_per_vec = h.dim / 64 * sizeof(std::uint64_t);
    return h;
}

// The size checks run before the writer is constructed, so an index that fails one never gets that
// far. Three rows at dim 128 make count 6 and bytes 48.
void SignBitmap::write(const std::string& path) const {
    io::naming_file(path, [&] {
        const io::FileFormat& fmt = io::SIGN_BITMAP_FORMAT;
        const std::uint64_t d = dim(), n = len();
        const std::uint64_t count = io::checked_size_mul(fmt, n, words_per_vec());
        const std::uint64_t bytes = io::checked_size_mul(fmt, count, sizeof(std::uint64_t));
        io::check_payload_cap(bytes);
        TARNEL_ASSERT_EQ(words().size(), count);
        // Bounds both values before they are narrowed to u32 below.
        TARNEL_ASSERT(d <= MAX_SIGN_BITMAP_DIM && n <= MAX_VECTORS,
                      cat("SignBitmap shape out of range: dim ", d, ", n ", n));

        io::IndexWriter out(path, fmt);
        out.put_u32(static_cast<std::uint32_t>(d));
        out.put_u32(static_cast<std::uint32_t>(n));
        out.put_u64_payload(words().data(), words().size());
        out.commit(bytes);
    });
}

SignBitmap SignBitmap::load(const std::string& path) {
    return io::naming_file(path, [&] {
        const io::FileFormat& fmt = io::SIGN_BITMAP_FORMAT;
        io::InputFile in = io::open_index(path, fmt);
        const IndexHeader h = read_sign_bitmap_header(in.reader);
        // Sizes come from the header alone and are checked against the file length before any row
        // is read, so a wrong n_vectors is caught ahead of the payload.
        const std::uint64_t count = io::checked_size_mul(fmt, h.dim / 64, h.n);
        const std::uint64_t bytes = io::checked_size_mul(fmt, count, sizeof(std::uint64_t));
        io::check_payload_cap(bytes);
        io::check_payload_length(in.reader, fmt, in.length, bytes);
        // Any words are a valid row: nothing to check as they arrive.
        BigBuffer<std::uint64_t> words = io::read_u64_rows(in.reader, h.dim / 64, h.n, nullptr);
        return SignBitmap::from_parts(h.dim, h.n, std::move(words));
    });
}

}  // namespace tarnel
