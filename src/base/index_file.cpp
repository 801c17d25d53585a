/*
 * Reads and writes index files: a header, then rows stored little-endian. A load goes through
 * open_index, which checks magic and version, and then takes fields and rows from the same Reader,
 * whose position feeds the length check; MappedFile maps the whole file instead. A save fills an
 * IndexWriter, which buffers into a temporary file beside the target and replaces the target only
 * in commit, so a writer destroyed earlier leaves the old file in place. Long transfers and
 * interrupted system calls consult one process-wide interrupt callback, and file errors surface as
 * IoError.
 */
#include "base/index_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "base/checks.hpp"


namespace tarnel::io {

namespace {

// Multi-byte values are little-endian on disk. On such a host the swapping branches are discarded
// at compile time, which is why byteswap may go unused.
constexpr bool LITTLE_ENDIAN_HOST = std::endian::native == std::endian::little;

// Largest single read()/write(): Linux moves at most ~2 GiB per call anyway.
constexpr std::size_t MAX_SYSCALL_BYTES = std::size_t{1} << 30;

const char* checked_c_path(const std::string& path) {
    // The OS would silently use only the part before an embedded NUL.
    if (path.find('\0') != std::string::npos) throw_invalid_data("path contains a NUL byte");
    return path.c_str();
}

[[maybe_unused]] inline std::uint16_t byteswap(std::uint16_t v) { return __builtin_bswap16(v); }
[[maybe_unused]] inline std::uint64_t byteswap(std::uint64_t v) { return __builtin_bswap64(v); }
[[maybe_unused]] inline std::uint8_t byteswap(std::uint8_t v) { return v; }

// Reads n rows in chunks of whole rows, converting each chunk to host order before check sees it.
// A bad row therefore stops the load at its own chunk, before the rest is read.
template <class T>
BigBuffer<T> read_le_rows(Reader& reader, std::uint64_t row_len, std::uint64_t n, const RowCheck<T>& check,
                          std::size_t chunk_bytes) {
    BigBuffer<T> out;
    std::uint64_t total = 0;
    if (mul_overflows(row_len, n, &total)) throw_invalid_data("payload allocation too large");
    // Besides the empty payload this catches row_len == 0, which would make the division by
    // row_bytes below a division by zero.
    if (total == 0) return out;
    try {
        if (total > out.max_size()) throw std::length_error("payload");
        // Address space only: elements are constructed (left uninitialised)
        // chunk by chunk, and their pages touched as the reads fill them.
        out.reserve(static_cast<std::size_t>(total));
    } catch (const std::bad_alloc&) {
        // A header can declare more than memory can hold; that is reported as a fault of the file,
        // not as an allocation failure.
        throw_invalid_data("payload allocation too large");
    } catch (const std::length_error&) {
        throw_invalid_data("payload allocation too large");
    }
    // Cannot overflow: n is at least 1 here and the total element count has passed max_size.
    const std::uint64_t row_bytes = row_len * sizeof(T);
    // At least one row, so a row longer than chunk_bytes still makes progress. With 200-byte rows,
    // chunk_bytes = 1000 and n = 12, the chunks hold 5, 5 and 2 rows.
    const std::uint64_t chunk_rows = std::max<std::uint64_t>(1, chunk_bytes / row_bytes);
    for (std::uint64_t first = 0; first < n; first += chunk_rows) {
        if (first > 0) poll_interrupt();
        const std::uint64_t rows = std::min(chunk_rows, n - first);
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(rows * row_len));  // within the reservation
        // Taken after the resize, and stable because the reservation already covers all rows.
        T* dst = out.data() + at;
        if (!reader.read_exact(dst, static_cast<std::size_t>(rows * row_bytes)))
            throw IoError(IoKind::UnexpectedEof, "unexpected end of file while reading payload");
        if constexpr (!LITTLE_ENDIAN_HOST && sizeof(T) > 1)
            for (T* v = dst; v != out.data() + out.size(); ++v) *v = byteswap(*v);
        if (check) check(first, dst, rows);
    }
    return out;
}

// A bijective mixer: distinct inputs give distinct outputs, and close inputs such as successive
// counter values end up far apart.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Unpredictable enough to keep concurrent writers (threads or processes) of
// the same path from picking the same name; O_EXCL settles the rest.
std::string random_suffix() {
    // Separates calls that see the same clock value in one process; the pid separates processes.
    static std::atomic<std::uint64_t> counter{0};
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint64_t seed = now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                               splitmix64(counter.fetch_add(1, std::memory_order_relaxed));
    // Sixteen hex digits, zero-padded, plus the terminating NUL.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(splitmix64(seed)));
    return hex;
}

// "<path>.tmp.<pid>.<random>", or a short name in the same directory when the
// file name is already close to the length limit.
std::string temp_name(const std::string& path, bool short_name) {
    // Both forms stay in the target's directory, because rename cannot cross file systems. In the
    // short form "data/x.idx" becomes "data/.tarnel." plus 16 hex digits, whatever the length of
    // the file name.
    if (!short_name) return cat(path, ".tmp.", ::getpid(), ".", random_suffix());
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return cat(dir, ".tarnel.", random_suffix());
}

// Makes a rename into the directory of `path` durable. Best effort: the file
// itself is already in place and synced.
void sync_parent_dir(const std::string& path) noexcept {
    const std::size_t slash = path.rfind('/');
    // The slash is kept, so that "/x.idx" gives "/" and not an empty name; a bare file name means
    // the current directory.
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

namespace {

// Shared by all readers and writers of the process; null means that nothing can interrupt them.
std::atomic<InterruptCheck> g_interrupt_check{nullptr};

}  // namespace

void set_interrupt_check(InterruptCheck check) noexcept { g_interrupt_check.store(check); }

// Called after a system call failed with EINTR. A normal return tells the caller to repeat the
// call; a check that returns true ends the operation with Interrupted.
void retry_after_eintr() {
    const InterruptCheck check = g_interrupt_check.load();
    if (check && check()) throw Interrupted("interrupted while waiting for the file system");
}

void poll_interrupt() {
    // Loaded once into a local, so a concurrent set_interrupt_check(nullptr) cannot slip in
    // between the null test and the call.
    const InterruptCheck check = g_interrupt_check.load();
    if (check && check()) throw Interrupted("interrupted between the chunks of an index file");
}

std::string os_error_message(int err) {
    return cat(std::system_category().message(err), " (os error ", err, ")");
}

void throw_os_error(int err) { throw IoError(IoKind::Os, os_error_message(err), err); }

void throw_invalid_data(const std::string& message) { throw IoError(IoKind::InvalidData, message); }

// ---------------------------------------------------------------------------
// Reading.

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // On self-assignment reset() would close the very descriptor that is about to be taken over.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void FileHandle::reset() noexcept {
    // A read-only descriptor has nothing to report on close; a written one is
    // closed explicitly by IndexWriter::commit before this runs.
    if (fd_ >= 0) ::close(fd_);
    // Marks the handle empty, so a second reset, or the one in discard after commit has released
    // the descriptor, closes nothing.
    fd_ = -1;
}

Reader::Reader(int fd) : fd_(fd), buf_(new unsigned char[IO_BUFFER_SIZE]) {}

// One successful read, which may return fewer bytes than asked; for n > 0, zero means end of file.
// Callers loop until they have enough.
std::size_t Reader::read_some(void* dst, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, dst, std::min(n, MAX_SYSCALL_BYTES));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw_os_error(errno);
        retry_after_eintr();
    }
}

