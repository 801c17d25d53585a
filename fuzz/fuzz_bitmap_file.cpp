// Fuzz target for the Bitmap file (.tnbm): see index_file_fuzz.hpp.
#include <cstdint>
#include <vector>

#include "base/index_file.hpp"
#include "bitmap.hpp"
#include "index_file_fuzz.hpp"

namespace {

using tarnel::Bitmap;
using tarnel::fuzz::check_result;
using tarnel::fuzz::same_rows;

struct BitmapFile {
    using Index = Bitmap;
    static constexpr const char* kMagic = tarnel::io::BITMAP_FORMAT.magic;

    static const tarnel::BigBuffer<std::uint64_t>& buffer(const Bitmap& x) { return x.words(); }
    static std::uint64_t row_len(const Bitmap& x) { return x.words_per_vec(); }
    static bool same(const Bitmap& x, const Bitmap& y) {
        return x.dim() == y.dim() && x.n_top() == y.n_top() && x.len() == y.len() && x.words() == y.words();
    }

    // 1 where the row's bit is set, 0 elsewhere: exactly n_top ones (checked
    // on load), so the top n_top coordinates are the row's bits.
    static std::vector<float> row_as_query(const Bitmap& x, std::uint64_t r) {
        const std::uint64_t* row = x.words().data() + r * x.words_per_vec();
        std::vector<float> q(x.dim());
        for (std::size_t j = 0; j < q.size(); ++j) q[j] = (row[j / 64] >> (j % 64) & 1) ? 1.0f : 0.0f;
        return q;
    }

    static void search(const Bitmap& x, const std::vector<float>& q) {
        const std::uint64_t n = x.len();
        const tarnel::SearchResult r = x.search(q.data(), q.size(), 3);
        check_result(r, n, 3);
        const std::vector<std::uint32_t> best = x.top_m_candidates(q.data(), q.size(), 3);
        TARNEL_FUZZ_CHECK(best.size() == std::min<std::uint64_t>(3, n));
        for (std::size_t c = 0; c < best.size(); ++c) TARNEL_FUZZ_CHECK(best[c] == r.ids[c]);
        if (n == 0) return;
        // Every row has n_top bits, so only copies of row 0 reach its overlap.
        TARNEL_FUZZ_CHECK(r.scores[0] == static_cast<float>(x.n_top()));
        TARNEL_FUZZ_CHECK(same_rows(x.words(), x.words_per_vec(), 0, best[0]));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarnel::fuzz::run<BitmapFile>(data, size);
}
