// Index file machinery shared by the Rank, RankQuant, NormalRankQuant,
// SignBitmap and Bitmap files.
//
// Every index file is a fixed little-endian header (4-byte magic, u8 version,
// then the format's own fields) followed by a payload whose length the header
// alone determines, and nothing after it. No padding, no checksum.
//
// A loader runs these steps, in this order:
//
//     io::InputFile in = io::open_index(path, FMT);      // open, length, magic, version
//     auto dim = io::read_u32_field(in.reader, FMT, "dim");
//     io::check_rank_dim(dim);                            // each field checked right after it is read
//     ...
//     auto count = io::checked_size_mul(FMT, dim, n);     // payload size, overflow detected
//     auto bytes = io::checked_size_mul(FMT, count, 2);
//     io::check_payload_cap(bytes);                       // before the file length is consulted
//     io::check_payload_length(in.reader, FMT, in.length, bytes);  // before anything is allocated
//     auto data = io::read_u16_rows(in.reader, dim, n, check_rows);
//     // build the index
//
// all of it inside io::naming_file(path, ...), and a writer:
//
//     (payload size and cap as above, before touching the filesystem)
//     io::IndexWriter out(path, FMT);                     // temp file, magic, version
//     out.put_u32(dim); ...
//     out.put_u16_payload(data, count);
//     out.commit(bytes);                                  // flush, fsync, rename over `path`
//
// The payload is read and checked in chunks of whole rows: the first bad row
// stops the load, so content refused early costs one chunk however large the
// header says the payload is, and a long load or write stops between chunks
// when the interrupt check says so.
//
// Every failure is an IoError: InvalidData for content that is not a valid
// index, UnexpectedEof for a header cut short, Os for whatever the operating
// system refused (its message plus "(os error N)"). Loads and writes name
// their file in it (IoError::path).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "base/limits.hpp"

namespace tarnel::io {

// The identity of one file format. Messages always name `magic`, the current
// magic, whichever of the two a file carried.
struct FileFormat {
    const char* magic;         // 4 ASCII bytes, always written
    const char* legacy_magic;  // 4 ASCII bytes, accepted on load
    const char* name;          // "Rank", for the wrong-magic message
    std::uint64_t header_size;  // magic + version + the format's fields (version 1)
    std::uint8_t max_version = 1;  // versions 1 .. max_version load
};

inline constexpr FileFormat RANK_FORMAT{"TNR1", "KWR1", "Rank", 13};
inline constexpr FileFormat RANKQUANT_FORMAT{"TNRQ", "KWRQ", "RankQuant", 14};
inline constexpr FileFormat SIGN_BITMAP_FORMAT{"TNSB", "KWSB", "SignBitmap", 13};
inline constexpr FileFormat BITMAP_FORMAT{"TNBM", "KWBM", "Bitmap", 17};
// A format with no older magic lists its current one twice.
// Version 2 adds a u32 payload offset after n_vectors, zeros up to it, and
// starts the payload there (a page boundary, so a memory map hands the
// kernels aligned rows).
inline constexpr FileFormat NORMAL_RANKQUANT_FORMAT{"TNNQ", "TNNQ", "NormalRankQuant", 14, 2};

// Every index format, for a reader that learns the format from the file.
inline constexpr const FileFormat* INDEX_FORMATS[] = {&RANK_FORMAT, &RANKQUANT_FORMAT, &SIGN_BITMAP_FORMAT,
                                                      &BITMAP_FORMAT, &NORMAL_RANKQUANT_FORMAT};

inline constexpr std::uint8_t FORMAT_VERSION = 1;
inline constexpr std::size_t IO_BUFFER_SIZE = 8192;
// Payloads are read, checked and written this many bytes at a time (whole
// rows when reading), with the interrupt check in between.
inline constexpr std::size_t PAYLOAD_CHUNK_BYTES = std::size_t{64} << 20;

// Called between payload chunks and when a blocking open, read or write was
// interrupted by a signal: true when the caller should stop (the binding
// checks for a pending KeyboardInterrupt). It may be called on any thread,
// with or without the binding's interpreter lock. Without one, loads and
// writes run to the end and interrupted calls are simply retried.
using InterruptCheck = bool (*)();
void set_interrupt_check(InterruptCheck check) noexcept;
// Throws Interrupted when the check says so.
void retry_after_eintr();
void poll_interrupt();

// Runs `body` (a whole load or write of `path`) and gives every IoError it
// throws that names no file yet the path, so that the caller can tell which
// of several files failed.
template <class F>
decltype(auto) naming_file(const std::string& path, F&& body) {
    try {
        return body();
    } catch (IoError& e) {
        if (e.path().empty()) e.set_path(path);
        throw;
    }
}

// "<strerror text> (os error N)", the text of every Os-kind IoError.
std::string os_error_message(int err);
[[noreturn]] void throw_os_error(int err);
// IoError(InvalidData, message): content that is not a valid index.
[[noreturn]] void throw_invalid_data(const std::string& message);

// ---------------------------------------------------------------------------
// Reading.

// An owned file descriptor, closed on destruction.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    int get() const noexcept { return fd_; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept;

private:
    int fd_ = -1;
};

