// The NormalRankQuant file: "TNNQ", version, u8 bits, u32 dim, u32 n_vectors,
// then n_vectors * normal_row_bytes(dim, bits) bytes of packed rows, exactly
// the store's buffer. Widths 2 to 5.
//
// Version 2 (what write makes) puts a u32 payload offset after n_vectors,
// 4096, and zeros up to it, so the rows start on a page boundary and a
// mapped file hands the kernels aligned rows. Version 1 files still load.
//
// A loaded row must hold exactly the code book's codes: each code as often as
// the book's bucket size says and 0 in every padding position. The kernels
// rely on it (every row's centroid sum is the book's c8_sum).

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "base/checks.hpp"
#include "base/index_file.hpp"
#include "index_header.hpp"
#include "base/parallel.hpp"
#include "normal_layout.hpp"
#include "normal_quant.hpp"

namespace tarnel {

namespace {

// The first fault of one row, or an empty string.
std::string row_fault(const NormalCodeBook& book, const std::uint8_t* row, std::vector<std::uint8_t>& codes) {
    const std::size_t dim = static_cast<std::size_t>(book.dim);
    const std::size_t padded = static_cast<std::size_t>(normal_padded_dim(dim));
    codes.resize(padded);
    // Unpacking the padded width reads the padding codes too.
    normal_unpack_row(row, padded, book.bits, codes.data());
    std::uint32_t count[32] = {};
    for (std::size_t i = 0; i < dim; ++i) ++count[codes[i]];
    const std::size_t levels = std::size_t{1} << book.bits;
    for (std::size_t c = 0; c < levels; ++c)
        if (count[c] != book.bucket_size[c])
            return cat("code ", c, " has ", count[c], " codes, expected ", book.bucket_size[c],
                       " (the code book's bucket size)");
    for (std::size_t i = dim; i < padded; ++i)
        if (codes[i] != 0) return cat("padding position ", i, " holds code ", unsigned{codes[i]}, ", expected 0");
    return {};
}

}  // namespace

void check_constant_composition(const NormalCodeBook& book, const std::uint8_t* rows, std::uint64_t first,
                                std::uint64_t n, const char* magic) {
    const std::size_t row_bytes = static_cast<std::size_t>(normal_row_bytes(book.dim, book.bits));
    std::atomic<std::uint64_t> first_bad{std::numeric_limits<std::uint64_t>::max()};
    parallel_for(0, static_cast<std::size_t>(n), 1024, [&](std::size_t lo, std::size_t hi) {
        std::vector<std::uint8_t> codes;
        for (std::size_t r = lo; r < hi && r < first_bad.load(std::memory_order_relaxed); ++r) {
            if (row_fault(book, rows + r * row_bytes, codes).empty()) continue;
            std::uint64_t seen = first_bad.load(std::memory_order_relaxed);
            while (r < seen && !first_bad.compare_exchange_weak(seen, r, std::memory_order_relaxed)) {
            }
            return;
        }
    });
    const std::uint64_t r = first_bad.load();
    if (r == std::numeric_limits<std::uint64_t>::max()) return;
    std::vector<std::uint8_t> codes;
    io::throw_invalid_data(cat(magic, " row ", first + r, " violates constant composition: ",
                               row_fault(book, rows + r * row_bytes, codes)));
}

IndexHeader read_normal_rankquant_header(io::Reader& reader, unsigned version) {
    const io::FileFormat& fmt = io::NORMAL_RANKQUANT_FORMAT;
    IndexHeader h;
    h.format = &fmt;
    const unsigned bits = io::read_u8_field(reader, fmt, "bits");
    if (!is_normal_code_width(bits))
        io::throw_invalid_data(cat("unsupported ", fmt.magic, " bits: ", bits, " (expected 2, 3, 4, or 5)"));
    h.bits = bits;
    h.dim = io::read_u32_field(reader, fmt, "dim");
    io::check_rank_dim(h.dim);
    h.n = io::read_u32_field(reader, fmt, "n_vectors");
    io::check_n_vectors(h.n);
    h.bytes_per_vec = normal_row_bytes(h.dim, bits);
    h.version = version;
    if (version >= 2) {
        const std::uint32_t offset = io::read_u32_field(reader, fmt, "payload_offset");
        if (offset != io::MAP_ALIGN)
            io::throw_invalid_data(cat(fmt.magic, " payload offset ", offset, " (expected ", io::MAP_ALIGN, ")"));
        unsigned char pad[256];
        for (std::uint64_t left = offset - reader.position(); left > 0;) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof pad));
            io::read_header_bytes(reader, fmt, pad, step, "padding");
            if (std::any_of(pad, pad + step, [](unsigned char b) { return b != 0; }))
                io::throw_invalid_data(cat(fmt.magic, " header padding is not zero"));
            left -= step;
        }
    }
    return h;
}

void NormalRankQuant::write(const std::string& path) const {
    io::naming_file(path, [&] {
        const io::FileFormat& fmt = io::NORMAL_RANKQUANT_FORMAT;
        const std::uint64_t n = len();
        const std::uint64_t bytes = io::checked_size_mul(fmt, n, bytes_per_vec());
        io::check_payload_cap(bytes);
        TARNEL_ASSERT_EQ(rows_.bytes(), bytes);
        TARNEL_ASSERT(dim_ <= MAX_DIM && n <= MAX_VECTORS,
                      cat("NormalRankQuant shape out of range: dim ", dim_, ", n ", n));

        io::IndexWriter out(path, fmt, 2, io::MAP_ALIGN);
        out.put_u8(bits_);
        out.put_u32(static_cast<std::uint32_t>(dim_));
        out.put_u32(static_cast<std::uint32_t>(n));
        out.put_u32(static_cast<std::uint32_t>(io::MAP_ALIGN));
        out.put_zeros(static_cast<std::size_t>(io::MAP_ALIGN - out.position()));
        out.put_u8_payload(rows_.data(), static_cast<std::size_t>(bytes));
        out.commit(bytes);
    });
}

NormalRankQuant NormalRankQuant::load(const std::string& path, bool map) {
    return io::naming_file(path, [&] {
        const io::FileFormat& fmt = io::NORMAL_RANKQUANT_FORMAT;
        io::InputFile in = io::open_index(path, fmt);
        const IndexHeader h = read_normal_rankquant_header(in.reader, in.version);
        const auto bits = static_cast<unsigned>(h.bits);
        const std::uint64_t bytes = io::checked_size_mul(fmt, h.n, h.bytes_per_vec);
        io::check_payload_cap(bytes);
        io::check_payload_length(in.reader, fmt, in.length, bytes);
        if (map && h.version >= 2) {
            // The rows are not read: a page is read when a search first needs it.
            auto file = io::MappedFile::map(in);
            const std::uint8_t* rows = file->data() + io::MAP_ALIGN;
            return NormalRankQuant::view(h.dim, static_cast<std::uint8_t>(bits), h.n, rows, std::move(file));
        }
        const NormalCodeBook& book = normal_code_book(h.dim, bits);
        BigBuffer<std::uint8_t> codes = io::read_u8_rows(
            in.reader, h.bytes_per_vec, h.n, [&](std::uint64_t first, const std::uint8_t* rows, std::uint64_t n) {
                check_constant_composition(book, rows, first, n, fmt.magic);
            });
        return NormalRankQuant::from_parts(h.dim, static_cast<std::uint8_t>(bits), h.n, std::move(codes));
    });
}

}  // namespace tarnel
