/*
 * Tells an index file's format from its magic and reads its header with the reader registered for
 * that format. The steps follow the file's order, magic, version, then the remaining fields, since
 * all of them draw on the same reader. A table pairs formats with readers and is searched by
 * address.
 */
#include "index_header.hpp"

#include <iterator>

#include "base/limits.hpp"

namespace tarnel {

namespace {

struct HeaderReader {
    const io::FileFormat* format;
    IndexHeader (*read)(io::Reader&, unsigned version);
};

// Drops the version argument, so that readers without one fit the table's signature.
template <IndexHeader (*Read)(io::Reader&)>
IndexHeader version_one(io::Reader& reader, unsigned) {
    return Read(reader);
}

constexpr HeaderReader kHeaderReaders[] = {
    {&io::RANK_FORMAT, version_one<read_rank_header>},
    {&io::RANKQUANT_FORMAT, version_one<read_rankquant_header>},
    {&io::SIGN_BITMAP_FORMAT, version_one<read_sign_bitmap_header>},
    {&io::BITMAP_FORMAT, version_one<read_bitmap_header>},
    {&io::NORMAL_RANKQUANT_FORMAT, read_normal_rankquant_header},
};
// Compares counts only: a format listed twice in place of another compiles, and the lookup's
// assertion then fails for the omitted one.
static_assert(std::size(kHeaderReaders) == std::size(io::INDEX_FORMATS), "one header reader per index format");

}  // namespace

IndexFileInfo describe_index_file(const std::string& path) {
    return io::naming_file(path, [&] {
        io::InputFile in = io::open_regular_file(path);
        try {
            const io::FileFormat& fmt = io::read_any_magic(in.reader);
            const unsigned version = io::read_version(in.reader, fmt);
            const HeaderReader* reader = nullptr;
            for (const HeaderReader& r : kHeaderReaders)
                if (r.format == &fmt) reader = &r;
            TARNEL_ASSERT(reader != nullptr, cat("no header reader for the ", fmt.name, " format"));
            return IndexFileInfo{reader->read(in.reader, version), version, in.length};
        } catch (const IoError& e) {
            if (e.kind() == IoKind::Os) throw;
            throw IoError(e.kind(), cat(path, ": ", e.what()));
        }
    });
}

}  // namespace tarnel
