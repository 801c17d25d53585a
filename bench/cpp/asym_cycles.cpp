// Cycles per row of the asymmetric RankQuant kernels on one core, from the
// time-stamp counter: asym_scores over a code array larger than the caches
// (or an L2-resident one), for a block of nq queries.
//
//     asym_cycles [dim] [bits] [nq] [rows] [repeat] [threads]
//
// With several threads each scores its own contiguous share of the rows (as
// the index splits one query's scan); cycles/row is then wall cycles times
// threads over rows, i.e. per core.
#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "base/cpu.hpp"
#include "base/scratch.hpp"
#include "kernels/quant_asym.hpp"

using namespace tarnel;

int main(int argc, char** argv) {
    const std::size_t dim = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 384;
    const unsigned bits = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 4;
    const std::size_t nq = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
    const std::size_t n = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 500000;
    const int repeat = argc > 5 ? std::atoi(argv[5]) : 3;
    const std::size_t threads = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 1;
    const std::size_t bpv = dim * bits / 8;
    std::mt19937 gen(1);
    std::vector<std::uint8_t> rows(n * bpv);
    for (auto& b : rows) b = static_cast<std::uint8_t>(gen());
    std::normal_distribution<float> normal;
    std::vector<float> qn(nq * dim);
    for (auto& v : qn) v = normal(gen) / 20.0f;
    const AsymPlan plan = make_asym_plan(dim, bits, 0.01f, cpu_features());
    std::vector<AsymQuery> qs(nq);
    for (std::size_t i = 0; i < nq; ++i) prepare_asym_query(plan, qn.data() + i * dim, qs[i]);
    // The index's tile: as many rows as 256 KiB of codes hold.
    const std::size_t tile = std::clamp<std::size_t>(256 * 1024 / bpv, 64, 4096);
    auto scan = [&](std::size_t lo, std::size_t hi) {
        std::vector<float> out(nq * tile);
        Scratch scratch;
        for (std::size_t r0 = lo; r0 < hi; r0 += tile) {
            const std::size_t c = std::min(tile, hi - r0);
            asym_scores(plan, rows.data() + r0 * bpv, c, qs.data(), nq, out.data(), tile, scratch);
        }
    };
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
        const unsigned long long t0 = __rdtsc();
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(scan, n * t / threads, n * (t + 1) / threads);
        for (auto& th : pool) th.join();
        best = std::min(best, static_cast<double>(__rdtsc() - t0) * static_cast<double>(threads));
    }
    std::printf("dim %zu bits %u nq %zu rows %zu threads %zu tier %s: %.2f tsc cycles/row, %.3f per (row, query), "
                "%.2f B/cycle per core\n",
                dim, bits, nq, n, threads, asym_kernel_name(plan.tier), best / n, best / n / nq, n * bpv / best);
}
