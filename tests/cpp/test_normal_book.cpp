// The normal-score code book: the normal distribution functions, the
// Lloyd-Max thresholds, bucket sizes and centroids, and the cache of books.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <thread>
#include <tuple>
#include <vector>

#include "normal_book.hpp"
#include "test_support.hpp"

using namespace tarnel;
using tarnel::test_support::assertion_text;

namespace {

// The standard normal density, which gives the numerators of the interval means below.
double pdf(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * M_PI); }

// The Lloyd-Max centroids of the intervals the thresholds cut.
std::vector<double> interval_centroids(const std::vector<double>& t) {
    // The infinite ends turn 3 thresholds into 5 bounds and so 4 intervals, one for each code.
    std::vector<double> b = {-INFINITY};
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(INFINITY);
    std::vector<double> y;
    for (std::size_t j = 0; j + 1 < b.size(); ++j) {
        // The density is 0 at an infinite bound, so an outer interval keeps just one of the two
        // terms.
        const double pa = std::isinf(b[j]) ? 0.0 : pdf(b[j]);
        const double pb = std::isinf(b[j + 1]) ? 0.0 : pdf(b[j + 1]);
        // The mean of a normal variable within an interval is the drop in density across it over
        // the probability inside it. From 0 to infinity that is 0.3989 / 0.5, about 0.798.
        y.push_back((pa - pb) / (normal_cdf(b[j + 1]) - normal_cdf(b[j])));
    }
    return y;
}

}  // namespace

// ---------------------------------------------------------------------------
// The normal distribution.

TEST(NormalCode, QuantileInvertsTheCdf) {
    EXPECT_EQ(normal_quantile(0.5), 0.0);
    // Negative zero compares equal to 0.0, so the line above cannot tell them apart and the sign
    // needs its own check.
    EXPECT_FALSE(std::signbit(normal_quantile(0.5)));
    EXPECT_NEAR(normal_quantile(0.975), 1.959963984540054, 1e-15);
    EXPECT_NEAR(normal_quantile(0.001), -3.090232306167813, 1e-14);
    EXPECT_EQ(normal_quantile(0.0), -INFINITY);
    EXPECT_EQ(normal_quantile(1.0), INFINITY);
    // Central region, both tail branches, and deep tails.
    for (double p : {1e-300, 1e-100, 1e-20, 1e-8, 1e-3, 0.02, 0.0749, 0.075, 0.2, 0.4999, 0.5001, 0.7, 0.925, 0.98,
                     0.999, 0.99999999}) {
        SCOPED_TRACE(p);
        const double x = normal_quantile(p);
        const double back = normal_cdf(x);
        // Relative to the smaller tail, where the cdf is accurate.
        const double tail = std::min(p, 1.0 - p);
        EXPECT_NEAR(back, p, 1e-13 * tail + 1e-16);
        // For smaller p the subtraction 1.0 - p loses the digits of p; at 1e-20 it rounds to
        // exactly 1, whose quantile is infinite, so antisymmetry can't be tested there.
        if (p >= 1e-8) {
            EXPECT_NEAR(normal_quantile(1.0 - p) + x, 0.0, 1e-9 * std::abs(x) + 1e-15) << "antisymmetry";
        }
    }
}

TEST(NormalCode, CdfKnownValues) {
    EXPECT_EQ(normal_cdf(0.0), 0.5);
    EXPECT_NEAR(normal_cdf(1.0), 0.8413447460685429, 4e-16);
    EXPECT_NEAR(normal_cdf(-3.0), 0.0013498980316300946, 4e-18);
}

// ---------------------------------------------------------------------------
// Thresholds.

TEST(NormalCode, ThresholdsAreSymmetricAndConverged) {
    for (unsigned bits = 2; bits <= 5; ++bits) {
        SCOPED_TRACE(bits);
        const std::vector<double>& t = lloyd_max_thresholds(bits);
        // 2^bits codes are separated by one threshold fewer, 3 for 2 bits. The count is odd, so
        // index n / 2 is the exact middle.
        const std::size_t n = (std::size_t{1} << bits) - 1;
        ASSERT_EQ(t.size(), n);
        EXPECT_EQ(t[n / 2], 0.0);
        // Compared for exact equality, not nearness: the bucket symmetry checked further down
        // relies on mirrored thresholds.
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(t[i], -t[n - 1 - i]) << i;
        for (std::size_t i = 1; i < n; ++i) EXPECT_LT(t[i - 1], t[i]);
        // A fixed point of the Lloyd-Max step: each threshold is the midpoint
        // of the centroids on either side.
        const std::vector<double> y = interval_centroids(t);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(t[i], 0.5 * (y[i] + y[i + 1]), 1e-12) << i;
        // Equal addresses show that a second call returns the same vector, not an equal copy.
        EXPECT_EQ(&t, &lloyd_max_thresholds(bits)) << "computed once";
    }
}

