// The partition store's file (.tnpl), little-endian:
//
//   header, 64 bytes: "TNPL", u8 version 1, u8 bits, two zero bytes, u32 dim,
//     u32 nlist, u64 n, zeros;
//   centroids: nlist x dim float32, then zeros to an 8-byte boundary;
//   list offsets: nlist + 1 u64, from 0, non-decreasing, ending at n;
//   rows: n u32, each list's global rows (ascending) in list order;
//   positions: n u32, the list-order position of each global row;
//   zeros to the next 4096-byte boundary, then the codes: n rows of
//     normal_row_bytes(dim, bits), in list order.
//
// A read file is checked whole: centroids finite, offsets as above, the rows
// a permutation of 0 .. n - 1 ascending within each list, the positions its
// inverse, every code row of the book's composition (as .tnnq checks).
// A mapped file has its header, its exact length, the centroids and the
// offsets (nlist-sized, independent of n) checked; the rows, positions and
// codes are used in place unread, and every access through them is bounded.
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/checks.hpp"
#include "base/index_file.hpp"
#include "normal_quant.hpp"
#include "partitions.hpp"

namespace tarnel {

namespace {

// The last field, 64, is the header size that layout() and write() both start from, so changing it
// moves every section after the header.
constexpr io::FileFormat PARTITIONS_FORMAT{"TNPL", "TNPL", "Partitions", 64};
// The mapped rows and positions are read as native u32, which matches the file only on a
// little-endian host. load() takes the decoding path elsewhere, even when asked to map.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Built from single bytes, so p may be unaligned and the host's byte order does not matter. Each
// byte is widened to u32 before its shift, since an int shifted by 24 could reach the sign bit.
std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t get_u64(const std::uint8_t* p) { return get_u32(p) | std::uint64_t{get_u32(p + 4)} << 32; }

// Consumes n bytes in steps of at most 256, so long padding needs no allocation; 600 bytes go as
// 256, 256 and 88. With n = 0 nothing is read.
void read_zeros(io::Reader& reader, std::uint64_t n, const char* where) {
    unsigned char pad[256];
    for (std::uint64_t left = n; left > 0;) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof pad));
        io::read_header_bytes(reader, PARTITIONS_FORMAT, pad, step, where);
        if (std::any_of(pad, pad + step, [](unsigned char b) { return b != 0; }))
            io::throw_invalid_data(cat("TNPL ", where, " is not zero"));
        left -= step;
    }
}

}  // namespace

// Both directions take their section offsets from layout(), so reader and writer cannot disagree
// on where a section starts. load() goes from header to length check, then either points the lists
// into the mapping or reads the sections in file order, checking each before a later step indexes
// with it. write() emits the same order through the lists' accessors, so it serves owned and
// mapped stores alike. It is a friend of Partitions because it fills the private fields directly.
struct PartitionsFile {
    struct Layout {
        std::uint64_t dim, nlist, n, row_bytes;
        unsigned bits;
        std::uint64_t centroids, offsets, rows, positions, codes, end;
    };

    // Section starts as byte offsets from the beginning of the file. The products with dim or
    // row_bytes are overflow-checked; the plain n * 4 and nlist * 8 are not, so read_header checks
    // both counts before calling this.
    static Layout layout(std::uint64_t dim, unsigned bits, std::uint64_t nlist, std::uint64_t n) {
        const io::FileFormat& fmt = PARTITIONS_FORMAT;
        Layout l{dim, nlist, n, normal_row_bytes(dim, bits), bits, 0, 0, 0, 0, 0, 0};
        l.centroids = fmt.header_size;
        const std::uint64_t c_bytes = io::checked_size_mul(fmt, io::checked_size_mul(fmt, nlist, dim), 4);
        // Rounds up to 8 so the u64 offsets are aligned. With dim 5 and nlist 3 the centroids take
        // 60 bytes and end at 124, so the offsets start at 128 and the rows, four u64 later, at
        // 160.
        l.offsets = (l.centroids + c_bytes + 7) / 8 * 8;
        l.rows = l.offsets + (nlist + 1) * 8;
        l.positions = l.rows + n * 4;
        l.codes = (l.positions + n * 4 + io::MAP_ALIGN - 1) / io::MAP_ALIGN * io::MAP_ALIGN;
        l.end = l.codes + io::checked_size_mul(fmt, n, l.row_bytes);
        return l;
    }

