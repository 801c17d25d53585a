// The module functions: thin wrappers that check their arguments with the
// module's own bit ranges and call the core (the building blocks, then the
// evaluation search). Each docstring sits right above its function; the
// method table and the registration function the module's registry calls
// close the file.
#include "convert.hpp"
#include "index_class.hpp"
#include "base/checks.hpp"
#include "quant_eval.hpp"
#include "transform.hpp"

namespace tarnel::py {

namespace {

constexpr const char* kBits124 = "bits must be 1, 2, or 4";

// Zero passes: it means 1 << 0 = 1 bucket, so bucket_centre then accepts bucket 0 alone. The
// evaluation search, which needs at least one bit, makes its own check instead.
void check_bits_le7(std::uint8_t bits) {
    if (bits > 7) raise(PyExc_ValueError, "bits must be <= 7");
}
// The widths that fill a byte with 8, 4 or 2 whole codes. Callers that compute 8 / bits must run
// this first, since it also refuses the zero that would divide by zero.
void check_bits_124(std::uint8_t bits) {
    if (bits != 1 && bits != 2 && bits != 4) raise(PyExc_ValueError, kBits124);
}

constexpr char kRankTransformDoc[] =
    "rank_transform(v)\n--\n\n"
    "Dimension-wise rank transform: `out[k]` = rank of `v[k]` among `v` (ties\n"
    "broken by index), equivalent to numpy `argsort(argsort(v))`. Returns a 1-D\n"
    "`uint16` array; `len(v)` must be <= 65535 (the u16 rank invariant).";

// Example: for v = [0.3, 0.1, 0.2], argsort gives [1, 2, 0] and the argsort of that gives [2, 0,
// 1], so 0.3 has the highest rank, 2. The length is read from `cols`, as the vector arrives as a
// FloatArray.
PyObject* fn_rank_transform(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("rank_transform", args, kw, {"v"}, a);
        FloatArray v = float_vector_arg(a[0]);
        const std::size_t n = v.cols;
        // Ranks run from 0 to n - 1, so the longest vector allowed has 65534 as its highest rank,
        // which still fits the uint16 output.
        if (n > MAX_DIM) raise(PyExc_ValueError, cat("length ", n, " exceeds u16::MAX (", MAX_DIM, ")"));
        // The transform reads its input several times: it works on a private
        // copy, so values another thread changes meanwhile cannot reach it.
        const BigBuffer<float> own = v.copy();
        return to_numpy(rank_transform(own.data(), n), {static_cast<npy_intp>(n)}).release();
    });
}

constexpr char kRankToBucketDoc[] =
    "rank_to_bucket(rank, d, bits)\n--\n\n"
    "Bucket a single rank into one of `1 << bits` equal-width bins on `[0, d)`.";

// With d = 8 and bits = 2 there are four bins of two ranks each, so rank 5 falls in bucket 2. Here
// d comes from the caller, where bucket_ranks takes it from the length of its vector.
PyObject* fn_rank_to_bucket(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[3];
        parse_args("rank_to_bucket", args, kw, {"rank", "d", "bits"}, a);
        const std::uint16_t rank = arg_u16(a[0], "rank");
        const std::uint64_t d = arg_u64(a[1], "d");
        const std::uint8_t bits = arg_u8(a[2], "bits");
        check_bits_le7(bits);
        // The next check would refuse d = 0 too, as no rank is below 0, but its message would
        // blame the rank.
        if (d == 0) raise(PyExc_ValueError, "d must be > 0");
        if (rank >= d) raise(PyExc_ValueError, cat("rank (", rank, ") must be < d (", d, ")"));
        return py_u64(rank_to_bucket(rank, d, bits)).release();
    });
}

constexpr char kBucketRanksDoc[] =
    "bucket_ranks(ranks, bits)\n--\n\n"
    "Bucket every entry of a rank vector. Returns a 1-D `uint8` array.";