// Fills dst completely or returns false at end of file. On false the bytes before the end have
// already been copied and counted in pos_, so the reader cannot be used to try again from the old
// place.
bool Reader::read_exact(void* dst, std::size_t n) {
    auto* out = static_cast<unsigned char*>(dst);
    while (n > 0) {
        // The file is touched only once the buffer is drained, which keeps bytes in order when a
        // large read follows small ones.
        if (begin_ == end_) {
            if (n >= IO_BUFFER_SIZE) {
                // Large reads bypass the buffer.
                const std::size_t got = read_some(out, n);
                if (got == 0) return false;
                out += got;
                n -= got;
                pos_ += got;
                continue;
            }
            // Emptied before the refill, so that a throw from read_some leaves no stale bytes to
            // be served later.
            begin_ = end_ = 0;
            end_ = read_some(buf_.get(), IO_BUFFER_SIZE);
            if (end_ == 0) return false;
        }
        const std::size_t take = std::min(n, end_ - begin_);
        std::memcpy(out, buf_.get() + begin_, take);
        begin_ += take;
        out += take;
        n -= take;
        // pos_ counts bytes handed out, not bytes fetched: data waiting in the buffer is still
        // ahead of the position that check_payload_length uses.
        pos_ += take;
    }
    return true;
}

