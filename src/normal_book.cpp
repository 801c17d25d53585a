// The normal-score code book: the normal distribution functions, the
// Lloyd-Max thresholds and the per-(dim, bits) books.
#include "normal_book.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <pthread.h>

#include "base/limits.hpp"

namespace tarnel {

namespace {

constexpr double kInvSqrt2 = 0.70710678118654752440;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;

double normal_pdf(double x) { return kInvSqrt2Pi * std::exp(-0.5 * x * x); }

// P(X > x) for a standard normal X, accurate in the upper tail.
double normal_upper_tail(double x) { return 0.5 * std::erfc(x * kInvSqrt2); }

// Horner's rule with the constant term first in c: s starts at the highest coefficient and the
// index counts down to 0 without wrapping below it.
template <std::size_t N>
double poly(const double (&c)[N], double x) {
    double s = c[N - 1];
    for (std::size_t i = N - 1; i-- > 0;) s = s * x + c[i];
    return s;
}

// Lloyd-Max thresholds of 2^bits levels. Only the positive half is iterated
// (levels are symmetric about 0), so the result is symmetric exactly and the
// middle threshold is exactly 0.
std::vector<double> compute_thresholds(unsigned bits) {
    const std::size_t half = std::size_t{1} << (bits - 1);  // levels above 0
    // p[0] = 0 < p[1] < ... < p[half - 1], and p[half] = +inf.
    std::vector<double> p(half + 1);
    // Starts from cells of equal probability. For bits = 2, half is 2 and p[1] starts at the 0.75
    // quantile, about 0.674, then moves out to about 0.982.
    for (std::size_t j = 0; j < half; ++j)
        p[j] = normal_quantile(0.5 + 0.5 * static_cast<double>(j) / static_cast<double>(half));
    p[0] = 0.0;
    p[half] = INFINITY;
    std::vector<double> y(half);
    constexpr int kMaxIterations = 1000000;
    for (int it = 0; it < kMaxIterations; ++it) {
        for (std::size_t j = 0; j < half; ++j) {
            const double a = p[j], b = p[j + 1];
            // A difference of upper tails, since for large a and b both CDF values are near 1 and
            // their difference would lose digits.
            const double mass = normal_upper_tail(a) - normal_upper_tail(b);
            const double pb = std::isinf(b) ? 0.0 : normal_pdf(b);
            // The mean of the normal on (a, b), as -pdf is an antiderivative of x * pdf(x). For a
            // = 0 and b = infinity it is 0.399 / 0.5, about 0.798.
            y[j] = (normal_pdf(a) - pb) / mass;
        }
        double change = 0.0;
        for (std::size_t j = 1; j < half; ++j) {
            // Each threshold moves midway between its two levels. All of y was computed from the
            // previous p, so updating p in place does not disturb this round; p[0] and p[half]
            // stay fixed.
            const double t = 0.5 * (y[j - 1] + y[j]);
            change = std::max(change, std::abs(t - p[j]));
            p[j] = t;
        }
        // The tolerance is a few units of double rounding, so the iteration cap ends the loop
        // should the last digits keep moving.
        if (change <= 1e-15) break;
    }
    const std::size_t levels = 2 * half;
    std::vector<double> t(levels - 1);
    t[half - 1] = 0.0;
    // Mirrors the positive half about index half - 1: bits = 2 gives {-p[1], 0, p[1]}, ascending
    // as the binary search in build_book needs.
    for (std::size_t j = 1; j < half; ++j) {
        t[half - 1 + j] = p[j];
        t[half - 1 - j] = -p[j];
    }
    return t;
}

// s(r) for r = 0 .. dim - 1, exactly antisymmetric: s(dim - 1 - r) = -s(r),
// and the middle rank of an odd dim scores exactly 0.
std::vector<double> normal_scores(std::uint64_t dim) {
    std::vector<double> s(dim);
    const double d = static_cast<double>(dim);
    // Computes the lower half, where scores are negative, and negates it into the upper. For dim =
    // 4 the probabilities 0.125 and 0.375 give -1.150 and -0.319, then 0.319 and 1.150.
    for (std::uint64_t r = 0; r < dim / 2; ++r) {
        const double v = normal_quantile((static_cast<double>(r) + 0.5) / d);
        s[r] = v;
        s[dim - 1 - r] = -v;
    }
    if (dim % 2 == 1) s[dim / 2] = 0.0;
    return s;
}

std::unique_ptr<NormalCodeBook> build_book(std::uint64_t dim, unsigned bits) {
    auto book = std::make_unique<NormalCodeBook>();
    book->dim = dim;
    book->bits = bits;
    const std::vector<double>& t = lloyd_max_thresholds(bits);
    const std::size_t levels = std::size_t{1} << bits;
    const std::vector<double> s = normal_scores(dim);

    book->code_of_rank.resize(dim);
    book->bucket_size.assign(levels, 0);
    for (std::uint64_t r = 0; r < dim; ++r) {
        // lower_bound counts the thresholds strictly below the score, so a score equal to a
        // threshold takes the lower code. The middle rank of an odd dim scores 0 and thus gets
        // code levels / 2 - 1, which makes the bucket sizes asymmetric.
        const auto code = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), s[r]) - t.begin());
        book->code_of_rank[r] = static_cast<std::uint8_t>(code);
        ++book->bucket_size[code];
    }

    // Centroids: each code's scores summed from the centre outwards, so that
    // mirrored codes of an even dim get exactly opposite sums.
    book->centroid.assign(levels, 0.0);
    std::vector<double> sum(levels, 0.0);
    for (std::uint64_t r = dim / 2; r < dim; ++r) sum[book->code_of_rank[r]] += s[r];
    for (std::uint64_t r = dim / 2; r-- > 0;) sum[book->code_of_rank[r]] += s[r];
    double max_abs = 0.0;
    for (std::size_t j = 0; j < levels; ++j) {
        // An empty code keeps centroid 0 instead of dividing 0 by 0. With dim = 2 and bits = 2 the
        // scores are about -0.674 and 0.674, so codes 0 and 3 are empty.
        if (book->bucket_size[j] != 0) book->centroid[j] = sum[j] / static_cast<double>(book->bucket_size[j]);
        max_abs = std::max(max_abs, std::abs(book->centroid[j]));
    }
    TARNEL_ASSERT(max_abs > 0.0, "normal code book: every centroid is 0");
    // The largest centroid maps to 127 in magnitude. For dim = 4 and bits = 2 the centroids 0.319
    // and 1.150 become 35 and 127, and their mirrors -35 and -127.
    book->c_scale = max_abs / 127.0;
    book->c8.resize(levels);
    for (std::size_t j = 0; j < levels; ++j) {
        const double q = std::clamp(std::round(book->centroid[j] / book->c_scale), -127.0, 127.0);
        book->c8[j] = static_cast<std::int8_t>(q);
    }
    // Weighting by bucket size gives the sum over a whole row, as a row holds each rank once. The
    // example above gives 2 * (127^2 + 35^2) = 34708 and a c8_sum of 0.
    std::int64_t sq = 0, total = 0;
    for (std::size_t j = 0; j < levels; ++j) {
        const std::int64_t c = book->c8[j];
        sq += c * c * book->bucket_size[j];
        total += c * book->bucket_size[j];
    }
    book->norm8_sq = sq;
    book->norm8 = std::sqrt(static_cast<double>(sq));
    book->c8_sum = total;
    return book;
}

}  // namespace