// Only the range of the ranks is checked, not that they form a permutation: [0, 0, 1] is accepted
// although 0 appears twice.
PyObject* fn_bucket_ranks(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("bucket_ranks", args, kw, {"ranks", "bits"}, a);
        TypedArray ranks_arr = typed_array_arg(a[0], "ranks", NPY_UINT16, 1);
        const std::uint8_t bits = arg_u8(a[1], "bits");
        check_bits_le7(bits);
        const auto view = contiguous_view<std::uint16_t>(ranks_arr);
        const std::vector<std::uint16_t> ranks(view.begin(), view.end());  // checked and used: one read
        // The vector's own length serves as d, so a slice of a longer rank vector is refused as
        // soon as it holds a rank not below the slice's length: [5, 0, 1] fails because 5 >= 3.
        const std::size_t d = ranks.size();
        for (std::uint16_t r : ranks)
            if (r >= d) raise(PyExc_ValueError, cat("rank (", r, ") must be < d (", d, ")"));
        return to_numpy(bucket_ranks(ranks.data(), d, bits), {static_cast<npy_intp>(d)}).release();
    });
}

constexpr char kPackBucketsDoc[] =
    "pack_buckets(buckets, bits)\n--\n\n"
    "Pack bucket indices (each in `[0, 1 << bits)`) into a dense byte stream.\n"
    "`bits` \xE2\x88\x88 {1, 2, 4}; `len(buckets)` must be a multiple of `8 / bits`.";

// The length and every value are checked on the private copy before packing, so pack_buckets gets
// whole bytes of codes that each fit in `bits` bits.
PyObject* fn_pack_buckets(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("pack_buckets", args, kw, {"buckets", "bits"}, a);
        TypedArray buckets_arr = typed_array_arg(a[0], "buckets", NPY_UINT8, 1);
        const std::uint8_t bits = arg_u8(a[1], "bits");
        check_bits_124(bits);
        const auto view = contiguous_view<std::uint8_t>(buckets_arr);
        const std::vector<std::uint8_t> buckets(view.begin(), view.end());  // checked and used: one read
        // c is the number of codes in a byte and levels the number of buckets: bits = 2 gives 4
        // and 4, bits = 4 gives 2 and 16.
        const unsigned c = 8 / bits, levels = 1u << bits;
        // A partly filled last byte is refused, not padded: six buckets at bits = 2 raise, eight
        // pack into two bytes. An empty vector passes, since 0 is a multiple of c.
        if (buckets.size() % c != 0)
            raise(PyExc_ValueError,
                  cat("len ", buckets.size(), " must be a multiple of ", c, " for bits = ", unsigned{bits}));
        // A value of `levels` or more does not fit in `bits` bits. The unsigned{} conversions are
        // there because uint8_t is a character type in C++, while the message needs numbers.
        for (std::uint8_t v : buckets)
            if (v >= levels)
                raise(PyExc_ValueError, cat("bucket value ", unsigned{v}, " out of range [0, ", levels,
                                            ") for bits = ", unsigned{bits}));
        auto packed = pack_buckets(buckets.data(), buckets.size(), bits);
        // The length is taken in a statement of its own because the next one moves `packed` away,
        // and the order in which a call's arguments are evaluated is not fixed.
        const auto len = static_cast<npy_intp>(packed.size());
        return to_numpy(std::move(packed), {len}).release();
    });
}

constexpr char kUnpackBucketsDoc[] =
    "unpack_buckets(packed, d, bits)\n--\n\n"
    "Unpack a `bits`-bit packed byte stream into `d` bucket indices (inverse of\n"
    "`pack_buckets`). Returns a 1-D `uint8` array.";

// d has to match the packed length exactly and cannot be used to cut off trailing codes: three
// bytes at bits = 2 hold 12 codes, so only d = 12 is accepted.
PyObject* fn_unpack_buckets(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[3];
        parse_args("unpack_buckets", args, kw, {"packed", "d", "bits"}, a);
        TypedArray packed_arr = typed_array_arg(a[0], "packed", NPY_UINT8, 1);
        const std::uint64_t d = arg_u64(a[1], "d");
        const std::uint8_t bits = arg_u8(a[2], "bits");
        check_bits_124(bits);
        const auto view = contiguous_view<std::uint8_t>(packed_arr);
        const std::vector<std::uint8_t> packed(view.begin(), view.end());
        const unsigned c = 8 / bits;
        // The packed length is bounded by memory, so the product cannot overflow.
        if (static_cast<std::uint64_t>(packed.size()) * c != d)
            raise(PyExc_ValueError, cat("packed length ", packed.size(), " * ", c, " codes/byte != d = ", d));
        // By now d equals packed.size() * c, so the output has at most eight entries per input
        // byte, and a huge d from the caller never reaches the cast to npy_intp.
        return to_numpy(unpack_buckets(packed.data(), packed.size(), d, bits), {static_cast<npy_intp>(d)})
            .release();
    });
}