TEST(NormalCode, ThresholdsMatchTheKnownQuantisers) {
    const std::vector<double>& t2 = lloyd_max_thresholds(2);
    EXPECT_NEAR(t2[0], -0.9816, 1e-4);
    EXPECT_EQ(t2[1], 0.0);
    EXPECT_NEAR(t2[2], 0.9816, 1e-4);
    const std::vector<double> y = interval_centroids(t2);
    const double want_y[] = {-1.5104, -0.4528, 0.4528, 1.5104};
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(y[j], want_y[j], 1e-4) << j;
    // The 16-level quantiser's positive thresholds.
    const std::vector<double>& t4 = lloyd_max_thresholds(4);
    // Of the 15 thresholds for 4 bits, index 7 is the zero in the middle, so the positive ones
    // start at index 8.
    const double want4[] = {0.2582, 0.5224, 0.7996, 1.0993, 1.4371, 1.8435, 2.4008};
    for (std::size_t j = 0; j < 7; ++j) EXPECT_NEAR(t4[8 + j], want4[j], 1e-4) << j;
}

TEST(NormalCode, BadWidthsAreAssertions) {
    for (unsigned bits : {0u, 1u, 6u, 8u}) {
        EXPECT_EQ(assertion_text([&] { lloyd_max_thresholds(bits); }),
                  cat("normal code bits must be 2, 3, 4, or 5, got ", bits));
        // The book must refuse the width too, but here the wording of its message is left open.
        EXPECT_NE(assertion_text([&] { normal_code_book(64, bits); }), "<no assertion>");
    }
    EXPECT_EQ(assertion_text([] { normal_code_book(1, 4); }), "normal code dim must be in [2, 65535], got 1");
    EXPECT_EQ(assertion_text([] { normal_code_book(65536, 4); }), "normal code dim must be in [2, 65535], got 65536");
}

// ---------------------------------------------------------------------------
// Code books.

TEST(NormalCode, BucketSizesOf384By4) {
    const NormalCodeBook& book = normal_code_book(384, 4);
    // The sizes are a palindrome and each half adds up to 192, so all 384 ranks are covered.
    const std::vector<std::uint32_t> want = {3, 10, 16, 23, 29, 34, 38, 39, 39, 38, 34, 29, 23, 16, 10, 3};
    EXPECT_EQ(book.bucket_size, want);
    // Mirrored codes have opposite int8 values and equal sizes, so their contributions cancel
    // exactly.
    EXPECT_EQ(book.c8_sum, 0);
}

// The parameter is bits first, then dim, the order in which Combine lists them below.
class NormalBook : public ::testing::TestWithParam<std::tuple<unsigned, std::uint64_t>> {};