    static Layout read_header(io::Reader& reader) {
        const io::FileFormat& fmt = PARTITIONS_FORMAT;
        // 64 header bytes less the 4 of magic and 1 of version, which open_index has already
        // consumed. So b[0] is the bits, dim is at 3, nlist at 7, n at 11, and the zeros run from
        // 19 to the end.
        unsigned char b[59];
        io::read_header_bytes(reader, fmt, b, sizeof b, "header");
        const unsigned bits = b[0];
        // Must precede layout(), which derives the row size from this width.
        if (!is_normal_code_width(bits))
            io::throw_invalid_data(cat("unsupported TNPL bits: ", bits, " (expected 2, 3, 4, or 5)"));
        if (b[1] | b[2] || std::any_of(b + 19, b + sizeof b, [](unsigned char c) { return c != 0; }))
            io::throw_invalid_data("TNPL header padding is not zero");
        const std::uint64_t dim = get_u32(b + 3), nlist = get_u32(b + 7), n = get_u64(b + 11);
        io::check_rank_dim(dim);
        if (nlist == 0 || nlist > MAX_VECTORS)
            io::throw_invalid_data(cat("TNPL nlist ", nlist, " (expected 1 to ", MAX_VECTORS, ")"));
        io::check_n_vectors(n);
        const Layout l = layout(dim, bits, nlist, n);
        io::check_payload_cap(l.end - fmt.header_size);
        return l;
    }

    // Loading keeps the stored floats bit for bit and does not normalise them again.
    static void check_centroids(const float* c, const Layout& l) {
        if (!all_finite(c, static_cast<std::size_t>(l.nlist * l.dim)))
            io::throw_invalid_data("TNPL centroids are not all finite");
    }

    // off holds nlist + 1 entries and nlist is at least 1, so the first and last exist. Together
    // the three tests put every offset in 0 .. n, which lets load() subtract neighbours and index
    // the rows without further bounds checks. Equal neighbours are valid and mean an empty list.
    static void check_offsets(const std::vector<std::uint64_t>& off, const Layout& l) {
        if (off[0] != 0) io::throw_invalid_data(cat("TNPL list offsets start at ", off[0], ", not 0"));
        for (std::size_t i = 0; i + 1 < off.size(); ++i)
            if (off[i + 1] < off[i]) io::throw_invalid_data(cat("TNPL list offsets decrease at list ", i));
        if (off.back() != l.n) io::throw_invalid_data(cat("TNPL list offsets end at ", off.back(), ", not n ", l.n));
    }