constexpr char kRankquantBytesPerVecDoc[] =
    "rankquant_bytes_per_vec(d, bits)\n--\n\n"
    "Bytes per packed RankQuant document at dimension `d` and bit width `bits`.";

// At bits = 2 a byte holds four codes, so d = 1024 takes 256 bytes. A d that would leave a byte
// partly filled is refused, the same rule pack_buckets applies to its length.
PyObject* fn_rankquant_bytes_per_vec(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("rankquant_bytes_per_vec", args, kw, {"d", "bits"}, a);
        const std::uint64_t d = arg_u64(a[0], "d");
        const std::uint8_t bits = arg_u8(a[1], "bits");
        check_bits_124(bits);
        const unsigned c = 8 / bits;
        if (d % c != 0)
            raise(PyExc_ValueError, cat("d ", d, " must be a multiple of ", c, " for bits = ", unsigned{bits}));
        return py_u64(rankquant_bytes_per_vec(d, bits)).release();
    });
}

constexpr char kBucketCentreDoc[] =
    "bucket_centre(bucket, bits)\n--\n\n"
    "Mean-centred value of a bucket index for a `bits`-bit RankQuant scheme.";

PyObject* fn_bucket_centre(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("bucket_centre", args, kw, {"bucket", "bits"}, a);
        const std::uint8_t bucket = arg_u8(a[0], "bucket");
        const std::uint8_t bits = arg_u8(a[1], "bits");
        check_bits_le7(bits);
        const unsigned levels = 1u << bits;
        // The number of valid buckets depends on `bits`, so the width is checked first: at bits =
        // 3 the highest bucket is 7.
        if (bucket >= levels)
            raise(PyExc_ValueError, cat("bucket ", unsigned{bucket}, " out of range [0, ", levels, ") for bits = ",
                                        unsigned{bits}));
        return py_float(bucket_centre(bucket, bits)).release();
    });
}

constexpr char kRankNormDoc[] =
    "rank_norm(d)\n--\n\n"
    "Analytical L2 norm of a mean-centred rank vector of length `d`:\n"
    "`sqrt(d * (d^2 - 1) / 12)`.";

// For d = 4 the centred ranks are -1.5, -0.5, 0.5 and 1.5; their squares add up to 5, and the
// formula agrees: sqrt(4 * 15 / 12) = sqrt(5).
PyObject* fn_rank_norm(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[1];
        parse_args("rank_norm", args, kw, {"d"}, a);
        return py_float(rank_norm(arg_u64(a[0], "d"))).release();
    });
}

constexpr char kRankquantNormDoc[] =
    "rankquant_norm(d, bits)\n--\n\n"
    "Analytical L2 norm of a mean-centred `bits`-bit RankQuant vector of length\n"
    "`d` (assumes uniform bucket composition, exact for permutation ranks).";

// For d = 8 and bits = 2 each of the four buckets occurs twice, so the squares add up to 2 * 5 =
// 10 and the norm is sqrt(10). Unlike rankquant_bytes_per_vec, this does not require d to be a
// multiple of 8 / bits.
PyObject* fn_rankquant_norm(PyObject*, PyObject* args, PyObject* kw) {
    return guarded([&] {
        PyObject* a[2];
        parse_args("rankquant_norm", args, kw, {"d", "bits"}, a);
        const std::uint64_t d = arg_u64(a[0], "d");
        const std::uint8_t bits = arg_u8(a[1], "bits");
        check_bits_124(bits);
        return py_float(rankquant_norm(d, bits)).release();
    });
}

constexpr char kRankquantEvalSearchDoc[] =
    "rankquant_eval_search(corpus, queries, bits, k)\n--\n\n"
    "Eval-only symmetric RankQuant-style search for arbitrary `bits` in `1..=7`.\n\n"
    "This rank-transforms and buckets the raw `corpus`/`queries` matrices on the\n"
    "fly, so it supports non-byte-aligned widths such as `bits=3` without changing\n"
    "`RankQuant` storage or `.tnrq` persistence. Returns `(scores, indices)` with\n"
    "the same shape contract as `RankQuant.search`.";

