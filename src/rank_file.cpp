// The Rank file: "TNR1", version, u32 dim, u32 n_vectors, then dim * n_vectors
// u16 ranks, vector by vector.

#include <functional>
#include <vector>

#include "base/index_file.hpp"
#include "index_header.hpp"
#include "rank.hpp"

namespace tarnel {

namespace {

// Every row must be a permutation of [0, dim). One stamp per value, set to
// row + 1 when seen, so the rows are checked in one pass, chunk after chunk,
// without clearing anything between rows.
class RankRowCheck {
public:
    // The stamps start at 0 and row 0 uses mark 1, so no value counts as seen before the first row
    // is read.
    explicit RankRowCheck(std::uint64_t dim) : dim_(dim), stamp_(dim, 0) {}

    // A row holds dim values; if each is below dim and none repeats, every value of [0, dim)
    // occurs exactly once, so the two tests together prove a permutation. With dim 3 the row 2, 0,
    // 2 passes the range test and fails at its third value, where stamp_[2] already holds this
    // row's mark. `first` is the index of the chunk's first row in the whole file.
    void operator()(std::uint64_t first, const std::uint16_t* ranks, std::uint64_t count) {
        const char* magic = io::RANK_FORMAT.magic;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t r = first + i;
            const std::uint16_t* row = ranks + i * dim_;
            // n_vectors is read as a u32, so r + 1 is at most 2^32 - 1: the mark cannot wrap to 0
            // and differs from row to row.
            const auto mark = static_cast<std::uint32_t>(r + 1);
            for (std::uint64_t j = 0; j < dim_; ++j) {
                const std::uint16_t v = row[j];
                // This test has to come before the stamp lookup, because v indexes stamp_, which
                // has dim entries.
                if (v >= dim_) [[unlikely]]
                    io::throw_invalid_data(cat(magic, " rank value ", v, " >= dim (", dim_,
                                               "); ranks must be a permutation of [0, dim)"));
                if (stamp_[v] == mark) [[unlikely]]
                    io::throw_invalid_data(
                        cat(magic, " row ", r, " is not a permutation of [0, dim): value ", v, " repeats"));
                stamp_[v] = mark;
            }
        }
    }

private:
    std::uint64_t dim_;
    std::vector<std::uint32_t> stamp_;
};

}  // namespace

// Reads the fields in the order write() puts them, and checks each one before the next is read.
IndexHeader read_rank_header(io::Reader& reader) {
    const io::FileFormat& fmt = io::RANK_FORMAT;
    IndexHeader h;
    h.format = &fmt;
    h.dim = io::read_u32_field(reader, fmt, "dim");
    io::check_rank_dim(h.dim);
    h.n = io::read_u32_field(reader, fmt, "n_vectors");
    io::check_n_vectors(h.n);
    h.bytes_per_vec = h.dim * sizeof(std::uint16_t);
    return h;
}

void Rank::write(const std::string& path) const {
    io::naming_file(path, [&] {
        const io::FileFormat& fmt = io::RANK_FORMAT;
        const std::uint64_t d = dim(), n = len();
        // The size products and the cap are checked before the IndexWriter exists, so a shape that
        // fails them starts no output.
        const std::uint64_t count = io::checked_size_mul(fmt, d, n);
        const std::uint64_t bytes = io::checked_size_mul(fmt, count, sizeof(std::uint16_t));
        io::check_payload_cap(bytes);
        TARNEL_ASSERT_EQ(ranks().size(), count);
        TARNEL_ASSERT(d <= MAX_DIM && n <= MAX_VECTORS, cat("Rank shape out of range: dim ", d, ", n ", n));

        io::IndexWriter out(path, fmt);
        out.put_u32(static_cast<std::uint32_t>(d));
        out.put_u32(static_cast<std::uint32_t>(n));
        out.put_u16_payload(ranks().data(), ranks().size());
        out.commit(bytes);
    });
}

Rank Rank::load(const std::string& path) {
    return io::naming_file(path, [&] {
        const io::FileFormat& fmt = io::RANK_FORMAT;
        io::InputFile in = io::open_index(path, fmt);
        const IndexHeader h = read_rank_header(in.reader);
        const std::uint64_t count = io::checked_size_mul(fmt, h.dim, h.n);
        const std::uint64_t bytes = io::checked_size_mul(fmt, count, sizeof(std::uint16_t));
        io::check_payload_cap(bytes);
        // The length is compared with the header's claim before read_u16_rows is asked for n rows.
        io::check_payload_length(in.reader, fmt, in.length, bytes);
        RankRowCheck check(h.dim);
        // std::ref hands over this one checker, so its stamp table carries on from chunk to chunk.
        BigBuffer<std::uint16_t> ranks = io::read_u16_rows(in.reader, h.dim, h.n, std::ref(check));
        return Rank::from_parts(h.dim, h.n, std::move(ranks));
    });
}

}  // namespace tarnel