// ---------------------------------------------------------------------------
// The normal distribution.

double normal_cdf(double x) { return 0.5 * std::erfc(-x * kInvSqrt2); }

// Wichura's algorithm AS241 (PPND16).
double normal_quantile(double p) {
    static constexpr double a[] = {3.3871328727963666080e0,  1.3314166789178437745e+2, 1.9715909503065514427e+3,
                                   1.3731693765509461125e+4, 4.5921953931549871457e+4, 6.7265770927008700853e+4,
                                   3.3430575583588128105e+4, 2.5090809287301226727e+3};
    static constexpr double b[] = {1.0,
                                   4.2313330701600911252e+1,
                                   6.8718700749205790830e+2,
                                   5.3941960214247511077e+3,
                                   2.1213794301586595867e+4,
                                   3.9307895800092710610e+4,
                                   2.8729085735721942674e+4,
                                   5.2264952788528545610e+3};
    static constexpr double c[] = {1.42343711074968357734e0, 4.63033784615654529590e0, 5.76949722146069140550e0,
                                   3.64784832476320460504e0, 1.27045825245236838258e0, 2.41780725177450611770e-1,
                                   2.27238449892691845833e-2, 7.74545014278341407640e-4};
    static constexpr double d[] = {1.0,
                                   2.05319162663775882187e0,
                                   1.67638483018380384940e0,
                                   6.89767334985100004550e-1,
                                   1.48103976427480074590e-1,
                                   1.51986665636164571966e-2,
                                   5.47593808499534494600e-4,
                                   1.05075007164441684324e-9};
    static constexpr double e[] = {6.65790464350110377720e0, 5.46378491116411436990e0, 1.78482653991729133580e0,
                                   2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
                                   2.71155556874348757815e-5, 2.01033439929228813265e-7};
    static constexpr double f[] = {1.0,
                                   5.99832206555887937690e-1,
                                   1.36929880922735805310e-1,
                                   1.48753612908506148525e-2,
                                   7.86869131145613259100e-4,
                                   1.84631831751005468180e-5,
                                   1.42151175831644588870e-7,
                                   2.04426310338993978564e-15};
    // Tested first, because NaN fails every comparison below and would run on into the tail
    // branch.
    if (std::isnan(p)) return p;
    if (p <= 0.0) return -INFINITY;
    if (p >= 1.0) return INFINITY;
    const double q = p - 0.5;
    // The central range, p from 0.075 to 0.925. r is 0.425^2 - q^2, so it depends on q only
    // through its square and the result is odd in q, exactly 0 at p = 0.5.
    if (std::abs(q) <= 0.425) {
        const double r = 0.180625 - q * q;
        return q * poly(a, r) / poly(b, r);
    }
    // Works on the smaller tail probability and restores the sign at the end. For p = 0.01, r is
    // sqrt(4.605), about 2.146, and the result about -2.326.
    double r = q < 0.0 ? p : 1.0 - p;
    r = std::sqrt(-std::log(r));
    double x;
    if (r <= 5.0) {
        r -= 1.6;
        x = poly(c, r) / poly(d, r);
    } else {
        r -= 5.0;
        x = poly(e, r) / poly(f, r);
    }
    return q < 0.0 ? -x : x;
}