InputFile open_regular_file(const std::string& path) {
    const char* c_path = checked_c_path(path);
    // Opened without blocking, so that a FIFO without a writer cannot hold
    // the caller here; only a regular file is read from.
    int fd;
    for (;;) {
        fd = ::open(c_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0 || errno != EINTR) break;
        retry_after_eintr();
    }
    if (fd < 0) throw_os_error(errno);
    // The handle owns fd from here on, so every throw below closes it.
    FileHandle file(fd);

    struct stat st;
    if (::fstat(fd, &st) != 0) throw_os_error(errno);
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR);  // what reading it would have said
    if (!S_ISREG(st.st_mode)) throw IoError(IoKind::Os, cat(path, ": not a regular file"));
    // O_NONBLOCK was needed only for the open; the other status flags are kept.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) throw_os_error(errno);
    const std::uint64_t length = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

    // The reader works on the same descriptor number, which does not change when the handle moves
    // into the result. The version stays 0 until open_index reads it.
    return InputFile{std::move(file), length, Reader(fd), 0};
}

InputFile open_index(const std::string& path, const FileFormat& fmt) {
    InputFile in = open_regular_file(path);
    // The order follows the file: four magic bytes, then one version byte. The reader is left at
    // the sixth byte, where the remaining header fields start.
    read_magic(in.reader, fmt);
    in.version = read_version(in.reader, fmt);
    return in;
}

std::shared_ptr<const MappedFile> MappedFile::map(const InputFile& in) {
    // mmap rejects a length of zero, so an empty file gets a null mapping, which the destructor
    // skips.
    if (in.length == 0) return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0));
    if (in.length > std::numeric_limits<std::size_t>::max()) throw_invalid_data("file too large to map");
    // Maps from offset 0 whatever the reader has consumed, so offsets into the mapping are file
    // offsets, header included. The mapping outlives the descriptor, and the last shared_ptr
    // unmaps it.
    void* p = ::mmap(nullptr, static_cast<std::size_t>(in.length), PROT_READ, MAP_SHARED, in.file.get(), 0);
    if (p == MAP_FAILED) throw_os_error(errno);
    return std::shared_ptr<const MappedFile>(new MappedFile(static_cast<const std::uint8_t*>(p), in.length));
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
}

// Identifies the format when the caller does not know it. The magic is consumed, so read_version
// is the next step, not read_magic.
const FileFormat& read_any_magic(Reader& reader) {
    unsigned char magic[4];
    if (!reader.read_exact(magic, sizeof magic))
        throw IoError(IoKind::UnexpectedEof, "index header truncated while reading magic");
    for (const FileFormat* fmt : INDEX_FORMATS)
        if (std::memcmp(magic, fmt->magic, 4) == 0 || std::memcmp(magic, fmt->legacy_magic, 4) == 0) return *fmt;
    char hex[9];
    // Prints the bytes in file order: 1, 2, 3, 255 shows as 0x010203ff.
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", magic[0], magic[1], magic[2], magic[3]);
    throw_invalid_data(cat("not a tarnel index file: unknown magic 0x", hex));
}

void read_header_bytes(Reader& reader, const FileFormat& fmt, void* dst, std::size_t n, const char* field) {
    if (!reader.read_exact(dst, n))
        throw IoError(IoKind::UnexpectedEof, cat(fmt.magic, " header truncated while reading ", field));
}

