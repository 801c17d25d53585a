// Limits, the core's error types, shared input checks and the top-k collector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

enum class IoKind {
    Os,             // the operating system refused (message carries errno text)
    InvalidData,    // the file's content is not a valid index
    UnexpectedEof,  // a header field is cut short
    Unsupported,    // the index cannot be stored in this format
};

class IoError : public Error {
public:
    IoError(IoKind kind, const std::string& message) : Error(message), kind_(kind) {}
    IoKind kind() const noexcept { return kind_; }

private:
    IoKind kind_;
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

// ---------------------------------------------------------------------------
// Big buffers.

// Allocates `bytes` for a large buffer; from 4 MiB on the block is aligned to
// 2 MiB and the kernel is asked to back it with transparent huge pages, which
// turns the first touch of an index-sized buffer from hundreds of thousands
// of page faults into a few hundred.
void* big_alloc(std::size_t bytes);
void big_free(void* p, std::size_t bytes) noexcept;

// Allocator of index storage and call-owned copies: huge pages for big blocks,
// and elements left uninitialised by resize() (every user overwrites them).
template <class T>
struct BigAllocator {
    using value_type = T;
    BigAllocator() = default;
    template <class U>
    BigAllocator(const BigAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(big_alloc(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { big_free(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const BigAllocator<U>&) const noexcept { return true; }
};

template <class T>
using BigBuffer = std::vector<T, BigAllocator<T>>;

// Removes row idx (< n) of a row-major buffer of n rows by moving the last
// row into it; returns the moved row's old index, n - 1.
template <class Buffer>
std::uint64_t swap_remove_row(Buffer& rows, std::uint64_t n, std::uint64_t row_len, std::uint64_t idx) {
    TARNEL_ASSERT(idx < n, cat("swap_remove index ", idx, " out of range (index holds ", n, " vectors)"));
    const std::uint64_t last = n - 1;
    if (idx != last)
        std::memcpy(rows.data() + idx * row_len, rows.data() + last * row_len, row_len * sizeof(rows[0]));
    rows.resize(last * row_len);
    return last;
}

// ---------------------------------------------------------------------------
// Checked arithmetic.

inline bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
    return __builtin_mul_overflow(a, b, out);
}
inline bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
    return __builtin_add_overflow(a, b, out);
}

// ---------------------------------------------------------------------------
// Shared input checks.

// Bit test for NaN and infinities: the pattern with the sign cleared is at
// least that of +inf. -0.0, subnormals and FLT_MAX pass.
inline bool is_finite_bits(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return (u & 0x7FFFFFFFu) < 0x7F800000u;
}

// Index of the first non-finite element, or n when all are finite.
std::size_t find_non_finite(const float* v, std::size_t n) noexcept;

inline bool all_finite(const float* v, std::size_t n) noexcept { return find_non_finite(v, n) == n; }

inline constexpr const char* NON_FINITE_ASSERT =
    "tarnel: input contains non-finite (NaN or \xC2\xB1Inf) values; embeddings must be finite";

void assert_all_finite(const float* v, std::size_t n);

struct GrowLen {
    std::uint64_t n_vectors;  // n + m
    std::uint64_t elems;      // (n + m) * e
};

// Growth check every core `add` runs before touching its storage.
GrowLen grow_len(std::uint64_t n, std::uint64_t m, std::uint64_t elems_per_vec);

// nq * k, the element count of a ranked result buffer.
std::uint64_t result_len(std::uint64_t nq, std::uint64_t k);

// ---------------------------------------------------------------------------
// Ranked results: nq rows of k scores (best first) and the matching ids.

struct SearchResult {
    std::uint64_t nq = 0;
    std::uint64_t k = 0;  // columns: min(k asked, candidates)
    std::vector<float> scores;
    std::vector<std::int64_t> ids;
};

// Bounded per-query collector of the best k (score, id) pairs.
//
// Scores compare in the IEEE total order (+0.0 above -0.0); equal scores by
// lower tie key, which is the id itself or tie_key_map[id] when a map is
// given. A flat array with the worst entry tracked: rejecting a candidate
// costs one comparison, admitting one a rescan of the k slots. The kept set is
// exactly the first k candidates in (score desc, tie key asc) order.
class TopK {
public:
    struct Entry {
        float score;
        std::int64_t id;
        std::int64_t tie_key;
        std::uint64_t slot;
    };

    explicit TopK(std::size_t k);
    // `map` (length map_len) gives each pushed id's tie key; `offset` is added
    // to every pushed score. The map must outlive the collector.
    TopK(std::size_t k, const std::uint64_t* map, std::size_t map_len, float offset);

    void push(float score, std::uint64_t id);

    // Kept entries, best first, into one result row (out_scores has `width`
    // entries, out_ids at least as many). Unused positions get -inf and -1.
    void write_row(std::vector<Entry>& scratch, float* out_scores, std::int64_t* out_ids, std::size_t width) const;

    std::size_t capacity() const noexcept { return k_; }
    std::size_t count() const noexcept { return count_; }
    // The score a candidate must beat (or tie with a lower key) once full;
    // +inf before that.
    float worst_score() const noexcept { return worst_score_; }
    bool full() const noexcept { return count_ == k_; }
    void reset();

private:
    void find_worst();

    std::vector<float> scores_;
    std::vector<std::int64_t> ids_;
    std::vector<std::int64_t> tie_keys_;
    const std::uint64_t* map_ = nullptr;
    std::size_t map_len_ = 0;
    std::size_t k_ = 0;
    std::size_t count_ = 0;
    std::size_t worst_slot_ = 0;
    std::int64_t worst_tie_key_ = INT64_MAX;
    float score_offset_ = 0.0f;
    float worst_score_ = std::numeric_limits<float>::infinity();
};

// How a whole-index search spreads over the pool: queries go in groups of at
// most `group_queries`; with row_chunks > 1 each group's rows are split into
// that many chunks scored in parallel, each with its own collectors, merged
// afterwards; with one chunk the groups themselves run in parallel.
struct ScanSplit {
    std::size_t group_queries;
    std::size_t row_chunks;
};
// `max_group` bounds how many queries one pass over the rows serves.
ScanSplit plan_scan_split(std::size_t nq, std::uint64_t n, std::size_t k_eff, std::size_t threads,
                          std::size_t max_group);

// IEEE-754 total order key of a float: a < b in the total order iff
// total_order_key(a) < total_order_key(b).
inline std::int32_t total_order_key(float x) {
    std::int32_t i;
    std::memcpy(&i, &x, sizeof i);
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

}  // namespace tarnel