// Buffered reader over a file descriptor it does not own. Reads of at least a
// buffer's worth go straight into the caller's memory.
class Reader {
public:
    explicit Reader(int fd);

    // Fills dst with exactly n bytes. Returns false when the file ends first
    // (what was there is consumed); throws an Os IoError on a read error.
    bool read_exact(void* dst, std::size_t n);

    // Bytes handed out so far: the offset of the next byte in the file.
    std::uint64_t position() const noexcept { return pos_; }

private:
    std::size_t read_some(void* dst, std::size_t n);

    int fd_;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t pos_ = 0;
};

// An open index file positioned after its version byte.
struct InputFile {
    FileHandle file;
    std::uint64_t length = 0;  // taken once, at open
    Reader reader;
    unsigned version = 0;  // set by open_index
};

// Opens `path` read-only and takes its length, reading nothing yet. Only a
// regular file is accepted, and opening never waits (a FIFO without a writer
// is refused, not waited on).
InputFile open_regular_file(const std::string& path);

// open_regular_file, then reads and checks the magic (current or legacy) and
// the version.
InputFile open_index(const std::string& path, const FileFormat& fmt);

// Reads a magic and returns the format of INDEX_FORMATS it names (current or
// legacy): UnexpectedEof "index header truncated while reading magic" when
// the file ends first, InvalidData "not a tarnel index file: unknown magic
// ..." when no format has it.
const FileFormat& read_any_magic(Reader& reader);

// Header pieces. EOF inside a field is "{magic} header truncated while reading {field}".
void read_header_bytes(Reader& reader, const FileFormat& fmt, void* dst, std::size_t n, const char* field);
void read_magic(Reader& reader, const FileFormat& fmt);
// Returns the version: 1 .. fmt.max_version.
unsigned read_version(Reader& reader, const FileFormat& fmt);
std::uint8_t read_u8_field(Reader& reader, const FileFormat& fmt, const char* field);
std::uint32_t read_u32_field(Reader& reader, const FileFormat& fmt, const char* field);

// Field checks shared by the formats.
void check_rank_dim(std::uint64_t dim);
void check_n_vectors(std::uint64_t n);
void check_payload_cap(std::uint64_t bytes);

// a * b as an in-memory size; "{magic} payload size overflows usize" when it
// does not fit.
std::uint64_t checked_size_mul(const FileFormat& fmt, std::uint64_t a, std::uint64_t b);

// The bytes after the header must be exactly `declared`.
void check_payload_length(const Reader& reader, const FileFormat& fmt, std::uint64_t file_len,
                          std::uint64_t declared);

// Checks rows [first, first + count) of a payload as they arrive, at `rows`;
// refuses them by throwing (an InvalidData IoError naming the first bad row).
template <class T>
using RowCheck = std::function<void(std::uint64_t first, const T* rows, std::uint64_t count)>;

