// Fuzz target for the Rank file (.tnr): see index_file_fuzz.hpp.
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/index_file.hpp"
#include "index_file_fuzz.hpp"
#include "rank.hpp"

namespace {

using tarnel::Rank;
using tarnel::fuzz::check_result;

struct RankFile {
    using Index = Rank;
    static constexpr const char* kMagic = tarnel::io::RANK_FORMAT.magic;

    static const tarnel::BigBuffer<std::uint16_t>& buffer(const Rank& x) { return x.ranks(); }
    static std::uint64_t row_len(const Rank& x) { return x.dim(); }
    static bool same(const Rank& x, const Rank& y) {
        return x.dim() == y.dim() && x.len() == y.len() && x.ranks() == y.ranks();
    }

    // A row's ranks as floats: distinct values that rank back to the row.
    static std::vector<float> row_as_query(const Rank& x, std::uint64_t r) {
        const std::uint16_t* row = x.ranks().data() + r * x.dim();
        return std::vector<float>(row, row + x.dim());
    }

    static void search(const Rank& x, const std::vector<float>& q) {
        const tarnel::SearchResult sym = x.search(q.data(), q.size(), 3);
        check_result(sym, x.len(), 3);
        // The query correlates perfectly with the row it came from, and no
        // Spearman correlation exceeds 1.
        if (x.len() > 0) TARNEL_FUZZ_CHECK(std::fabs(sym.scores[0] - 1.0f) < 1e-4f);
        check_result(x.search_asymmetric(q.data(), q.size(), 3), x.len(), 3);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarnel::fuzz::run<RankFile>(data, size);
}
