// Fuzz target for the refinement store's file (.tnrf). The input bytes are
// loaded twice, read (map=false) and mapped (map=true); either may refuse
// them only with an IoError.
//
// The file is canonical (fixed header, zero padding to the page, exact
// payload), so an accepted input is written back byte for byte and loads
// again to the same rows. Its mapped load holds the same rows, gives the same
// rescores bit for bit and refuses every change. The probe (row 0 decoded,
// or floats from the input bytes) rescores against rows 0, the last and an
// empty slot: well-formed results, row 0 among them; added to the store it
// appends one row and the grown store survives a round trip.
//
// A mapped load reads no rows: an input the read load refuses for a row's
// value (a non-finite half, a bad scale) maps anyway, and rescoring it must
// run clean with well-formed results.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/checks.hpp"
#include "index_file_fuzz.hpp"
#include "refine.hpp"

namespace {

using tarnel::Refine;
using tarnel::SearchResult;
using tarnel::fuzz::Scratch;

constexpr std::size_t kPage = 4096;

bool same_result(const SearchResult& x, const SearchResult& y) {
    if (x.nq != y.nq || x.k != y.k || x.ids != y.ids || x.scores.size() != y.scores.size()) return false;
    for (std::size_t i = 0; i < x.scores.size(); ++i)
        if (tarnel::total_order_key(x.scores[i]) != tarnel::total_order_key(y.scores[i])) return false;
    return true;
}

std::vector<std::uint8_t> rows_of(const Refine& s) { return {s.row_data(), s.row_data() + s.byte_size()}; }

// Row r decoded, as a query; zeros become small values so the query is
// never all zero.
std::vector<float> row_as_query(const Refine& s, std::uint64_t r) {
    const std::size_t dim = s.dim();
    const std::uint8_t* row = s.row_data() + r * s.bytes_per_vec();
    std::vector<float> q(dim);
    for (std::size_t i = 0; i < dim; ++i) {
        if (s.kind() == tarnel::RefineKind::kFloat16) {
            std::uint16_t h;
            std::memcpy(&h, row + 2 * i, 2);
            q[i] = tarnel::half_to_float(h);
        } else {
            q[i] = static_cast<float>(static_cast<std::int8_t>(row[i])) * tarnel::refine_row_scale(row, dim);
        }
        if (!tarnel::is_finite_bits(q[i])) q[i] = 1.0f;
    }
    return q;
}

// Rows 0, last and an empty slot, k = 3: every row given comes back once
// (row 0 twice if it is the last), best first in the total order.
SearchResult probe_rescore(const Refine& s, const std::vector<float>& q) {
    const auto last = static_cast<std::int64_t>(s.len() - 1);
    const std::int64_t rows[] = {last, -1, 0};
    const SearchResult r = s.rescore(q.data(), q.size(), rows, 3, 3);
    TARNEL_FUZZ_CHECK(r.nq == 1 && r.k == 3 && r.ids.size() == 3);
    TARNEL_FUZZ_CHECK(r.ids[2] == -1 && r.scores[2] == -std::numeric_limits<float>::infinity());
    TARNEL_FUZZ_CHECK(std::min(r.ids[0], r.ids[1]) == 0 && std::max(r.ids[0], r.ids[1]) == last);
    TARNEL_FUZZ_CHECK(tarnel::total_order_key(r.scores[0]) >= tarnel::total_order_key(r.scores[1]));
    return r;
}

int run(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    const std::string& input = scratch.put_input(data, size);
    std::optional<Refine> read;
    try {
        read.emplace(Refine::load(input));
    } catch (const tarnel::IoError& e) {
        std::optional<Refine> mapped;
        try {
            mapped.emplace(Refine::load(input, true));
        } catch (const tarnel::IoError&) {
            return 0;
        }
        const std::string_view what = e.what();
        TARNEL_FUZZ_CHECK(mapped->is_mapped() && mapped->len() > 0);
        TARNEL_FUZZ_CHECK(what.find("non-finite value") != std::string_view::npos ||
                          what.find("has scale") != std::string_view::npos);
        if (mapped->dim() <= tarnel::fuzz::kMaxExercisedDim) {
            probe_rescore(*mapped, row_as_query(*mapped, 0));
            probe_rescore(*mapped, tarnel::fuzz::floats_from(data, size, mapped->dim()));
        }
        return 0;
    }
    const Refine& a = *read;
    const std::string first = scratch.path("first.tnrf");
    const std::string second = scratch.path("second.tnrf");

    a.write(first);
    TARNEL_FUZZ_CHECK(Scratch::slurp(first) == std::vector<std::uint8_t>(data, data + size));
    TARNEL_FUZZ_CHECK(rows_of(Refine::load(first)) == rows_of(a));

    Refine m = Refine::load(input, true);
    TARNEL_FUZZ_CHECK(m.is_mapped() && m.dim() == a.dim() && m.kind() == a.kind() && m.len() == a.len());
    TARNEL_FUZZ_CHECK(rows_of(m) == rows_of(a) && size == kPage + a.byte_size());

    if (a.dim() <= tarnel::fuzz::kMaxExercisedDim) {
        const std::vector<float> q =
            a.len() > 0 ? row_as_query(a, 0) : tarnel::fuzz::floats_from(data, size, a.dim());
        if (a.len() > 0) TARNEL_FUZZ_CHECK(same_result(probe_rescore(a, q), probe_rescore(m, q)));
        bool refused = false;
        try {
            m.add(q.data(), q.size());
        } catch (const tarnel::InvalidArgument&) {
            refused = true;
        }
        TARNEL_FUZZ_CHECK(refused && m.len() == a.len());

        Refine b = Refine::load(first);
        b.add(q.data(), q.size());
        TARNEL_FUZZ_CHECK(b.len() == a.len() + 1);
        const std::vector<std::uint8_t> held = rows_of(a), grown = rows_of(b);
        TARNEL_FUZZ_CHECK(std::equal(held.begin(), held.end(), grown.begin()));
        b.write(second);
        TARNEL_FUZZ_CHECK(rows_of(Refine::load(second)) == grown);
        b.undo_adds_after(a.len());
        TARNEL_FUZZ_CHECK(rows_of(b) == held);
    }
    ::unlink(first.c_str());
    ::unlink(second.c_str());
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run(data, size); }