    static std::vector<std::uint32_t> read_u32s(io::Reader& reader, std::uint64_t n) {
        const BigBuffer<std::uint8_t> raw = io::read_u8_rows(reader, 4, n, nullptr);
        std::vector<std::uint32_t> out(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = get_u32(raw.data() + 4 * i);
        return out;
    }

    static Partitions load(const std::string& path, bool map) {
        return io::naming_file(path, [&] {
            const io::FileFormat& fmt = PARTITIONS_FORMAT;
            io::InputFile in = io::open_index(path, fmt);
            const Layout l = read_header(in.reader);
            // Comes before the resizes below, so the header's counts are held against the real
            // file length before memory is allocated for them.
            io::check_payload_length(in.reader, fmt, in.length, l.end - fmt.header_size);
            Partitions p(l.dim, static_cast<std::uint8_t>(l.bits));
            p.nlist_ = l.nlist;
            p.n_ = l.n;
            p.lists_.resize(static_cast<std::size_t>(l.nlist));
            p.centroids_.resize(static_cast<std::size_t>(l.nlist * l.dim));
            p.offsets_.resize(static_cast<std::size_t>(l.nlist + 1));
            const std::size_t rb = static_cast<std::size_t>(l.row_bytes);
            if (map && kLittleEndian) {
                auto file = io::MappedFile::map(in);
                const std::uint8_t* base = file->data();
                std::memcpy(p.centroids_.data(), base + l.centroids, p.centroids_.size() * 4);
                check_centroids(p.centroids_.data(), l);
                // Offsets are copied out and checked before any list view is formed, because the
                // view pointers and sizes are computed from them.
                for (std::size_t i = 0; i < p.offsets_.size(); ++i) p.offsets_[i] = get_u64(base + l.offsets + 8 * i);
                check_offsets(p.offsets_, l);
                const auto* rows = reinterpret_cast<const std::uint32_t*>(base + l.rows);
                for (std::size_t li = 0; li < p.lists_.size(); ++li) {
                    Partitions::List& L = p.lists_[li];
                    // An empty list still gets a non-null view_rows. List::rows() and
                    // List::codes() test that pointer to choose between view and owned storage.
                    L.view_rows = rows + p.offsets_[li];
                    L.view_codes = base + l.codes + p.offsets_[li] * rb;
                    L.n = p.offsets_[li + 1] - p.offsets_[li];
                }
                p.view_flat_ = reinterpret_cast<const std::uint32_t*>(base + l.positions);
                // The views are raw pointers into the mapping, so the store must hold the file for
                // as long as they are used. This is also what makes is_mapped() true. where_ stays
                // empty here; offsets_ and view_flat_ take its place.
                p.keep_ = std::move(file);
                return p;
            }
            {
                // The reader only moves forward, so from here sections are consumed strictly in
                // file order, padding included. The inner block frees the raw bytes before the
                // next section is read.
                const BigBuffer<std::uint8_t> raw = io::read_u8_rows(in.reader, l.dim * 4, l.nlist, nullptr);
                for (std::size_t i = 0; i < p.centroids_.size(); ++i) {
                    const std::uint32_t bits = get_u32(raw.data() + 4 * i);
                    std::memcpy(&p.centroids_[i], &bits, 4);
                }
                check_centroids(p.centroids_.data(), l);
            }
            read_zeros(in.reader, l.offsets - (l.centroids + l.nlist * l.dim * 4), "centroid padding");
            {
                const BigBuffer<std::uint64_t> off = io::read_u64_rows(in.reader, 1, l.nlist + 1, nullptr);
                std::copy(off.begin(), off.end(), p.offsets_.begin());
                check_offsets(p.offsets_, l);
            }
            const std::vector<std::uint32_t> rows = read_u32s(in.reader, l.n);
            const std::vector<std::uint32_t> positions = read_u32s(in.reader, l.n);
            p.where_.resize(static_cast<std::size_t>(l.n));
            for (std::size_t li = 0; li < p.lists_.size(); ++li) {
                for (std::uint64_t j = p.offsets_[li]; j < p.offsets_[li + 1]; ++j) {
                    const std::uint32_t r = rows[j];
                    // This bound has to come first, as r indexes positions and where_ below.
                    if (r >= l.n) io::throw_invalid_data(cat("TNPL list ", li, " holds row ", r, " of ", l.n));
                    // Equality is refused too, so a row repeated within one list fails here.
                    if (j > p.offsets_[li] && r <= rows[j - 1])
                        io::throw_invalid_data(cat("TNPL list ", li, " rows are not ascending at ", r));
                    // Also catches a row held by two lists: if row 7 sits at j = 2 and j = 9,
                    // positions[7] can match only one of them. The n entries are then distinct and
                    // below n, so the loop fills every slot of where_.
                    if (positions[r] != j)
                        io::throw_invalid_data(cat("TNPL row ", r, " has position ", positions[r], ", its list puts it at ", j));
                    p.where_[r] = Partitions::Where{static_cast<std::uint32_t>(li),
                                                     static_cast<std::uint32_t>(j - p.offsets_[li])};
                }
            }
            // Every row is in one list at the position it records, so the rows are a permutation.
            read_zeros(in.reader, l.codes - (l.positions + l.n * 4), "code padding");
            const NormalCodeBook& book = p.book();
            // The codes lie in list order, so a row number passed to the check is a list-order
            // position, not a global row.
            const BigBuffer<std::uint8_t> codes = io::read_u8_rows(
                in.reader, l.row_bytes, l.n, [&](std::uint64_t first, const std::uint8_t* r, std::uint64_t count) {
                    check_constant_composition(book, r, first, count, fmt.magic);
                });
            // Splits the one code buffer into a buffer per list, which later adds can grow
            // separately. Both copies exist until load() returns, so peak memory is about twice
            // the codes.
            for (std::size_t li = 0; li < p.lists_.size(); ++li) {
                Partitions::List& L = p.lists_[li];
                const std::size_t a = static_cast<std::size_t>(p.offsets_[li]), b = static_cast<std::size_t>(p.offsets_[li + 1]);
                L.own_rows.assign(rows.begin() + static_cast<std::ptrdiff_t>(a), rows.begin() + static_cast<std::ptrdiff_t>(b));
                L.own_codes.resize((b - a) * rb);
                // Skipped for an empty list, whose data() may be null; memcpy requires valid
                // pointers even for zero bytes.
                if (b > a) std::memcpy(L.own_codes.data(), codes.data() + a * rb, (b - a) * rb);
                L.n = b - a;
            }
            // An owned store finds rows through where_, and these offsets would go stale with the
            // first add.
            p.offsets_.clear();
            return p;
        });
    }

    static void write(const Partitions& p, const std::string& path) {
        io::naming_file(path, [&] {
            const io::FileFormat& fmt = PARTITIONS_FORMAT;
            const Layout l = layout(p.dim_, p.bits_, p.nlist_, p.n_);
            io::check_payload_cap(l.end - fmt.header_size);
            io::IndexWriter out(path, fmt);
            out.put_u8(p.bits_);
            out.put_zeros(2);
            out.put_u32(static_cast<std::uint32_t>(p.dim_));
            out.put_u32(static_cast<std::uint32_t>(p.nlist_));
            const std::uint64_t n = p.n_;
            out.put_u64_payload(&n, 1);
            // position() counts from the start of the file: 24 bytes are out by now, leaving 40
            // zeros.
            out.put_zeros(static_cast<std::size_t>(fmt.header_size - out.position()));
            for (float c : p.centroids_) out.put_u32(std::bit_cast<std::uint32_t>(c));
            out.put_zeros(static_cast<std::size_t>(l.offsets - out.position()));
            std::vector<std::uint64_t> off(p.lists_.size() + 1, 0);
            // Rebuilt from the list sizes because an owned store keeps no offsets_. Sizes 3, 0, 2
            // give 0, 3, 3, 5.
            for (std::size_t li = 0; li < p.lists_.size(); ++li) off[li + 1] = off[li] + p.lists_[li].n;
            out.put_u64_payload(off.data(), off.size());
            for (const Partitions::List& L : p.lists_)
                for (std::uint64_t j = 0; j < L.n; ++j) out.put_u32(L.rows()[j]);
            // Writes the inverse of the rows section, in global row order. With the offsets 0, 3,
            // 3, 5, a row at position 1 of list 2 is written as 3 + 1 = 4. locate() hides whether
            // the store is owned or mapped.
            for (std::uint64_t r = 0; r < p.n_; ++r) {
                const Partitions::Where w = p.locate(r);
                out.put_u32(static_cast<std::uint32_t>(off[w.list] + w.pos));
            }
            out.put_zeros(static_cast<std::size_t>(l.codes - out.position()));
            // Must visit the lists in the same order as the rows loop above, since entry j of both
            // sections describes the same vector.
            for (const Partitions::List& L : p.lists_)
                out.put_u8_payload(L.codes(), static_cast<std::size_t>(L.n * l.row_bytes));
            out.commit(l.end - fmt.header_size);
        });
    }
};

void Partitions::write(const std::string& path) const { PartitionsFile::write(*this, path); }

Partitions Partitions::load(const std::string& path, bool map) { return PartitionsFile::load(path, map); }

}  // namespace tarnel
