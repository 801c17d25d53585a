// The refinement store's file: "TNRF", u8 version 1, u8 kind (0 float16,
// 1 int8), u32 dim, u32 n_vectors, zeros up to byte 4096, then n_vectors
// rows of refine_row_bytes(dim, kind) bytes, exactly the store's buffer
// (little-endian halves; int8 codes, each row's float32 scale after them).
// The rows start on a page boundary, so a mapped file is used in place.
//
// A read load checks every row: float16 values finite, int8 scales finite
// and not negative. A mapped load checks the header and the length only: the
// rows are read when a rescore first needs them.
#include <algorithm>
#include <cstring>

#include "base/checks.hpp"
#include "base/index_file.hpp"
#include "refine.hpp"

namespace tarnel {

namespace {

constexpr io::FileFormat REFINE_FORMAT{"TNRF", "TNRF", "Refine", 14};

struct Header {
    RefineKind kind;
    std::uint64_t dim, n, row_bytes;
};

Header read_header(io::Reader& reader) {
    const io::FileFormat& fmt = REFINE_FORMAT;
    Header h{};
    const unsigned kind = io::read_u8_field(reader, fmt, "kind");
    if (kind > 1) io::throw_invalid_data(cat("unsupported TNRF kind ", kind, " (expected 0, float16, or 1, int8)"));
    h.kind = static_cast<RefineKind>(kind);
    h.dim = io::read_u32_field(reader, fmt, "dim");
    if (h.dim < 1 || h.dim > MAX_DIM) io::throw_invalid_data(cat("dim ", h.dim, " out of range [1, ", MAX_DIM, "]"));
    h.n = io::read_u32_field(reader, fmt, "n_vectors");
    io::check_n_vectors(h.n);
    h.row_bytes = refine_row_bytes(h.dim, h.kind);
    unsigned char pad[256];
    for (std::uint64_t left = io::MAP_ALIGN - reader.position(); left > 0;) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof pad));
        io::read_header_bytes(reader, fmt, pad, step, "padding");
        if (std::any_of(pad, pad + step, [](unsigned char b) { return b != 0; }))
            io::throw_invalid_data("TNRF header padding is not zero");
        left -= step;
    }
    return h;
}

// Refuses rows first .. first + count - 1 of the file, at `rows`, at the
// first bad value.
void check_rows(const Header& h, std::uint64_t first, const std::uint8_t* rows, std::uint64_t count) {
    const std::size_t dim = static_cast<std::size_t>(h.dim);
    for (std::uint64_t r = 0; r < count; ++r) {
        const std::uint8_t* row = rows + r * h.row_bytes;
        if (h.kind == RefineKind::kFloat16) {
            for (std::size_t i = 0; i < dim; ++i) {
                std::uint16_t v;
                std::memcpy(&v, row + 2 * i, sizeof v);
                if ((v & 0x7C00u) == 0x7C00u)
                    io::throw_invalid_data(cat("TNRF row ", first + r, " holds a non-finite value at coordinate ", i));
            }
        } else {
            const float scale = refine_row_scale(row, dim);
            if (!is_finite_bits(scale) || !(scale >= 0.0f))
                io::throw_invalid_data(
                    cat("TNRF row ", first + r, " has scale ", scale, " (expected finite and not negative)"));
        }
    }
}

}  // namespace

void Refine::write(const std::string& path) const {
    io::naming_file(path, [&] {
        const io::FileFormat& fmt = REFINE_FORMAT;
        const std::uint64_t n = len();
        const std::uint64_t bytes = io::checked_size_mul(fmt, n, bytes_per_vec());
        io::check_payload_cap(bytes);
        TARNEL_ASSERT_EQ(rows_.bytes(), bytes);
        TARNEL_ASSERT(n <= MAX_VECTORS, cat("Refine holds ", n, " rows, more than a file takes"));
        io::IndexWriter out(path, fmt, 1, io::MAP_ALIGN);
        out.put_u8(static_cast<std::uint8_t>(kind_));
        out.put_u32(static_cast<std::uint32_t>(dim_));
        out.put_u32(static_cast<std::uint32_t>(n));
        out.put_zeros(static_cast<std::size_t>(io::MAP_ALIGN - out.position()));
        out.put_u8_payload(rows_.data(), static_cast<std::size_t>(bytes));
        out.commit(bytes);
    });
}

Refine Refine::load(const std::string& path, bool map) {
    return io::naming_file(path, [&] {
        const io::FileFormat& fmt = REFINE_FORMAT;
        io::InputFile in = io::open_index(path, fmt);
        const Header h = read_header(in.reader);
        const std::uint64_t bytes = io::checked_size_mul(fmt, h.n, h.row_bytes);
        io::check_payload_cap(bytes);
        io::check_payload_length(in.reader, fmt, in.length, bytes);
        if (map) {
            auto file = io::MappedFile::map(in);
            const std::uint8_t* rows = file->data() + io::MAP_ALIGN;
            return Refine::view(h.dim, h.kind, h.n, rows, std::move(file));
        }
        BigBuffer<std::uint8_t> rows = io::read_u8_rows(
            in.reader, h.row_bytes, h.n,
            [&](std::uint64_t first, const std::uint8_t* chunk, std::uint64_t count) { check_rows(h, first, chunk, count); });
        return Refine::from_parts(h.dim, h.kind, h.n, std::move(rows));
    });
}

}  // namespace tarnel