// The one module function that releases the interpreter lock: both matrices
// are copied into the call's own buffers first.
PyObject* fn_rankquant_eval_search(PyObject*, PyObject* args, PyObject* kw) {
    // The scalars are converted and checked before either matrix is looked at, so a bad `bits`
    // costs no copy. The corpus then fixes the width that the queries are read with. k goes to the
    // core without a range check here.
    return guarded([&] {
        PyObject* a[4];
        parse_args("rankquant_eval_search", args, kw, {"corpus", "queries", "bits", "k"}, a);
        const std::uint8_t bits = arg_u8(a[2], "bits");
        const std::uint64_t k = arg_u64(a[3], "k");
        // Zero is refused here, unlike in check_bits_le7: with a single bucket all vectors would
        // look the same and the search could not rank them.
        if (bits < 1 || bits > 7) raise(PyExc_ValueError, "bits must be in 1..=7");
        std::uint64_t width = 0;
        // The callback checks the corpus width and stores it in `width`, which the queries'
        // conversion and the search both use, so the corpus must be converted first.
        FloatArray corpus = float_matrix_arg(a[0], [&](std::int64_t cols) {
            // The signed comparison comes first, so the cast to unsigned only sees values of 2 or
            // more. A single column has nothing to rank: its centred rank vector has norm 0.
            if (cols < 2 || static_cast<std::uint64_t>(cols) > MAX_DIM)
                raise(PyExc_ValueError, cat("corpus width must be in [2, ", MAX_DIM, "]"));
            width = static_cast<std::uint64_t>(cols);
        });
        FloatArray queries = float_matrix_arg(a[1], width);
        BigBuffer<float> c = corpus.copy();
        BigBuffer<float> q = queries.copy();
        // The lambda touches only the two copies and plain numbers, no Python object, as it runs
        // without the interpreter lock. The second argument grows with the corpus size times the
        // number of queries, and the added 16 keeps it above zero when there are no queries: a
        // 1000 x 64 corpus with 10 queries gives 64000 * 26 = 1664000.
        SearchResult r = without_gil(
            [&] { return rankquant_eval_search(c.data(), c.size(), q.data(), q.size(), width, bits, k); },
            c.size() * (queries.rows + 16));
        // Building the Python result needs the interpreter lock, so it happens after without_gil
        // has returned.
        return ranked_result(std::move(r)).release();
    });
}

// Shared by all rows of the table below, as each function here takes its arguments by position or
// by name.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// In registration order.
PyMethodDef kBuildingBlocks[] = {
    {"rank_transform", TARNEL_METH(fn_rank_transform), kArgs, kRankTransformDoc},
    {"rank_to_bucket", TARNEL_METH(fn_rank_to_bucket), kArgs, kRankToBucketDoc},
    {"bucket_ranks", TARNEL_METH(fn_bucket_ranks), kArgs, kBucketRanksDoc},
    {"pack_buckets", TARNEL_METH(fn_pack_buckets), kArgs, kPackBucketsDoc},
    {"unpack_buckets", TARNEL_METH(fn_unpack_buckets), kArgs, kUnpackBucketsDoc},
    {"rankquant_bytes_per_vec", TARNEL_METH(fn_rankquant_bytes_per_vec), kArgs, kRankquantBytesPerVecDoc},
    {"bucket_centre", TARNEL_METH(fn_bucket_centre), kArgs, kBucketCentreDoc},
    {"rank_norm", TARNEL_METH(fn_rank_norm), kArgs, kRankNormDoc},
    {"rankquant_norm", TARNEL_METH(fn_rankquant_norm), kArgs, kRankquantNormDoc},
    {"rankquant_eval_search", TARNEL_METH(fn_rankquant_eval_search), kArgs, kRankquantEvalSearchDoc},
};

}  // namespace

// The table has no null sentinel row, so it is passed whole and its length comes from the array
// type: a new row is registered without a count to update.
void add_building_block_functions(PyObject* module) { add_functions(module, kBuildingBlocks); }

}  // namespace tarnel::py