void read_magic(Reader& reader, const FileFormat& fmt) {
    char magic[4];
    read_header_bytes(reader, fmt, magic, sizeof magic, "magic");
    if (std::memcmp(magic, fmt.magic, 4) != 0 && std::memcmp(magic, fmt.legacy_magic, 4) != 0) {
        // A format whose two magics are equal is named once in the message, not as a pair.
        if (std::memcmp(fmt.magic, fmt.legacy_magic, 4) == 0)
            throw_invalid_data(cat("not an ", fmt.magic, " (", fmt.name, ") file: wrong magic"));
        throw_invalid_data(cat("not an ", fmt.magic, "/", fmt.legacy_magic, " (", fmt.name, ") file: wrong magic"));
    }
}

unsigned read_version(Reader& reader, const FileFormat& fmt) {
    const unsigned version = read_u8_field(reader, fmt, "version");
    // Both bounds are inclusive, and the upper one belongs to the format, so one format can gain a
    // version without the others accepting it.
    if (version < FORMAT_VERSION || version > fmt.max_version)
        throw_invalid_data(cat("unsupported ", fmt.magic, " version: ", version));
    return version;
}

std::uint8_t read_u8_field(Reader& reader, const FileFormat& fmt, const char* field) {
    std::uint8_t v;
    read_header_bytes(reader, fmt, &v, 1, field);
    return v;
}

std::uint32_t read_u32_field(Reader& reader, const FileFormat& fmt, const char* field) {
    unsigned char b[4];
    read_header_bytes(reader, fmt, b, sizeof b, field);
    // Built from bytes, so the result is the same on any host: 00 01 00 00 gives 256. Each byte is
    // widened before its shift, since b[3] << 24 as a signed int could reach the sign bit.
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Values read from a file fail as InvalidData here and in the checks below, unlike sizes from
// calling code, which go through TARNEL_ASSERT.
void check_rank_dim(std::uint64_t dim) {
    if (dim < MIN_RANK_DIM || dim > MAX_DIM)
        throw_invalid_data(cat("dim ", dim, " out of range [", MIN_RANK_DIM, ", ", MAX_DIM, "]"));
}

void check_n_vectors(std::uint64_t n) {
    if (n > MAX_VECTORS) throw_invalid_data(cat("n_vectors ", n, " exceeds MAX_VECTORS=", MAX_VECTORS));
}

void check_payload_cap(std::uint64_t bytes) {
    if (bytes > MAX_PAYLOAD) throw_invalid_data(cat("payload ", bytes, " B exceeds MAX_PAYLOAD=", MAX_PAYLOAD));
}

std::uint64_t checked_size_mul(const FileFormat& fmt, std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    // The second test matters where size_t is narrower than 64 bits: the product can fit r and
    // still not be usable as a buffer size.
    if (mul_overflows(a, b, &r) || r > std::numeric_limits<std::size_t>::max())
        throw_invalid_data(cat(fmt.magic, " payload size overflows usize"));
    return r;
}

void check_payload_length(const Reader& reader, const FileFormat& fmt, std::uint64_t file_len,
                          std::uint64_t declared) {
    const std::uint64_t pos = reader.position();
    // Clamped at zero, since the unsigned difference would wrap to a huge value if the reader were
    // past file_len.
    const std::uint64_t remaining = file_len > pos ? file_len - pos : 0;
    // The match must be exact, and the position must already be at the payload. With file_len 100
    // and position 20, 80 bytes remain: a declared 80 passes, 81 is truncated and 79 leaves
    // trailing bytes.
    if (remaining < declared)
        throw_invalid_data(cat(fmt.magic, " payload truncated: header declares ", declared, " B but file has ", remaining,
                         " B remaining"));
    if (remaining > declared)
        throw_invalid_data(cat(fmt.magic, " payload has trailing bytes: header declares ", declared, " B but file has ",
                         remaining, " B remaining"));
}

BigBuffer<std::uint8_t> read_u8_rows(Reader& reader, std::uint64_t row_len, std::uint64_t n,
                                     const RowCheck<std::uint8_t>& check, std::size_t chunk_bytes) {
    return read_le_rows<std::uint8_t>(reader, row_len, n, check, chunk_bytes);
}
BigBuffer<std::uint16_t> read_u16_rows(Reader& reader, std::uint64_t row_len, std::uint64_t n,
                                       const RowCheck<std::uint16_t>& check, std::size_t chunk_bytes) {
    return read_le_rows<std::uint16_t>(reader, row_len, n, check, chunk_bytes);
}
BigBuffer<std::uint64_t> read_u64_rows(Reader& reader, std::uint64_t row_len, std::uint64_t n,
                                       const RowCheck<std::uint64_t>& check, std::size_t chunk_bytes) {
    return read_le_rows<std::uint64_t>(reader, row_len, n, check, chunk_bytes);
}

// ---------------------------------------------------------------------------
// Writing.

IndexWriter::IndexWriter(const std::string& path, const FileFormat& fmt, std::uint8_t version,
                         std::uint64_t header_size)
    : path_(path),
      fmt_(fmt),
      version_(version),
      header_size_(header_size != 0 ? header_size : fmt.header_size),
      buf_(new unsigned char[IO_BUFFER_SIZE]) {
    // A version outside the range is an error of the calling code here, so it asserts, where
    // read_version reports the same range as bad file data.
    TARNEL_ASSERT(version >= FORMAT_VERSION && version <= fmt.max_version,
                  cat("no version ", unsigned{version}, " of the ", fmt.name, " format"));
    checked_c_path(path_);
    // A symbolic link is written through: its target is the file replaced,
    // and the link stays a link.
    if (char* real = ::realpath(path_.c_str(), nullptr)) {
        struct stat link;
        // Only a link changes path_; another path keeps its spelling. If realpath fails, as for a
        // file that does not exist yet, path_ also stays as given.
        if (::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) path_ = real;
        std::free(real);
    }
    struct stat old;
    if (::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        keep_mode_ = true;
        // Drops the file type and keeps the permission bits: 0100640 becomes 0640. Mode and owner
        // are recorded now and applied in commit; for a new target keep_mode_ stays unset and the
        // umask decides.
        mode_ = old.st_mode & 07777;
        uid_ = old.st_uid;
        gid_ = old.st_gid;
    }
    bool short_name = false;
    // A taken name or an interrupted open is tried again under a fresh name, up to 101 attempts in
    // all. A name that is too long switches to the short form once; if that is too long as well,
    // the error is thrown.
    for (int attempt = 0;; ++attempt) {
        std::string candidate = temp_name(path_, short_name);
        // 0666 before the umask, as for any newly created file.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file_ = FileHandle(fd);
            tmp_path_ = std::move(candidate);
            break;
        }
        const int err = errno;
        if (err == ENAMETOOLONG && !short_name) {
            short_name = true;
        } else if ((err != EEXIST && err != EINTR) || attempt >= 100) {
            throw_os_error(err);
        }
    }
    // These five bytes count towards header_size_. The caller writes the remaining header fields
    // next and then the payload, or the length check in commit fails.
    put_bytes(fmt_.magic, 4);
    put_u8(version_);
}

