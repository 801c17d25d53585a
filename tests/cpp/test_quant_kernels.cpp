// RankQuant scan kernels: kernel choice, every asymmetric path against an
// independent scalar emulation of its lane and reduction order (bit for bit)
// and against a double-precision cosine (up to rounding), scores that do not
// depend on how many queries share a call, and the symmetric integer kernels
// against the coordinate-order LUT sum (bit for bit) on every tier.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/cpu.hpp"
#include "quant_kernels.hpp"
#include "rank.hpp"
#include "base/buffer.hpp"
#include "base/checks.hpp"
#include "base/scan.hpp"

using namespace tarnel;
using tarnel::test_support::assertion_text;
using tarnel::test_support::PoolThreads;

namespace {

struct FeatureTier {
    const char* name;
    FeatureSet features;
};

// Feature sets that force each kernel tier, limited to what this CPU runs.
std::vector<FeatureTier> cpu_tiers() {
    const FeatureTier all[] = {
        {"none", 0},
        {"avx2", kAvx2 | kFma},
        {"avx512", kAvx2 | kFma | kAvx512Core},
        {"avx512+vnni+vpopcntdq", kAvx2 | kFma | kAvx512All},
    };
    std::vector<FeatureTier> out;
    for (const FeatureTier& t : all)
        if (has_all(cpu_features(), t.features)) out.push_back(t);
    return out;
}

bool bits_equal(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A bucketed rank permutation of `dim` random floats, packed.
std::vector<std::uint8_t> permutation_row(std::size_t dim, unsigned bits, std::mt19937& gen,
                                          std::vector<std::uint8_t>* codes_out = nullptr) {
    std::normal_distribution<float> normal;
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(gen);
    const auto ranks = rank_transform(v.data(), dim);
    auto codes = bucket_ranks(ranks.data(), dim, static_cast<std::uint8_t>(bits));
    if (codes_out) *codes_out = codes;
    return pack_buckets(codes.data(), dim, static_cast<std::uint8_t>(bits));
}

// Codes with no constant composition at all.
std::vector<std::uint8_t> arbitrary_codes(std::size_t dim, unsigned bits, std::mt19937& gen) {
    std::vector<std::uint8_t> c(dim);
    for (auto& x : c) x = static_cast<std::uint8_t>(gen() % (1u << bits));
    return c;
}

// `count` packed rows: permutations, a few arbitrary rows, repeats.
std::vector<std::uint8_t> make_rows(std::size_t dim, unsigned bits, std::size_t count, std::mt19937& gen) {
    const std::size_t bpv = dim * bits / 8;
    std::vector<std::uint8_t> rows;
    for (std::size_t j = 0; j < count; ++j) {
        std::vector<std::uint8_t> row;
        if (j >= 4 && j % 7 == 3) {
            row.assign(rows.begin() + (j / 2) * bpv, rows.begin() + (j / 2 + 1) * bpv);
        } else if (j % 5 == 4) {
            const auto c = arbitrary_codes(dim, bits, gen);
            row = pack_buckets(c.data(), dim, static_cast<std::uint8_t>(bits));
        } else {
            row = permutation_row(dim, bits, gen);
        }
        rows.insert(rows.end(), row.begin(), row.end());
    }
    return rows;
}

// Unit queries; every fourth has exact zeros and repeated values.
std::vector<float> make_unit_queries(std::size_t dim, std::size_t nq, std::mt19937& gen) {
    std::normal_distribution<float> normal;
    std::vector<float> q(dim * nq);
    for (std::size_t k = 0; k < nq; ++k) {
        float* v = q.data() + k * dim;
        double sq = 0.0;
        for (std::size_t i = 0; i < dim; ++i) {
            v[i] = k % 4 == 3 ? std::round(normal(gen) * 2.0f) / 2.0f : normal(gen);
            sq += static_cast<double>(v[i]) * v[i];
        }
        const auto r = static_cast<float>(1.0 / std::sqrt(std::max(sq, 1e-30)));
        for (std::size_t i = 0; i < dim; ++i) v[i] *= r;
    }
    return q;
}

float inv_doc_norm(std::size_t dim, unsigned bits) {
    return 1.0f / rankquant_norm(dim, static_cast<std::uint8_t>(bits));
}

// ---------------------------------------------------------------------------
// Emulations of each asymmetric path, written from the kernels' contract:
// big-endian 32-bit words, code t of a word at bit 32 - bits * (t + 1).

std::uint32_t be_word(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

float word_code(std::uint32_t w, unsigned bits, unsigned t) {
    return static_cast<float>((w >> (32 - bits * (t + 1))) & ((1u << bits) - 1));
}

// z = (A3 + A2) + (A1 + A0); y[l] = z[l] + z[l+8]; x[l] = y[l] + y[l+4];
// D = (x0 + x2) + (x1 + x3).
float reduce_avx512_order(const float a[4][16]) {
    float z[16], y[8], x[4];
    for (int l = 0; l < 16; ++l) z[l] = (a[3][l] + a[2][l]) + (a[1][l] + a[0][l]);
    for (int l = 0; l < 8; ++l) y[l] = z[l] + z[l + 8];
    for (int l = 0; l < 4; ++l) x[l] = y[l] + y[l + 4];
    return (x[0] + x[2]) + (x[1] + x[3]);
}

float emulate_fma_kernel(AsymKernel kernel, unsigned bits, const std::uint8_t* row, const float* qn, std::size_t dim) {
    if (kernel == AsymKernel::Avx2) {
        float a[2][8] = {};
        if (bits == 2) {
            for (std::size_t s = 0; s < dim / 16; ++s) {
                const std::uint32_t w = be_word(row + 4 * s);
                for (unsigned t = 0; t < 16; ++t) a[t / 8][t % 8] = std::fma(word_code(w, 2, t), qn[16 * s + t], a[t / 8][t % 8]);
            }
        } else {
            for (std::size_t s = 0; s < dim / 8; ++s) {
                const std::uint32_t w = be_word(row + 4 * s);
                for (unsigned t = 0; t < 8; ++t) a[0][t] = std::fma(word_code(w, 4, t), qn[8 * s + t], a[0][t]);
            }
        }
        float y[8], x[4];
        for (int l = 0; l < 8; ++l) y[l] = bits == 2 ? a[1][l] + a[0][l] : a[0][l];
        for (int l = 0; l < 4; ++l) x[l] = y[l] + y[l + 4];
        return (x[0] + x[1]) + (x[2] + x[3]);
    }
    float a[4][16] = {};
    for (std::size_t s = 0; s < dim / 64; ++s) {
        for (unsigned acc = 0; acc < 4; ++acc) {
            const std::size_t first = 64 * s + 16 * acc;  // coordinates of accumulator `acc` in step s
            for (unsigned l = 0; l < 16; ++l) {
                float code;
                if (bits == 2) {
                    code = word_code(be_word(row + first / 4), 2, l);  // word `acc` of the step
                } else {
                    code = word_code(be_word(row + first / 2 + 4 * (l / 8)), 4, l % 8);  // words 2acc, 2acc + 1
                }
                a[acc][l] = std::fma(code, qn[first + l], a[acc][l]);
            }
        }
    }
    return reduce_avx512_order(a);
}

float emulate_gather(const std::uint8_t* row, std::size_t dim, const std::vector<float>& lut) {
    const std::size_t nb = dim / 16;
    float a[4][16] = {};
    auto add_block = [&](std::size_t b, int acc) {
        for (std::size_t l = 0; l < 16; ++l) a[acc][l] += lut[(16 * b + l) * 256 + row[16 * b + l]];
    };
    for (std::size_t g = 0; g < nb / 4; ++g)
        for (int s = 0; s < 4; ++s) add_block(4 * g + s, s);
    for (std::size_t b = nb / 4 * 4; b < nb; ++b) add_block(b, 0);
    return reduce_avx512_order(a);
}

std::vector<float> build_lut(const float* qn, std::size_t dim, unsigned bits) {
    const std::size_t levels = std::size_t{1} << bits;
    const float c = (static_cast<float>(levels) - 1.0f) * 0.5f;
    std::vector<float> lut(dim * levels);
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t m = 0; m < levels; ++m) lut[i * levels + m] = (static_cast<float>(m) - c) * qn[i];
    return lut;
}

float emulate_lut(const std::vector<std::uint8_t>& codes, const std::vector<float>& lut, unsigned bits) {
    float s = 0.0f;
    for (std::size_t i = 0; i < codes.size(); ++i) s += lut[(i << bits) + codes[i]];
    return s;
}

// What `plan`'s path pushes for one row (before the collector's offset).
float emulate_path(const AsymPlan& plan, const std::uint8_t* row, const float* qn) {
    const std::size_t dim = plan.dim;
    const auto lut = build_lut(qn, dim, plan.bits);
    if (plan.bits == 8 && plan.gather8) return emulate_gather(row, dim, lut) * plan.inv_doc_norm;
    if ((plan.bits == 2 || plan.bits == 4) && plan.kernel != AsymKernel::Scalar)
        return emulate_fma_kernel(plan.kernel, plan.bits, row, qn, dim) * plan.inv_doc_norm;
    const auto codes = unpack_buckets(row, dim * plan.bits / 8, dim, static_cast<std::uint8_t>(plan.bits));
    return emulate_lut(codes, lut, plan.bits) * plan.inv_doc_norm;
}

// The cosine in double and how far a float evaluation may stray from it:
// a few roundings per term of a dim-long sum of magnitudes.
std::pair<double, double> cosine_reference(const std::uint8_t* row, const float* qn, std::size_t dim, unsigned bits,
                                           float inv) {
    const auto codes = unpack_buckets(row, dim * bits / 8, dim, static_cast<std::uint8_t>(bits));
    const double c = ((1 << bits) - 1) / 2.0;
    double dot = 0.0, mag = 0.0;
    for (std::size_t i = 0; i < dim; ++i) {
        dot += qn[i] * (codes[i] - c);
        mag += std::abs(qn[i]) * (codes[i] + c);
    }
    return {dot * inv, 2.0 * (static_cast<double>(dim) + 8.0) * std::ldexp(1.0, -24) * (mag * inv + 1.0)};
}

std::vector<AsymQuery> prepare_all(const AsymPlan& plan, const std::vector<float>& qn, std::size_t nq) {
    std::vector<AsymQuery> qs(nq);
    for (std::size_t k = 0; k < nq; ++k) prepare_asym_query(plan, qn.data() + k * plan.dim, qs[k]);
    return qs;
}

}  // namespace

// ---------------------------------------------------------------------------
// Kernel choice.

TEST(QuantKernelDispatch, AsymKernelTable) {
    const FeatureSet full = kAvx2 | kFma | kAvx512All;
    const struct {
        std::uint64_t dim;
        std::uint8_t bits;
        FeatureSet features;
        AsymKernel want;
    } cases[] = {
        {128, 2, kAvx512F | kAvx512DQ, AsymKernel::Avx512},
        {128, 2, kAvx2 | kFma, AsymKernel::Avx2},
        {128, 2, 0, AsymKernel::Scalar},
        {128, 2, kAvx512F | kAvx2 | kFma, AsymKernel::Avx2},  // AVX512F without DQ
        {128, 2, kAvx2, AsymKernel::Scalar},                   // AVX2 without FMA
        {48, 2, full, AsymKernel::Avx2},
        {48, 2, kAvx512F | kAvx512DQ, AsymKernel::Scalar},
        {40, 2, full, AsymKernel::Scalar},
        {40, 2, kAvx2 | kFma, AsymKernel::Scalar},
        {16, 4, full, AsymKernel::Avx2},
        {8, 4, kAvx2 | kFma, AsymKernel::Avx2},
        {12, 4, full, AsymKernel::Scalar},
        {64, 4, full, AsymKernel::Avx512},
        {128, 1, full, AsymKernel::Scalar},
        {256, 8, full, AsymKernel::Scalar},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(select_asym_kernel(c.dim, c.bits, c.features), c.want)
            << "dim " << c.dim << " bits " << unsigned{c.bits} << " features " << feature_names(c.features);
    }
    EXPECT_STREQ(asym_kernel_name(AsymKernel::Scalar), "scalar");
    EXPECT_STREQ(asym_kernel_name(AsymKernel::Avx2), "avx2");
    EXPECT_STREQ(asym_kernel_name(AsymKernel::Avx512), "avx512");
}

TEST(QuantKernelDispatch, Width8GatherRuleAndPlan) {
    EXPECT_TRUE(select_width8_gather(256, kAvx512F | kAvx512BW));
    EXPECT_TRUE(select_width8_gather(48, kAvx512F | kAvx512BW));
    EXPECT_FALSE(select_width8_gather(40, kAvx512F | kAvx512BW));
    EXPECT_FALSE(select_width8_gather(256, kAvx512F | kAvx512DQ));
    EXPECT_FALSE(select_width8_gather(256, kAvx512BW | kAvx2 | kFma));

    const AsymPlan p8 = make_asym_plan(48, 8, 0.5f, kAvx512F | kAvx512BW);
    EXPECT_TRUE(p8.gather8);
    EXPECT_EQ(p8.kernel, AsymKernel::Scalar);
    EXPECT_FALSE(make_asym_plan(300, 8, 0.5f, kAvx512F | kAvx512BW).gather8);
    EXPECT_FALSE(make_asym_plan(64, 4, 0.5f, kAvx512F | kAvx512BW | kAvx512DQ).gather8);
    const AsymPlan p4 = make_asym_plan(64, 4, 0.25f, kAvx512F | kAvx512DQ);
    EXPECT_EQ(p4.kernel, AsymKernel::Avx512);
    EXPECT_EQ(p4.dim, 64u);
    EXPECT_EQ(p4.bits, 4u);
    EXPECT_EQ(p4.inv_doc_norm, 0.25f);

    EXPECT_EQ(code_centre(1), 0.5f);
    EXPECT_EQ(code_centre(2), 1.5f);
    EXPECT_EQ(code_centre(4), 7.5f);
    EXPECT_EQ(code_centre(8), 127.5f);
}

// The internal preconditions of each path, reached with hand-made plans the
// selection never produces; each fires before any vector instruction runs.
TEST(QuantKernelDispatch, PathPreconditionMessages) {
    Scratch scratch;
    struct Case {
        std::size_t dim;
        unsigned bits;
        AsymKernel kernel;
        bool gather8;
        std::size_t lut_entries;
        const char* want;
    };
    const Case cases[] = {
        {48, 2, AsymKernel::Avx512, false, 0, "b=2 AVX-512 path needs dim % 64 == 0 for 4-way unroll"},
        {48, 4, AsymKernel::Avx512, false, 0, "b=4 AVX-512 path needs dim % 64 == 0 for 4-way unroll"},
        {40, 2, AsymKernel::Avx2, false, 0, "b=2 AVX2 path needs dim % 16 == 0"},
        {12, 4, AsymKernel::Avx2, false, 0, "b=4 AVX2 path needs dim % 8 == 0"},
        {40, 8, AsymKernel::Scalar, true, 40 * 256, "b=8 AVX-512 gather path needs dim % 16 == 0"},
        {16, 8, AsymKernel::Scalar, true, 16 * 16, "b=8 LUT must be dim * 256 entries"},
        {16, 8, AsymKernel::Scalar, false, 16 * 255, "b=8 LUT must be dim * 256 entries"},
        {16, 3, AsymKernel::Scalar, false, 16 * 8,
         "internal error: entered unreachable code: bits validated in new()"},
    };
    const std::vector<std::uint8_t> rows(64, 0);
    const std::vector<float> qn(64, 0.0f);
    for (const Case& c : cases) {
        AsymPlan plan;
        plan.dim = c.dim;
        plan.bits = c.bits;
        plan.kernel = c.kernel;
        plan.gather8 = c.gather8;
        AsymQuery q;
        q.qn = qn.data();
        q.lut.assign(c.lut_entries, 0.0f);
        float out[1];
        EXPECT_EQ(assertion_text([&] { asym_scores(plan, rows.data(), 1, &q, 1, out, 1, scratch); }), c.want)
            << "dim " << c.dim << " bits " << c.bits;
    }
    // The scalar path checks the table length against the dimension.
    AsymPlan plan = make_asym_plan(16, 2, 1.0f, 0);
    AsymQuery q;
    prepare_asym_query(plan, qn.data(), q);
    q.lut.pop_back();
    float out[1];
    EXPECT_NE(assertion_text([&] { asym_scores(plan, rows.data(), 1, &q, 1, out, 1, scratch); }).find("left == right"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Asymmetric paths, per (bits, dim) on every tier this CPU runs.

class QuantAsymPaths : public ::testing::TestWithParam<std::tuple<unsigned, std::size_t>> {};

TEST_P(QuantAsymPaths, MatchEmulationAndCosine) {
    Scratch scratch;
    const auto [bits, dim] = GetParam();
    std::mt19937 gen(static_cast<unsigned>(dim * 10 + bits));
    const std::size_t count = 70, nq = 5;
    const auto rows = make_rows(dim, bits, count, gen);
    const auto qn = make_unit_queries(dim, nq, gen);
    const std::size_t bpv = dim * bits / 8;
    const float inv = inv_doc_norm(dim, bits);
    const float c = code_centre(bits);

    const AsymPlan ref_plan = make_asym_plan(dim, bits, inv, 0);
    const auto ref_queries = prepare_all(ref_plan, qn, nq);
    std::vector<float> ref(nq * count);
    asym_scores(ref_plan, rows.data(), count, ref_queries.data(), nq, ref.data(), count, scratch);

    for (const FeatureTier& tier : cpu_tiers()) {
        SCOPED_TRACE(tier.name);
        const AsymPlan plan = make_asym_plan(dim, bits, inv, tier.features);
        const auto queries = prepare_all(plan, qn, nq);
        const std::size_t stride = count + 3;
        std::vector<float> out(nq * stride, -7.0f);
        asym_scores(plan, rows.data(), count, queries.data(), nq, out.data(), stride, scratch);
        for (std::size_t k = 0; k < nq; ++k) {
            const float* q = qn.data() + k * dim;
            float offset = 0.0f;
            if ((bits == 2 || bits == 4) && plan.kernel != AsymKernel::Scalar) {
                float f = -0.0f;
                for (std::size_t i = 0; i < dim; ++i) f += q[i];
                offset = (f * -c) * inv;
                EXPECT_TRUE(queries[k].lut.empty());
            } else {
                EXPECT_EQ(queries[k].lut, build_lut(q, dim, bits));
            }
            ASSERT_TRUE(bits_equal(queries[k].offset, offset)) << queries[k].offset << " vs " << offset;
            for (std::size_t j = 0; j < count; ++j) {
                const float got = out[k * stride + j];
                const float want = emulate_path(plan, rows.data() + j * bpv, q);
                ASSERT_TRUE(bits_equal(got, want)) << "query " << k << " row " << j << ": " << got << " vs " << want;
                const auto [cosine, bound] = cosine_reference(rows.data() + j * bpv, q, dim, bits, inv);
                EXPECT_NEAR(got + offset, cosine, bound) << "query " << k << " row " << j;
                EXPECT_NEAR(got + offset, ref[k * count + j], 2 * bound) << "query " << k << " row " << j;
            }
            for (std::size_t j = count; j < stride; ++j) ASSERT_EQ(out[k * stride + j], -7.0f);
        }
    }
}

// A query's scores do not depend on how many queries share the call or on
// how the rows are split (small query groups and large ones run different
// Avx512 kernels).
TEST_P(QuantAsymPaths, SameScoresForAnyQueryBlock) {
    Scratch scratch;
    const auto [bits, dim] = GetParam();
    std::mt19937 gen(static_cast<unsigned>(dim * 31 + bits));
    const std::size_t count = 41, nq = 16;
    const auto rows = make_rows(dim, bits, count, gen);
    const auto qn = make_unit_queries(dim, nq, gen);
    const std::size_t bpv = dim * bits / 8;
    for (const FeatureTier& tier : cpu_tiers()) {
        SCOPED_TRACE(tier.name);
        const AsymPlan plan = make_asym_plan(dim, bits, inv_doc_norm(dim, bits), tier.features);
        const auto queries = prepare_all(plan, qn, nq);
        std::vector<float> all(nq * count);
        asym_scores(plan, rows.data(), count, queries.data(), nq, all.data(), count, scratch);
        for (std::size_t k = 0; k < nq; ++k)
            for (std::size_t j = 0; j < count; ++j)
                ASSERT_TRUE(bits_equal(all[k * count + j], emulate_path(plan, rows.data() + j * bpv, qn.data() + k * dim)))
                    << "query " << k << " row " << j;
        for (std::size_t block : {1u, 2u, 3u, 4u, 7u}) {
            for (std::size_t q0 = 0; q0 < nq; q0 += block) {
                const std::size_t nb = std::min(block, nq - q0);
                const std::size_t split = 13;  // rows in two calls
                std::vector<float> part(nb * count);
                asym_scores(plan, rows.data(), split, queries.data() + q0, nb, part.data(), count, scratch);
                asym_scores(plan, rows.data() + split * bpv, count - split, queries.data() + q0, nb,
                            part.data() + split, count, scratch);
                for (std::size_t k = 0; k < nb; ++k)
                    for (std::size_t j = 0; j < count; ++j)
                        ASSERT_TRUE(bits_equal(part[k * count + j], all[(q0 + k) * count + j]))
                            << "block " << block << " query " << q0 + k << " row " << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, QuantAsymPaths,
    ::testing::Values(std::make_tuple(1u, 8ul), std::make_tuple(1u, 40ul), std::make_tuple(1u, 104ul),
                      std::make_tuple(1u, 384ul), std::make_tuple(1u, 768ul), std::make_tuple(2u, 16ul),
                      std::make_tuple(2u, 40ul), std::make_tuple(2u, 48ul), std::make_tuple(2u, 64ul),
                      std::make_tuple(2u, 128ul), std::make_tuple(2u, 384ul), std::make_tuple(2u, 768ul),
                      std::make_tuple(4u, 16ul), std::make_tuple(4u, 20ul), std::make_tuple(4u, 24ul),
                      std::make_tuple(4u, 48ul), std::make_tuple(4u, 64ul), std::make_tuple(4u, 128ul),
                      std::make_tuple(4u, 384ul), std::make_tuple(4u, 768ul), std::make_tuple(8u, 16ul),
                      std::make_tuple(8u, 48ul), std::make_tuple(8u, 64ul), std::make_tuple(8u, 112ul),
                      std::make_tuple(8u, 300ul), std::make_tuple(8u, 384ul)),
    [](const auto& info) { return cat("b", std::get<0>(info.param), "_d", std::get<1>(info.param)); });

TEST(QuantAsymScan, PushesScoresInRowOrderWithTheQueryOffset) {
    Scratch scratch;
    std::mt19937 gen(5);
    const std::size_t dim = 64, count = 1100, k = 12;  // more rows than one internal chunk
    for (unsigned bits : {1u, 2u, 4u, 8u}) {
        const auto rows = make_rows(dim, bits, count, gen);
        const auto qn = make_unit_queries(dim, 1, gen);
        for (const FeatureTier& tier : cpu_tiers()) {
            SCOPED_TRACE(std::string(tier.name) + " bits " + std::to_string(bits));
            const AsymPlan plan = make_asym_plan(dim, bits, inv_doc_norm(dim, bits), tier.features);
            AsymQuery q;
            prepare_asym_query(plan, qn.data(), q);
            std::vector<float> scores(count);
            asym_scores(plan, rows.data(), count, &q, 1, scores.data(), count, scratch);
            TopK top(k, nullptr, 0, q.offset);
            asym_scan(plan, rows.data(), count, q, top, scratch);
            std::vector<std::size_t> order(count);
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return total_order_key(scores[a] + q.offset) > total_order_key(scores[b] + q.offset);
            });
            std::vector<TopK::Entry> entries;
            std::vector<float> s(k);
            std::vector<std::int64_t> ids(k);
            top.write_row(entries, s.data(), ids.data(), k);
            for (std::size_t i = 0; i < k; ++i) {
                EXPECT_EQ(ids[i], static_cast<std::int64_t>(order[i]));
                EXPECT_TRUE(bits_equal(s[i], scores[order[i]] + q.offset));
            }
        }
    }
}

TEST(QuantAsymScan, ZeroQueryScoresZeroOnEveryPath) {
    Scratch scratch;
    std::mt19937 gen(9);
    const struct {
        unsigned bits;
        std::size_t dim;
    } shapes[] = {{1, 64}, {2, 64}, {2, 48}, {2, 40}, {4, 64}, {4, 24}, {8, 64}, {8, 40}};
    for (const auto& sh : shapes) {
        const std::size_t count = 20;
        const auto rows = make_rows(sh.dim, sh.bits, count, gen);
        const std::vector<float> zero(sh.dim, 0.0f);
        for (const FeatureTier& tier : cpu_tiers()) {
            SCOPED_TRACE(std::string(tier.name) + " bits " + std::to_string(sh.bits) + " dim " + std::to_string(sh.dim));
            const AsymPlan plan = make_asym_plan(sh.dim, sh.bits, inv_doc_norm(sh.dim, sh.bits), tier.features);
            AsymQuery q;
            prepare_asym_query(plan, zero.data(), q);
            EXPECT_EQ(q.offset, 0.0f);
            std::vector<float> out(count, 1.0f);
            asym_scores(plan, rows.data(), count, &q, 1, out.data(), count, scratch);
            for (float s : out) {
                EXPECT_EQ(s, 0.0f);
                EXPECT_TRUE(bits_equal(s + q.offset, 0.0f));  // +0.0 once the offset is added
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Symmetric scoring.

namespace {

struct SymSetup {
    SymPlan plan;
    std::vector<SymQuery> queries;
};

float inv_norm_sq(std::size_t dim, unsigned bits) {
    const double levels = std::ldexp(1.0, static_cast<int>(bits));
    const auto norm = static_cast<float>(std::sqrt(static_cast<double>(dim) * (levels * levels - 1.0) / 12.0));
    return 1.0f / (norm * norm);
}

SymSetup sym_setup(std::size_t dim, unsigned bits, FeatureSet features, const std::vector<std::vector<std::uint8_t>>& qbs) {
    SymSetup s;
    s.plan.dim = dim;
    s.plan.bits = bits;
    s.plan.inv_norm_sq = inv_norm_sq(dim, bits);
    s.plan.features = features;
    s.queries.resize(qbs.size());
    for (std::size_t k = 0; k < qbs.size(); ++k) prepare_sym_query(s.plan, qbs[k].data(), s.queries[k]);
    return s;
}

}  // namespace

TEST(QuantSymKernels, KernelNames) {
    const FeatureSet full = kAvx2 | kFma | kAvx512All;
    const struct {
        unsigned bits;
        FeatureSet features;
        const char* want;
    } cases[] = {
        {1, full, "avx512vpopcntdq"}, {1, full & ~kAvx512Vpopcntdq, "avx2"}, {1, 0, "scalar"},
        {2, full, "avx512vnni"},      {4, full & ~kAvx512Vnni, "avx2"},      {4, kAvx2, "avx2"},
        {2, 0, "scalar"},             {8, full, "lut"},                       {8, 0, "lut"},
    };
    for (const auto& c : cases) {
        SymPlan plan;
        plan.dim = 64;
        plan.bits = c.bits;
        plan.features = c.features;
        EXPECT_STREQ(sym_kernel_name(plan), c.want) << "bits " << c.bits << " " << feature_names(c.features);
    }
}

class QuantSymExact : public ::testing::TestWithParam<std::tuple<unsigned, std::size_t>> {};

// Integer kernels against the coordinate-order LUT sum, bit for bit: rows are
// bucketed permutations, the queries' own bucketings and their mirrors, and
// codes with no constant composition; query blocks of 21, 9, 6 and 1 cover
// both the query-lane and the coordinate-lane kernels and their partial blocks.
TEST_P(QuantSymExact, IntegerKernelsMatchLutSum) {
    Scratch scratch;
    const auto [bits, dim] = GetParam();
    std::mt19937 gen(static_cast<unsigned>(dim * 7 + bits));
    const std::size_t nq = 21;
    const std::size_t count = std::clamp<std::size_t>(300000 / (dim * nq), 3, 37);
    const std::size_t levels = std::size_t{1} << bits;
    const std::size_t bpv = dim * bits / 8;

    std::vector<std::vector<std::uint8_t>> qbs(nq);
    for (std::size_t k = 0; k < nq; ++k) {
        if (k == nq - 1) {
            qbs[k] = arbitrary_codes(dim, bits, gen);
        } else {
            permutation_row(dim, bits, gen, &qbs[k]);
        }
    }
    std::vector<std::uint8_t> rows;
    for (std::size_t j = 0; j < count; ++j) {
        std::vector<std::uint8_t> codes;
        if (j == 0) {
            codes = qbs[0];
        } else if (j == 1) {
            codes = qbs[0];
            for (auto& x : codes) x = static_cast<std::uint8_t>(levels - 1 - x);
        } else if (j % 3 == 2) {
            codes = arbitrary_codes(dim, bits, gen);
        } else {
            permutation_row(dim, bits, gen, &codes);
        }
        const auto packed = pack_buckets(codes.data(), dim, static_cast<std::uint8_t>(bits));
        rows.insert(rows.end(), packed.begin(), packed.end());
    }

    for (const FeatureTier& tier : cpu_tiers()) {
        const SymSetup s = sym_setup(dim, bits, tier.features, qbs);
        SCOPED_TRACE(std::string(tier.name) + " -> " + sym_kernel_name(s.plan));
        std::vector<float> want(nq * count);
        for (std::size_t k = 0; k < nq; ++k)
            for (std::size_t j = 0; j < count; ++j)
                want[k * count + j] = sym_score_reference(s.plan, rows.data() + j * bpv, s.queries[k]);
        for (std::size_t block : {nq, std::size_t{9}, std::size_t{6}, std::size_t{1}}) {
            const std::size_t stride = count + 2;
            std::vector<float> out(nq * stride, -5.0f);
            for (std::size_t q0 = 0; q0 < nq; q0 += block) {
                const std::size_t nb = std::min(block, nq - q0);
                sym_scores(s.plan, rows.data(), count, s.queries.data() + q0, nb, out.data() + q0 * stride, stride, scratch);
            }
            for (std::size_t k = 0; k < nq; ++k) {
                for (std::size_t j = 0; j < count; ++j)
                    ASSERT_TRUE(bits_equal(out[k * stride + j], want[k * count + j]))
                        << "block " << block << " query " << k << " row " << j << ": " << out[k * stride + j]
                        << " vs " << want[k * count + j];
                ASSERT_EQ(out[k * stride + count], -5.0f);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, QuantSymExact,
    ::testing::Values(std::make_tuple(1u, 8ul), std::make_tuple(1u, 16ul), std::make_tuple(1u, 48ul),
                      std::make_tuple(1u, 64ul), std::make_tuple(1u, 72ul), std::make_tuple(1u, 384ul),
                      std::make_tuple(1u, 768ul), std::make_tuple(1u, 4096ul), std::make_tuple(1u, 65520ul),
                      std::make_tuple(2u, 8ul), std::make_tuple(2u, 16ul), std::make_tuple(2u, 48ul),
                      std::make_tuple(2u, 64ul), std::make_tuple(2u, 100ul), std::make_tuple(2u, 384ul),
                      std::make_tuple(2u, 768ul), std::make_tuple(2u, 4096ul), std::make_tuple(2u, 65520ul),
                      std::make_tuple(4u, 16ul), std::make_tuple(4u, 48ul), std::make_tuple(4u, 64ul),
                      std::make_tuple(4u, 80ul), std::make_tuple(4u, 384ul), std::make_tuple(4u, 768ul),
                      std::make_tuple(4u, 4096ul), std::make_tuple(4u, 65520ul), std::make_tuple(8u, 256ul),
                      std::make_tuple(8u, 512ul)),
    [](const auto& info) { return cat("b", std::get<0>(info.param), "_d", std::get<1>(info.param)); });

TEST(QuantSymKernels, StoredVectorAgainstItselfAndItsNegation) {
    Scratch scratch;
    const float v[8] = {0.5f, -1.0f, 2.0f, 0.0f, 3.0f, 1.0f, -2.0f, 0.25f};
    float neg[8];
    for (int i = 0; i < 8; ++i) neg[i] = -v[i];
    for (const FeatureTier& tier : cpu_tiers()) {
        SCOPED_TRACE(tier.name);
        for (unsigned bits : {1u, 2u}) {
            const auto b = static_cast<std::uint8_t>(bits);
            const auto rv = rank_transform(v, 8);
            const auto rn = rank_transform(neg, 8);
            const auto codes = bucket_ranks(rv.data(), 8, b);
            const auto row = pack_buckets(codes.data(), 8, b);
            const SymSetup s = sym_setup(8, bits, tier.features, {codes, bucket_ranks(rn.data(), 8, b)});
            float out[2];
            sym_scores(s.plan, row.data(), 1, s.queries.data(), 2, out, 1, scratch);
            if (bits == 2) {
                EXPECT_EQ(codes, (std::vector<std::uint8_t>{2, 0, 3, 1, 3, 2, 0, 1}));
                EXPECT_EQ(row, (std::vector<std::uint8_t>{0x8D, 0xE1}));
                EXPECT_EQ(out[0], 1.0f);
                EXPECT_EQ(out[1], -1.0f);
            } else {
                EXPECT_EQ(row, (std::vector<std::uint8_t>{0xAC}));
                // norm^2 rounds to 1.99999988, so S = 2 scales to just above 1.
                EXPECT_EQ(out[0], 2.0f * s.plan.inv_norm_sq);
                EXPECT_NEAR(out[0], 1.0000001f, 1e-7f);
                EXPECT_GT(out[0], 1.0f);
                EXPECT_EQ(out[1], -out[0]);
            }
        }
    }
}

TEST(QuantSymKernels, QueryPreparation) {
    const std::vector<std::uint8_t> qb = {2, 0, 3, 1, 3, 2, 0, 1};
    SymPlan plan;
    plan.dim = 8;
    plan.bits = 2;
    plan.inv_norm_sq = 0.1f;
    SymQuery q;
    prepare_sym_query(plan, qb.data(), q);
    ASSERT_EQ(q.lut.size(), 32u);
    EXPECT_EQ(q.qb, qb);
    // Coordinate 2 has qb = 3: entries (m - 1.5) * 1.5.
    EXPECT_EQ(q.lut[2 * 4 + 0], -2.25f);
    EXPECT_EQ(q.lut[2 * 4 + 3], 2.25f);
    EXPECT_EQ(q.lut[1 * 4 + 1], 0.75f);  // (1 - 1.5) * (0 - 1.5)
    const std::vector<std::uint8_t> bad = {2, 0, 4, 1, 3, 2, 0, 1};
    EXPECT_EQ(assertion_text([&] { prepare_sym_query(plan, bad.data(), q); }),
              "bucket code 4 out of range: every code must be < 1 << bits (4)");
}
