// Fuzz target for the RankQuant file (.tnrq): see index_file_fuzz.hpp.
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/index_file.hpp"
#include "index_file_fuzz.hpp"
#include "packing.hpp"
#include "quant.hpp"

namespace {

using tarnel::RankQuant;
using tarnel::fuzz::check_result;

struct RankQuantFile {
    using Index = RankQuant;
    static constexpr const char* kMagic = tarnel::io::RANKQUANT_FORMAT.magic;

    static const tarnel::BigBuffer<std::uint8_t>& buffer(const RankQuant& x) { return x.codes(); }
    static std::uint64_t row_len(const RankQuant& x) { return x.bytes_per_vec(); }
    static bool same(const RankQuant& x, const RankQuant& y) {
        return x.dim() == y.dim() && x.bits() == y.bits() && x.len() == y.len() &&
               x.constant_composition() == y.constant_composition() && x.codes() == y.codes();
    }

    // code * dim + j: ordered by code first, so with every code held
    // dim / 2^bits times (checked on load) the ranks of code c fill exactly
    // bucket c and the query buckets back to the row.
    static std::vector<float> row_as_query(const RankQuant& x, std::uint64_t r) {
        const std::size_t dim = x.dim();
        std::vector<std::uint8_t> codes(dim);
        tarnel::unpack_row(x.codes().data() + r * x.bytes_per_vec(), dim, x.bits(), codes.data());
        std::vector<float> q(dim);
        for (std::size_t j = 0; j < dim; ++j) q[j] = static_cast<float>(codes[j] * dim + j);
        return q;
    }

    static void search(const RankQuant& x, const std::vector<float>& q) {
        const tarnel::SearchResult sym = x.search(q.data(), q.size(), 3);
        check_result(sym, x.len(), 3);
        if (x.len() > 0) TARNEL_FUZZ_CHECK(std::fabs(sym.scores[0] - 1.0f) < 1e-3f);
        check_result(x.search_asymmetric(q.data(), q.size(), 3), x.len(), 3);
        if (x.len() == 0) return;

        // The first and the last row (one row when they coincide).
        const auto last = static_cast<std::uint32_t>(x.len() - 1);
        const std::uint32_t candidates[] = {last, 0};
        const std::size_t n_candidates = last == 0 ? 1 : 2;
        const tarnel::SearchResult sub = x.search_asymmetric_subset(q.data(), q.size(), candidates, n_candidates, 3);
        TARNEL_FUZZ_CHECK(sub.nq == 1 && sub.k == n_candidates);
        TARNEL_FUZZ_CHECK(sub.ids.size() == n_candidates && sub.scores.size() == n_candidates);
        for (const std::int64_t id : sub.ids) TARNEL_FUZZ_CHECK(id == 0 || id == last);
        if (n_candidates == 2) TARNEL_FUZZ_CHECK(sub.ids[0] != sub.ids[1]);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarnel::fuzz::run<RankQuantFile>(data, size);
}
