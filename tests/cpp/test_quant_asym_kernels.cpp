// Asymmetric RankQuant scans: tier choice, the internal preconditions of each
// path, and every tier this processor runs against an independent scalar
// emulation of its lane and reduction order (bit for bit), the scalar
// reference and a double-precision cosine (up to rounding), for any split
// of the queries and rows and for gathered subsets of the rows.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/cpu.hpp"
#include "base/scratch.hpp"
#include "kernels/quant_asym.hpp"
#include "packing.hpp"
#include "rank.hpp"

using namespace tarnel;
using namespace tarnel::test_support;

namespace {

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

float emulate_fma_kernel(AsymTier tier, unsigned bits, const std::uint8_t* row, const float* qn, std::size_t dim) {
    if (tier == AsymTier::kAvx2) {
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

// What `plan`'s path pushes for one row (before the collector's offset);
// `lut` is the query's table.
float emulate_path(const AsymPlan& plan, const std::uint8_t* row, const float* qn, const std::vector<float>& lut) {
    const std::size_t dim = plan.dim;
    if (plan.bits == 8 && plan.tier == AsymTier::kAvx512) return emulate_gather(row, dim, lut) * plan.inv_doc_norm;
    if ((plan.bits == 2 || plan.bits == 4) && plan.tier != AsymTier::kScalar)
        return emulate_fma_kernel(plan.tier, plan.bits, row, qn, dim) * plan.inv_doc_norm;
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

// The plan of (dim, bits) in `tier`; none when the tier does not take the
// shape (selection then falls to a lower tier, which runs on its own).
std::optional<AsymPlan> plan_in(AsymTier tier, std::size_t dim, unsigned bits) {
    const AsymPlan plan =
        make_asym_plan(dim, bits, inv_doc_norm(dim, bits), kAsymTiers[tier].mask);
    if (plan.tier != tier) return std::nullopt;
    return plan;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tier choice.

TEST(QuantAsymKernels, TierSelection) {
    const FeatureSet full = kAvx2 | kFma | kAvx512All;
    const FeatureSet avx2 = kAvx2 | kFma;
    const struct {
        std::uint64_t dim;
        unsigned bits;
        FeatureSet features;
        AsymTier want;
    } cases[] = {
        {128, 2, kAvx512Core, AsymTier::kAvx512},
        {128, 2, kAvx512F | kAvx512DQ, AsymTier::kScalar},  // the avx512 code is built for F, BW and DQ
        {128, 2, avx2, AsymTier::kAvx2},
        {128, 2, 0, AsymTier::kScalar},
        {128, 2, kAvx512F | avx2, AsymTier::kAvx2},
        {128, 2, kAvx2, AsymTier::kScalar},  // AVX2 without FMA
        {48, 2, full, AsymTier::kAvx2},
        {48, 2, kAvx512Core, AsymTier::kScalar},
        {40, 2, full, AsymTier::kScalar},
        {40, 2, avx2, AsymTier::kScalar},
        {16, 4, full, AsymTier::kAvx2},
        {8, 4, avx2, AsymTier::kAvx2},
        {12, 4, full, AsymTier::kScalar},
        {64, 4, full, AsymTier::kAvx512},
        // Width 1: the table scan, 16 rows to a vector on AVX-512, any dim.
        {8, 1, kAvx512Core, AsymTier::kAvx512},
        {128, 1, avx2, AsymTier::kScalar},
        // Width 8: the gather scan.
        {256, 8, full, AsymTier::kAvx512},
        {48, 8, kAvx512Core, AsymTier::kAvx512},
        {40, 8, full, AsymTier::kScalar},
        {256, 8, kAvx512F | kAvx512BW | avx2, AsymTier::kScalar},  // DQ missing
        {256, 8, avx2, AsymTier::kScalar},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(cat("dim ", c.dim, " bits ", c.bits, " features ", feature_names(c.features)));
        EXPECT_EQ(select_asym_tier(c.dim, c.bits, c.features), c.want);
        const AsymPlan plan = make_asym_plan(c.dim, c.bits, 0.25f, c.features);
        EXPECT_EQ(plan.tier, c.want);
        EXPECT_EQ(plan.dim, c.dim);
        EXPECT_EQ(plan.bits, c.bits);
        EXPECT_EQ(plan.inv_doc_norm, 0.25f);
        // The narrower rules: the multiply-add kernel (widths 2 and 4) and the
        // width-8 gather scan.
        const auto b = static_cast<std::uint8_t>(c.bits);
        EXPECT_EQ(select_asym_kernel(c.dim, b, c.features), c.bits == 2 || c.bits == 4 ? c.want : AsymTier::kScalar);
        if (c.bits == 8) {
            EXPECT_EQ(select_width8_gather(c.dim, c.features), c.want == AsymTier::kAvx512);
        }
    }
    for (unsigned bits : {1u, 2u, 4u, 8u})
        for (std::uint64_t dim : {40u, 48u, 64u, 768u})
            expect_cap_only_narrows(kAsymTiers, [&](FeatureSet f) { return select_asym_tier(dim, bits, f); });

    EXPECT_STREQ(asym_kernel_name(AsymTier::kScalar), "scalar");
    EXPECT_STREQ(asym_kernel_name(AsymTier::kAvx2), "avx2");
    EXPECT_STREQ(asym_kernel_name(AsymTier::kAvx512), "avx512");
    EXPECT_EQ(code_centre(1), 0.5f);
    EXPECT_EQ(code_centre(2), 1.5f);
    EXPECT_EQ(code_centre(4), 7.5f);
    EXPECT_EQ(code_centre(8), 127.5f);
    std::printf("asymmetric tiers at dim 768, widths 1 2 4 8: %s %s %s %s; tested: %s\n",
                asym_kernel_name(select_asym_tier(768, 1, cpu_features())),
                asym_kernel_name(select_asym_tier(768, 2, cpu_features())),
                asym_kernel_name(select_asym_tier(768, 4, cpu_features())),
                asym_kernel_name(select_asym_tier(768, 8, cpu_features())), cpu_tier_names(kAsymTiers).c_str());
}

// The internal preconditions of each path, reached with hand-made plans the
// selection never produces; each fires before any vector instruction runs.
TEST(QuantAsymKernels, PathPreconditionMessages) {
    struct Case {
        std::size_t dim;
        unsigned bits;
        AsymTier tier;
        std::size_t lut_entries;
        const char* want;
    };
    const Case cases[] = {
        {48, 2, AsymTier::kAvx512, 0, "b=2 AVX-512 path needs dim % 64 == 0 for 4-way unroll"},
        {48, 4, AsymTier::kAvx512, 0, "b=4 AVX-512 path needs dim % 64 == 0 for 4-way unroll"},
        {40, 2, AsymTier::kAvx2, 0, "b=2 AVX2 path needs dim % 16 == 0"},
        {12, 4, AsymTier::kAvx2, 0, "b=4 AVX2 path needs dim % 8 == 0"},
        {40, 8, AsymTier::kAvx512, 40 * 256, "b=8 AVX-512 gather path needs dim % 16 == 0"},
        {16, 8, AsymTier::kAvx512, 16 * 16, "b=8 LUT must be dim * 256 entries"},
        {16, 8, AsymTier::kScalar, 16 * 255, "b=8 LUT must be dim * 256 entries"},
        {16, 3, AsymTier::kScalar, 16 * 8, "internal error: entered unreachable code: bits validated in new()"},
    };
    Scratch scratch;
    const std::vector<std::uint8_t> rows(64, 0);
    const std::vector<float> qn(64, 0.0f);
    for (const Case& c : cases) {
        if (!tier_supported(kAsymTiers[c.tier])) continue;
        AsymPlan plan;
        plan.dim = c.dim;
        plan.bits = c.bits;
        plan.tier = c.tier;
        AsymQuery q;
        q.qn = qn.data();
        q.lut.assign(c.lut_entries, 0.0f);
        float out[1];
        EXPECT_EQ(assertion_text([&] { asym_scores(plan, rows.data(), 1, &q, 1, out, 1, scratch); }), c.want)
            << "dim " << c.dim << " bits " << c.bits << " tier " << asym_kernel_name(c.tier);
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
// Every tier against the emulation of its own arithmetic and the reference.

class QuantAsymTiers : public ::testing::TestWithParam<WidthDim> {};

// Per tier that takes the shape: each score is bit for bit what the tier's
// lanes and reductions give, and within rounding of the cosine and of the
// scalar reference; the query's offset and table are the tier's. Then the
// same scores, bit for bit, when the queries go in blocks of 1 to 9 and of
// 17 and the rows in two calls (small and large query groups run different
// avx512 kernels; each block of 1 to 6 queries has its own register tile and
// prefetches the rows after it), and for a gathered subset of the rows with
// repeats.
TEST_P(QuantAsymTiers, MatchEmulationReferenceAndCosine) {
    const auto [bits, dim] = GetParam();
    std::mt19937 gen(static_cast<unsigned>(dim * 10 + bits));
    const std::size_t count = 70, nq = 17, stride = count + 3;
    const auto rows = make_rows(dim, bits, count, gen);
    const auto qn = make_unit_queries(dim, nq, gen);
    const std::size_t bpv = dim * bits / 8;
    const float inv = inv_doc_norm(dim, bits);
    const float c = code_centre(bits);
    std::vector<std::vector<float>> luts;
    for (std::size_t k = 0; k < nq; ++k) luts.push_back(build_lut(qn.data() + k * dim, dim, bits));
    const std::vector<std::uint32_t> ids = {69, 3, 3, 0, 41, 12, 69, 7, 7, 7, 55, 1};
    const auto subset = gather_rows(rows, bpv, ids);

    Scratch scratch;
    const AsymPlan ref_plan = make_asym_plan(dim, bits, inv, 0);
    const auto ref_queries = prepare_all(ref_plan, qn, nq);
    std::vector<float> ref(nq * count);
    asym_scores(ref_plan, rows.data(), count, ref_queries.data(), nq, ref.data(), count, scratch);

    for_each_cpu_tier(kAsymTiers, [&](AsymTier tier) {
        const auto plan = plan_in(tier, dim, bits);
        if (!plan) return;
        const auto queries = prepare_all(*plan, qn, nq);
        std::vector<float> all(nq * stride, -7.0f);
        asym_scores(*plan, rows.data(), count, queries.data(), nq, all.data(), stride, scratch);
        for (std::size_t k = 0; k < nq; ++k) {
            const float* q = qn.data() + k * dim;
            float offset = 0.0f;
            if ((bits == 2 || bits == 4) && tier != AsymTier::kScalar) {
                float f = -0.0f;
                for (std::size_t i = 0; i < dim; ++i) f += q[i];
                offset = (f * -c) * inv;
                EXPECT_TRUE(queries[k].lut.empty());
            } else {
                EXPECT_EQ(queries[k].lut, luts[k]);
            }
            ASSERT_TRUE(bits_equal(queries[k].offset, offset)) << queries[k].offset << " vs " << offset;
            for (std::size_t j = 0; j < count; ++j) {
                const float got = all[k * stride + j];
                const float want = emulate_path(*plan, rows.data() + j * bpv, q, luts[k]);
                ASSERT_TRUE(bits_equal(got, want)) << "query " << k << " row " << j << ": " << got << " vs " << want;
                const auto [cosine, bound] = cosine_reference(rows.data() + j * bpv, q, dim, bits, inv);
                EXPECT_NEAR(got + offset, cosine, bound) << "query " << k << " row " << j;
                EXPECT_NEAR(got + offset, ref[k * count + j], 2 * bound) << "query " << k << " row " << j;
            }
            for (std::size_t j = count; j < stride; ++j) ASSERT_EQ(all[k * stride + j], -7.0f);
        }

        for (std::size_t block : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 17u}) {
            const std::size_t split = 13;  // rows in two calls
            std::vector<float> part(nq * count);
            for (std::size_t q0 = 0; q0 < nq; q0 += block) {
                const std::size_t nb = std::min(block, nq - q0);
                float* o = part.data() + q0 * count;
                asym_scores(*plan, rows.data(), split, queries.data() + q0, nb, o, count, scratch);
                asym_scores(*plan, rows.data() + split * bpv, count - split, queries.data() + q0, nb, o + split,
                            count, scratch);
            }
            for (std::size_t k = 0; k < nq; ++k)
                for (std::size_t j = 0; j < count; ++j)
                    ASSERT_TRUE(bits_equal(part[k * count + j], all[k * stride + j]))
                        << "block " << block << " query " << k << " row " << j;
        }

        std::vector<float> sub(nq * ids.size());
        asym_scores(*plan, subset.data(), ids.size(), queries.data(), nq, sub.data(), ids.size(), scratch);
        expect_gathered_scores(sub, all, stride, ids, nq);
    });
}

INSTANTIATE_TEST_SUITE_P(Widths, QuantAsymTiers,
                         ::testing::ValuesIn(width_dims({
                             {1, {8, 40, 104, 384, 768}},
                             {2, {16, 40, 48, 64, 128, 384, 768}},
                             {4, {16, 20, 24, 48, 64, 128, 384, 768}},
                             {8, {16, 48, 64, 112, 300, 384}},
                         })),
                         width_dim_name);

// ---------------------------------------------------------------------------
// The one-query scan.

TEST(QuantAsymScan, PushesScoresInRowOrderWithTheQueryOffset) {
    Scratch scratch;
    std::mt19937 gen(5);
    const std::size_t dim = 64, count = 1100, k = 12;  // more rows than one internal chunk
    for (unsigned bits : {1u, 2u, 4u, 8u}) {
        const auto rows = make_rows(dim, bits, count, gen);
        const auto qn = make_unit_queries(dim, 1, gen);
        for_each_cpu_tier(kAsymTiers, [&](AsymTier tier) {
            SCOPED_TRACE(cat("bits ", bits));
            const auto forced = plan_in(tier, dim, bits);
            if (!forced) return;
            const AsymPlan& plan = *forced;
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
        });
    }
}

TEST(QuantAsymScan, ZeroQueryScoresZeroOnEveryTier) {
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
        for_each_cpu_tier(kAsymTiers, [&](AsymTier tier) {
            SCOPED_TRACE(cat("bits ", sh.bits, " dim ", sh.dim));
            const auto forced = plan_in(tier, sh.dim, sh.bits);
            if (!forced) return;
            const AsymPlan& plan = *forced;
            AsymQuery q;
            prepare_asym_query(plan, zero.data(), q);
            EXPECT_EQ(q.offset, 0.0f);
            std::vector<float> out(count, 1.0f);
            asym_scores(plan, rows.data(), count, &q, 1, out.data(), count, scratch);
            for (float s : out) {
                EXPECT_EQ(s, 0.0f);
                EXPECT_TRUE(bits_equal(s + q.offset, 0.0f));  // +0.0 once the offset is added
            }
        });
    }
}
