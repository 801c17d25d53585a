// Fuzz target for the NormalRankQuant file (.tnnq): see index_file_fuzz.hpp.
#include <cstdint>
#include <vector>

#include "base/index_file.hpp"
#include "index_file_fuzz.hpp"
#include "normal_quant.hpp"

namespace {

using tarnel::NormalRankQuant;
using tarnel::fuzz::check_result;

struct NormalQuantFile {
    using Index = NormalRankQuant;
    static constexpr const char* kMagic = tarnel::io::NORMAL_RANKQUANT_FORMAT.magic;

    static const tarnel::BigBuffer<std::uint8_t>& buffer(const NormalRankQuant& x) { return x.codes(); }
    static std::uint64_t row_len(const NormalRankQuant& x) { return x.bytes_per_vec(); }
    static bool same(const NormalRankQuant& x, const NormalRankQuant& y) {
        return x.dim() == y.dim() && x.bits() == y.bits() && x.len() == y.len() && x.codes() == y.codes();
    }

    // code * dim + j: ordered by code first, so with the code book's
    // composition (checked on load) the ranks of code c fall in exactly the
    // run of ranks that code c covers, and the query codes back to the row.
    static std::vector<float> row_as_query(const NormalRankQuant& x, std::uint64_t r) {
        const std::size_t dim = x.dim();
        std::vector<std::uint8_t> codes(dim);
        tarnel::normal_unpack_row(x.codes().data() + r * x.bytes_per_vec(), dim, x.bits(), codes.data());
        std::vector<float> q(dim);
        for (std::size_t j = 0; j < dim; ++j) q[j] = static_cast<float>(codes[j] * dim + j);
        return q;
    }

    static void search(const NormalRankQuant& x, const std::vector<float>& q) {
        const tarnel::SearchResult sym = x.search(q.data(), q.size(), 3);
        check_result(sym, x.len(), 3);
        // The probe codes to the row itself: its score is the squared norm over itself.
        if (x.len() > 0) TARNEL_FUZZ_CHECK(sym.scores[0] == 1.0f);
        check_result(x.search_asymmetric(q.data(), q.size(), 3), x.len(), 3);
        if (x.len() == 0) return;
        const auto last = static_cast<std::uint32_t>(x.len() - 1);
        const std::uint32_t candidates[] = {last, 0};
        const std::size_t n_candidates = last == 0 ? 1 : 2;
        const tarnel::SearchResult sub = x.search_asymmetric_subset(q.data(), q.size(), candidates, n_candidates, 3);
        TARNEL_FUZZ_CHECK(sub.nq == 1 && sub.k == n_candidates);
        for (const std::int64_t id : sub.ids) TARNEL_FUZZ_CHECK(id == 0 || id == last);
        if (n_candidates == 2) TARNEL_FUZZ_CHECK(sub.ids[0] != sub.ids[1]);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarnel::fuzz::run<NormalQuantFile>(data, size);
}
