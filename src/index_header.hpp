// The headers of the index files: one reader per format, the one spelling of
// its fields after the version (in file order, each checked as soon as it is
// read). The loaders (rank_file.cpp, quant_file.cpp, ...) read through them,
// and describe_index_file reads any index file's header, never its payload.
#pragma once

#include <cstdint>
#include <string>

#include "base/index_file.hpp"

namespace tarnel {

struct IndexHeader {
    const io::FileFormat* format = nullptr;
    std::uint64_t dim = 0;
    std::uint64_t n = 0;
    std::uint64_t bytes_per_vec = 0;
    // Fields some formats have: never 0 in those, 0 in the others.
    std::uint64_t bits = 0;   // RankQuant, NormalRankQuant
    std::uint64_t n_top = 0;  // Bitmap
    std::uint64_t version = 1;
};

IndexHeader read_rank_header(io::Reader& reader);
IndexHeader read_rankquant_header(io::Reader& reader);
IndexHeader read_sign_bitmap_header(io::Reader& reader);
IndexHeader read_bitmap_header(io::Reader& reader);
// Reads the header of a file of `version` (what read_version returned): for
// version 2 up to the payload offset, whose padding must be zeros.
IndexHeader read_normal_rankquant_header(io::Reader& reader, unsigned version = 1);

struct IndexFileInfo {
    IndexHeader header;
    std::uint64_t version = 0;
    std::uint64_t file_bytes = 0;
};

// The header of any index file, its format told by its magic. Content
// failures (InvalidData, UnexpectedEof) carry "<path>: " before the format's
// own message; an Os failure is the open's or the read's own. Every failure
// names the file in IoError::path.
IndexFileInfo describe_index_file(const std::string& path);

}  // namespace tarnel