IndexWriter::~IndexWriter() {
    // Also covers a commit that threw part-way, since committed_ is set only after the rename.
    if (!committed_) discard();
}

void IndexWriter::discard() noexcept {
    file_.reset();
    if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
}

void IndexWriter::put_u8(std::uint8_t v) { put_bytes(&v, 1); }

void IndexWriter::put_u32(std::uint32_t v) {
    // Lowest byte first by shifting, the inverse of read_u32_field on any host.
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    put_bytes(b, sizeof b);
}

// Writes in steps of the fixed block: n = 600 goes out as 256, 256 and 88 bytes.
void IndexWriter::put_zeros(std::size_t n) {
    static constexpr unsigned char kZeros[256] = {};
    for (std::size_t left = n; left > 0;) {
        const std::size_t step = std::min(left, sizeof kZeros);
        put_bytes(kZeros, step);
        left -= step;
    }
}

void IndexWriter::put_u8_payload(const std::uint8_t* data, std::size_t count) { put_le_array(data, count); }
void IndexWriter::put_u16_payload(const std::uint16_t* data, std::size_t count) { put_le_array(data, count); }
void IndexWriter::put_u64_payload(const std::uint64_t* data, std::size_t count) { put_le_array(data, count); }

template <class T>
void IndexWriter::put_le_array(const T* data, std::size_t count) {
    TARNEL_ASSERT(count <= std::numeric_limits<std::size_t>::max() / sizeof(T),
                  "index payload byte count overflows usize");
    if constexpr (LITTLE_ENDIAN_HOST || sizeof(T) == 1) {
        put_bytes(data, count * sizeof(T));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            // Swapped into a local, because the caller's array is const and must keep its host
            // order.
            const T v = byteswap(data[i]);
            put_bytes(&v, sizeof v);
        }
    }
}