// `n` rows of `row_len` little-endian elements, the payload whose length
// check_payload_length has accepted, into a buffer of exactly n * row_len.
// They are read in chunks of whole rows of about `chunk_bytes` (at least one
// row), each handed to `check` (when set) before the next is read, with the
// interrupt check between chunks: the first refused row ends the load with
// what it has read so far. The buffer reserves the payload (address space,
// which the file is known to fill) and its memory is touched as the chunks
// arrive. A failed allocation is "payload allocation too large".
BigBuffer<std::uint8_t> read_u8_rows(Reader& reader, std::uint64_t row_len, std::uint64_t n,
                                     const RowCheck<std::uint8_t>& check,
                                     std::size_t chunk_bytes = PAYLOAD_CHUNK_BYTES);
BigBuffer<std::uint16_t> read_u16_rows(Reader& reader, std::uint64_t row_len, std::uint64_t n,
                                       const RowCheck<std::uint16_t>& check,
                                       std::size_t chunk_bytes = PAYLOAD_CHUNK_BYTES);
BigBuffer<std::uint64_t> read_u64_rows(Reader& reader, std::uint64_t row_len, std::uint64_t n,
                                       const RowCheck<std::uint64_t>& check,
                                       std::size_t chunk_bytes = PAYLOAD_CHUNK_BYTES);

// A read-only shared memory map of a whole open file: pages are read on
// demand and shared by every process mapping the file. The mapping outlives
// the descriptor; the last owner unmaps it.
class MappedFile {
public:
    static std::shared_ptr<const MappedFile> map(const InputFile& in);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::uint8_t* data() const noexcept { return data_; }
    std::uint64_t size() const noexcept { return size_; }

private:
    MappedFile(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
    const std::uint8_t* data_;
    std::uint64_t size_;
};

// Page size of the payloads written to be mapped.
inline constexpr std::uint64_t MAP_ALIGN = 4096;

// ---------------------------------------------------------------------------
// Writing.

// Writes an index into a fresh temporary file next to `path` and renames it
// over `path` on commit(), so a failed write never damages an existing file.
// The new file takes the old one's permission bits (and owner, where the
// process may set it); a symbolic link is written through to its target.
// What a rename cannot keep: other hard links to the old file (they keep the
// old contents), ACLs and extended attributes.
// Without commit() (an exception on the way), the temporary file is removed.
class IndexWriter {
public:
    // Creates the temporary file and writes the current magic and `version`
    // (whose header ends at `header_size`: the format's own for version 1).
    IndexWriter(const std::string& path, const FileFormat& fmt, std::uint8_t version = FORMAT_VERSION,
                std::uint64_t header_size = 0);
    ~IndexWriter();
    IndexWriter(const IndexWriter&) = delete;
    IndexWriter& operator=(const IndexWriter&) = delete;

    void put_u8(std::uint8_t v);
    void put_u32(std::uint32_t v);
    void put_zeros(std::size_t n);

    void put_u8_payload(const std::uint8_t* data, std::size_t count);
    void put_u16_payload(const std::uint16_t* data, std::size_t count);
    void put_u64_payload(const std::uint64_t* data, std::size_t count);

    // Flushes, syncs and renames the file into place. `payload_bytes` is what
    // the header declares; anything else written is a bug.
    void commit(std::uint64_t payload_bytes);

    // Bytes written so far, header included.
    std::uint64_t position() const noexcept { return written_ + len_; }

private:
    void put_bytes(const void* data, std::size_t n);
    template <class T>
    void put_le_array(const T* data, std::size_t count);
    void flush_buffer();
    void write_all(const void* data, std::size_t n);
    void discard() noexcept;

    std::string path_;
    std::string tmp_path_;
    const FileFormat& fmt_;
    std::uint8_t version_;
    std::uint64_t header_size_;
    FileHandle file_;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t len_ = 0;        // bytes waiting in buf_
    std::uint64_t written_ = 0;  // bytes handed to the OS
    bool committed_ = false;
    // The replaced file's mode and owner, given to the new one.
    bool keep_mode_ = false;
    mode_t mode_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace tarnel::io
