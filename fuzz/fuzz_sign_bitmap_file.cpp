// Fuzz target for the SignBitmap file (.tnsb): see index_file_fuzz.hpp.
#include <cstdint>
#include <vector>

#include "base/index_file.hpp"
#include "index_file_fuzz.hpp"
#include "sign_bitmap.hpp"

namespace {

using tarnel::SignBitmap;
using tarnel::fuzz::same_rows;

struct SignBitmapFile {
    using Index = SignBitmap;
    static constexpr const char* kMagic = tarnel::io::SIGN_BITMAP_FORMAT.magic;

    static const tarnel::BigBuffer<std::uint64_t>& buffer(const SignBitmap& x) { return x.words(); }
    // Counted in 64-bit words, the element type of buffer(), because run() uses it both as an
    // element offset and as the growth expected from one add().
    static std::uint64_t row_len(const SignBitmap& x) { return x.words_per_vec(); }
    static bool same(const SignBitmap& x, const SignBitmap& y) {
        return x.dim() == y.dim() && x.len() == y.len() && x.words() == y.words();
    }

    // +1 where the row's bit is set, -1 elsewhere: packs back to the row.
    static std::vector<float> row_as_query(const SignBitmap& x, std::uint64_t r) {
        const std::uint64_t* row = x.words().data() + r * x.words_per_vec();
        std::vector<float> q(x.dim());
        // Bit j sits in word j / 64 at position j % 64, lowest bit first: j = 70 reads bit 6 of
        // word 1. The shift binds tighter than the mask.
        for (std::size_t j = 0; j < q.size(); ++j) q[j] = (row[j / 64] >> (j % 64) & 1) ? 1.0f : -1.0f;
        return q;
    }

    static void search(const SignBitmap& x, const std::vector<float>& q) {
        const std::uint64_t n = x.len();
        const std::vector<std::uint32_t> best = x.top_m_candidates(q.data(), q.size(), 3);
        // Asking for more rows than exist shortens the list: n = 2 gives two ids, n = 0 none.
        TARNEL_FUZZ_CHECK(best.size() == std::min<std::uint64_t>(3, n));
        for (const std::uint32_t id : best) TARNEL_FUZZ_CHECK(id < n);
        const tarnel::Shortlists batched = x.top_m_candidates_batched(q.data(), q.size(), 3);
        // m is the clamped count, not the 3 asked for.
        TARNEL_FUZZ_CHECK(batched.rows == 1 && batched.m == best.size() && batched.ids == best);
        const std::vector<std::uint32_t> scores = x.score_all(q.data(), q.size());
        TARNEL_FUZZ_CHECK(scores.size() == n);
        // An empty index has no scores[0] or best[0], and its query came from the raw input bytes
        // rather than from a row.
        if (n == 0) return;
        // Row 0 is at distance 0, so the nearest row is a copy of it.
        TARNEL_FUZZ_CHECK(scores[0] == x.dim());
        // Compares words, not ids, since a duplicate of row 0 ties with it and may come first.
        TARNEL_FUZZ_CHECK(same_rows(x.words(), x.words_per_vec(), 0, best[0]));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarnel::fuzz::run<SignBitmapFile>(data, size);
}