// Rebuilds the book from lloyd_max_thresholds and normal_quantile alone and compares each field
// with it, so the book's codes, sizes, centroids and int8 values must all follow from the same
// scores.
TEST_P(NormalBook, IsConsistent) {
    const auto [bits, dim] = GetParam();
    const NormalCodeBook& book = normal_code_book(dim, bits);
    const std::size_t levels = std::size_t{1} << bits;
    EXPECT_EQ(book.dim, dim);
    EXPECT_EQ(book.bits, bits);
    ASSERT_EQ(book.code_of_rank.size(), dim);
    ASSERT_EQ(book.bucket_size.size(), levels);
    ASSERT_EQ(book.centroid.size(), levels);
    ASSERT_EQ(book.c8.size(), levels);
    EXPECT_EQ(std::accumulate(book.bucket_size.begin(), book.bucket_size.end(), std::uint64_t{0}), dim);

    // Codes: #{thresholds below s(r)}, so non-decreasing in r, and the bucket
    // sizes count them.
    const std::vector<double>& t = lloyd_max_thresholds(bits);
    std::vector<std::uint32_t> count(levels, 0);
    std::vector<double> sum(levels, 0.0);
    for (std::uint64_t r = 0; r < dim; ++r) {
        // The half step keeps the argument strictly between 0 and 1, so no score is infinite. For
        // dim 2 the arguments are 0.25 and 0.75, with scores of about -0.674 and 0.674.
        const double s = normal_quantile((static_cast<double>(r) + 0.5) / static_cast<double>(dim));
        unsigned code = 0;
        // The comparison is strict, so a score equal to a threshold takes the lower code. That
        // decides the middle rank of an odd dim, whose score is 0 like the middle threshold.
        for (double x : t) code += x < s;
        ASSERT_EQ(book.code_of_rank[r], code) << "rank " << r;
        ++count[code];
        sum[code] += s;
    }
    EXPECT_EQ(count, book.bucket_size);

    // Mirror symmetry; an odd dim's middle rank (score 0) sits just below the middle.
    const std::size_t half = levels / 2;
    for (std::size_t j = 0; j < levels; ++j) {
        const std::uint32_t mirrored = book.bucket_size[levels - 1 - j];
        // For dim 3 and 2 bits the scores are about -0.967, 0 and 0.967 against thresholds of
        // -0.98, 0 and 0.98. The codes are 1, 1 and 2, the sizes 0, 2, 1, 0, and bucket 1 holds
        // one more than its mirror.
        if (dim % 2 == 1 && j == half - 1) {
            EXPECT_EQ(book.bucket_size[j], mirrored + 1);
        } else if (dim % 2 == 1 && j == half) {
            EXPECT_EQ(book.bucket_size[j] + 1, mirrored);
        } else {
            EXPECT_EQ(book.bucket_size[j], mirrored) << j;
        }
    }

    // Centroids are bucket means (0 for empty codes), quantised to int8 with the
    // largest at +-127.
    double max_abs = 0.0;
    for (std::size_t j = 0; j < levels; ++j) {
        // A dim below 2^bits leaves some codes without ranks; their mean is taken as 0 to avoid
        // dividing by zero.
        const double mean = count[j] ? sum[j] / count[j] : 0.0;
        EXPECT_NEAR(book.centroid[j], mean, 1e-12) << j;
        if (count[j] == 0) {
            EXPECT_EQ(book.centroid[j], 0.0);
        }
        max_abs = std::max(max_abs, std::abs(book.centroid[j]));
    }
    // With this step the largest centroid divides to 127, so the rounded values fit int8 and -128
    // is not used.
    EXPECT_DOUBLE_EQ(book.c_scale, max_abs / 127.0);
    std::int64_t sq = 0, total = 0;
    int c8_max = 0;
    for (std::size_t j = 0; j < levels; ++j) {
        EXPECT_EQ(book.c8[j], std::round(book.centroid[j] / book.c_scale)) << j;
        c8_max = std::max(c8_max, std::abs(int{book.c8[j]}));
        // Weighting by bucket size makes these the sums over a whole row, since each row uses
        // every code exactly bucket_size times.
        sq += std::int64_t{book.c8[j]} * book.c8[j] * book.bucket_size[j];
        total += std::int64_t{book.c8[j]} * book.bucket_size[j];
    }
    EXPECT_EQ(c8_max, 127);
    EXPECT_EQ(book.norm8_sq, sq);
    EXPECT_EQ(book.c8_sum, total);
    EXPECT_EQ(book.norm8, std::sqrt(static_cast<double>(sq)));
    // An odd dim has no such rule: its two middle buckets differ in size, so the halves need not
    // cancel.
    if (dim % 2 == 0) {
        EXPECT_EQ(book.c8_sum, 0);
    }
    EXPECT_EQ(&book, &normal_code_book(dim, bits)) << "cached";
}

// Dims divisible by 2^bits and not, odd, and below 2^bits (empty codes).
INSTANTIATE_TEST_SUITE_P(Shapes, NormalBook,
                         ::testing::Combine(::testing::Values(2u, 3u, 4u, 5u),
                                            ::testing::Values(2u, 3u, 7u, 16u, 100u, 384u, 385u, 768u, 1000u)),
                         [](const auto& info) {
                             // Gives names such as b4_d384, made only of characters GoogleTest
                             // accepts in a parameter name.
                             return cat("b", std::get<0>(info.param), "_d", std::get<1>(info.param));
                         });

TEST(NormalCode, BooksAreBuiltOnceAcrossThreads) {
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<const NormalCodeBook*> seen(8);
    std::vector<std::thread> threads;
    // Even and odd indexes ask for different widths, so four threads compete for each of two
    // books.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &normal_code_book(777, i % 2 ? 5u : 3u); });
    for (auto& th : threads) th.join();
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], &normal_code_book(777, i % 2 ? 5 : 3));
}

// A child forked while another thread builds code books can build its own:
// the cache's lock is not left taken by a thread the child does not have.
TEST(NormalCodeBook, ForkWhileAnotherThreadBuildsBooks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes are not fork-safe";
#endif
    std::atomic<bool> stop{false};
    std::thread builder([&] {
        // Each step asks for a new dim, so the loop keeps building books instead of finding them
        // in the cache, and a fork is likely to land during a build.
        for (std::uint64_t dim = 20000; !stop.load() && dim < 40000; dim += 7) (void)normal_code_book(dim, 3);
    });
    for (int k = 0; k < 20; ++k) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The default action of SIGALRM kills the process, so a child stuck on a lock fails
            // WIFEXITED below instead of blocking waitpid forever.
            alarm(30);  // a hung child dies and fails the test
            // _exit skips the exit handlers and stdio buffers copied from the parent, which would
            // otherwise run or be flushed twice. The widths cycle through 2 to 5.
            _exit(normal_code_book(777, 2 + k % 4).dim == 777 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << k << " status " << status;
        // The pause lets the builder move on, so that the 20 forks fall at different points of its
        // work.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The flag ends the loop after the book in progress, and the join has to come before stop goes
    // out of scope because the thread reads it by reference.
    stop.store(true);
    builder.join();
}
