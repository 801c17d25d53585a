// Limits, the core's error kinds, assertions and message formatting: what
// every other file of the core may include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tarnel {

// ---------------------------------------------------------------------------
// Limits: one definition for the core and the binding.

// Ranks are stored as u16, so a rank permutation covers at most 65535 coordinates.
inline constexpr std::uint64_t MAX_DIM = 65535;
// Sign bitmaps store no ranks and may be much wider.
inline constexpr std::uint64_t MAX_SIGN_BITMAP_DIM = 16777216;  // 2^24
// Largest number of vectors any index may hold (ids fit in u32 with room to spare).
inline constexpr std::uint64_t MAX_VECTORS = 67108864;  // 2^26
// Largest payload an index file may carry.
inline constexpr std::uint64_t MAX_PAYLOAD = 137438953472ULL;  // 2^37
// Smallest dimension of a rank-based index.
inline constexpr std::uint64_t MIN_RANK_DIM = 2;

// ---------------------------------------------------------------------------
// Errors. Every core failure is one of these; the binding maps them to Python
// exceptions in a single place.

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A broken precondition of a core operation. The binding validates every
// input that could trigger one, so reaching Python means a bug somewhere.
class AssertionFailure : public Error {
public:
    using Error::Error;
};

// A bad argument the core reports itself (e.g. a constructor's dimension).
class InvalidArgument : public Error {
public:
    using Error::Error;
};

// A long call stopped because the caller asked it to (a pending
// KeyboardInterrupt); nothing it was changing has changed.
class Interrupted : public Error {
public:
    using Error::Error;
};

enum class IoKind {
    Os,             // the operating system refused (message carries errno text)
    InvalidData,    // the file's content is not a valid index
    UnexpectedEof,  // a header field is cut short
    Unsupported,    // the index cannot be stored in this format
};

class IoError : public Error {
public:
    IoError(IoKind kind, const std::string& message, int os_errno = 0)
        : Error(message), kind_(kind), os_errno_(os_errno) {}
    IoKind kind() const noexcept { return kind_; }
    // The operating system's error number behind an Os failure, else 0.
    int os_errno() const noexcept { return os_errno_; }
    // The file the failure concerns, as the caller named it; empty when the
    // failure names none. Not part of what(): the loaders' and writers'
    // messages stay as they are, and the binding names the file its own way.
    const std::string& path() const noexcept { return path_ ? *path_ : no_path(); }
    void set_path(const std::string& path) { path_ = std::make_shared<const std::string>(path); }

private:
    static const std::string& no_path() noexcept {
        static const std::string empty;
        return empty;
    }

    IoKind kind_;
    int os_errno_;
    std::shared_ptr<const std::string> path_;  // shared: copying an exception must not throw
};

// Concatenates its arguments as text; integers print in decimal.
template <class... Args>
std::string cat(const Args&... args) {
    std::ostringstream os;
    (os << ... << args);
    return os.str();
}

[[noreturn]] void fail_assert(const std::string& message);

// Core assertion: throws AssertionFailure with `message` when `cond` is false.
// The message expression is evaluated only on failure.
#define TARNEL_ASSERT(cond, message)                        \
    do {                                                    \
        if (!(cond)) [[unlikely]] ::tarnel::fail_assert(message); \
    } while (0)

// Equality assertion without a message of its own.
#define TARNEL_ASSERT_EQ(a, b)                                                          \
    do {                                                                                \
        if (!((a) == (b))) [[unlikely]]                                                 \
            ::tarnel::fail_assert(::tarnel::cat("assertion `left == right` failed: ",   \
                                                #a, " (", (a), ") != ", #b, " (", (b), ")")); \
    } while (0)

}  // namespace tarnel