const std::vector<double>& lloyd_max_thresholds(unsigned bits) {
    TARNEL_ASSERT(is_normal_code_width(bits), cat("normal code bits must be 2, 3, 4, or 5, got ", bits));
    // Indexed by the width itself, so entries 0 and 1 stay empty and the assertion above keeps
    // callers off them. The first call computes all four widths; concurrent first callers wait for
    // the static's initialisation.
    static const std::array<std::vector<double>, 6> table = [] {
        std::array<std::vector<double>, 6> t;
        for (unsigned b = 2; b <= 5; ++b) t[b] = compute_thresholds(b);
        return t;
    }();
    return table[bits];
}

// ---------------------------------------------------------------------------
// Code books.

namespace {

// Books are built once per (dim, bits) and kept for the life of the process.
std::mutex g_books_mu;
// Books sit behind pointers and are not erased, so references handed out survive later insertions.
std::map<std::pair<std::uint64_t, unsigned>, std::unique_ptr<NormalCodeBook>> g_books;

// fork() copies only the calling thread: a child forked while another thread
// builds a book would find the lock taken for good. Forks wait for the build
// (and for the thresholds' one-time setup, which holds a lock of its own).
void books_prepare() {
    (void)lloyd_max_thresholds(2);
    // Taken after the thresholds' setup has finished, so this thread does not hold the mutex while
    // waiting for that setup.
    g_books_mu.lock();
}
// Runs in both parent and child after the fork; the child's one thread is the copy of the thread
// that took the lock.
void books_release() { g_books_mu.unlock(); }

}  // namespace

const NormalCodeBook& normal_code_book(std::uint64_t dim, unsigned bits) {
    TARNEL_ASSERT(is_normal_code_width(bits), cat("normal code bits must be 2, 3, 4, or 5, got ", bits));
    TARNEL_ASSERT(dim >= MIN_RANK_DIM && dim <= MAX_DIM,
                  cat("normal code dim must be in [", MIN_RANK_DIM, ", ", MAX_DIM, "], got ", dim));
    // Registers the handlers once, before this function first takes the mutex, so no build can be
    // under way without them.
    static const bool fork_safe = (pthread_atfork(books_prepare, books_release, books_release), true);
    (void)fork_safe;
    const std::lock_guard<std::mutex> lock(g_books_mu);
    // The lock is held through the build, so two callers cannot build the same book twice. If
    // build_book throws, the slot stays null and the next call tries again.
    auto& slot = g_books[{dim, bits}];
    if (!slot) slot = build_book(dim, bits);
    return *slot;
}

}  // namespace tarnel