void IndexWriter::put_bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    // Compares with the free space instead of adding n to len_, which could overflow for a huge n.
    // Data that fits exactly is still buffered, and the next non-empty call flushes it.
    if (n > IO_BUFFER_SIZE - len_) {
        // Must come before the direct write, or earlier bytes would land in the file after later
        // ones.
        flush_buffer();
        if (n >= IO_BUFFER_SIZE) {
            // Large writes bypass the buffer.
            write_all(p, n);
            written_ += n;
            return;
        }
    }
    // Guarded because memcpy must not be given a null pointer even for zero bytes, and an empty
    // payload may have one.
    if (n > 0) std::memcpy(buf_.get() + len_, p, n);
    len_ += n;
}

void IndexWriter::flush_buffer() {
    if (len_ == 0) return;
    write_all(buf_.get(), len_);
    // Counted only after write_all has returned, so written_ covers bytes the kernel has accepted.
    written_ += len_;
    len_ = 0;
}

void IndexWriter::write_all(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t since_poll = 0;
    while (n > 0) {
        // A large payload goes out a chunk at a time, so that an interrupted
        // write stops (and leaves the old file) soon.
        if (since_poll >= PAYLOAD_CHUNK_BYTES) {
            poll_interrupt();
            since_poll = 0;
        }
        // Capped at what is left until the next poll. write may take fewer bytes than offered, so
        // the loop advances by what was accepted. since_poll starts at zero in each call, so a
        // call of at most one chunk checks for interrupts only after EINTR.
        const ssize_t done = ::write(file_.get(), p, std::min(n, PAYLOAD_CHUNK_BYTES - since_poll));
        if (done < 0) {
            if (errno != EINTR) throw_os_error(errno);
            retry_after_eintr();
            continue;
        }
        p += done;
        n -= static_cast<std::size_t>(done);
        since_poll += static_cast<std::size_t>(done);
    }
}

// Turns the finished temporary file into the target. The order matters: flush, owner and mode,
// fsync, close, rename. The target keeps its old contents until the rename, and a throw before it
// leaves the temporary file for the destructor to remove.
void IndexWriter::commit(std::uint64_t payload_bytes) {
    TARNEL_ASSERT(!committed_, "IndexWriter::commit called twice");
    // Catches a header or payload of the wrong length before it can replace a good file: with a
    // 16-byte header and payload_bytes = 100, exactly 116 bytes must have been put.
    TARNEL_ASSERT_EQ(position(), header_size_ + payload_bytes);
    flush_buffer();
    if (keep_mode_) {
        // The replaced file's owner (where the process may set it: as root or
        // for its own group) and then its permission bits, so a private index
        // stays private.
        if (::fchown(file_.get(), uid_, gid_) != 0 && errno != EPERM) throw_os_error(errno);
        // Follows fchown because a change of owner can clear the set-id bits.
        if (::fchmod(file_.get(), mode_) != 0) throw_os_error(errno);
    }
    // Before the rename, so that a crash cannot leave the final name pointing at data that never
    // reached the disk.
    while (::fsync(file_.get()) != 0)
        if (errno != EINTR) throw_os_error(errno);
    // close() can report a deferred write error (network filesystems). On
    // Linux the descriptor is gone even when it returns EINTR.
    if (::close(file_.release()) != 0 && errno != EINTR) throw_os_error(errno);
    // Replaces the target in one step: another process opening the path finds the old file or the
    // new one, and one that has the old file open or mapped keeps it.
    if (::rename(tmp_path_.c_str(), path_.c_str()) != 0) throw_os_error(errno);
    // Set before the directory sync, whose failure is ignored: the new file is already in place
    // and there is nothing left to discard.
    committed_ = true;
    sync_parent_dir(path_);
}

}  // namespace tarnel::io
