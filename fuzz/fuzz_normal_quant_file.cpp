// Fuzz target for the NormalRankQuant file (.tnnq): see index_file_fuzz.hpp.
//
// Beyond the shared checks: write() makes version 2, so an accepted version-1
// input comes back as the version-2 file of the same header fields and rows.
// Every accepted input is also loaded mapped (map=true: a version-2 file's
// rows in place, a version-1 file read), which must give the same shape,
// rows and search results and refuse add(). An input refused only for its
// rows' composition maps anyway (the mapped load does not read the rows):
// such an index may score wrongly but must search without a memory error and
// give well-formed results.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/index_file.hpp"
#include "index_file_fuzz.hpp"
#include "normal_quant.hpp"
#include "row_filter.hpp"

namespace {

using tarnel::NormalRankQuant;
using tarnel::SearchResult;
using tarnel::fuzz::check_result;
using tarnel::fuzz::kMaxExercisedDim;

// Version-1 header: magic, version, bits, dim, n_vectors.
constexpr std::size_t kV1Header = 14;

bool same_result(const SearchResult& x, const SearchResult& y) {
    if (x.nq != y.nq || x.k != y.k || x.ids != y.ids || x.scores.size() != y.scores.size()) return false;
    for (std::size_t i = 0; i < x.scores.size(); ++i)
        if (tarnel::total_order_key(x.scores[i]) != tarnel::total_order_key(y.scores[i])) return false;
    return true;
}

// Every search of one query, with structural checks only: rows 0 and last as
// candidates and as the allowed rows.
std::vector<SearchResult> searches(const NormalRankQuant& x, const std::vector<float>& q) {
    std::vector<SearchResult> out;
    out.push_back(x.search(q.data(), q.size(), 3));
    out.push_back(x.search_asymmetric(q.data(), q.size(), 3));
    for (const SearchResult& r : out) check_result(r, x.len(), 3);
    if (x.len() == 0) return out;
    const auto last = static_cast<std::uint32_t>(x.len() - 1);
    const std::uint32_t rows[] = {0, last};
    const std::size_t n_rows = last == 0 ? 1 : 2;
    out.push_back(x.search_asymmetric_subset(q.data(), q.size(), rows, n_rows, 3));
    TARNEL_FUZZ_CHECK(out.back().nq == 1 && out.back().k == n_rows);
    const tarnel::RowFilter allowed = tarnel::RowFilter::from_rows(x.len(), rows, n_rows);
    out.push_back(x.search_asymmetric_allowed(q.data(), q.size(), 3, allowed));
    TARNEL_FUZZ_CHECK(out.back().nq == 1 && out.back().k == n_rows);
    for (std::size_t i = 2; i < out.size(); ++i)
        for (const std::int64_t id : out[i].ids) TARNEL_FUZZ_CHECK(id == 0 || id == last);
    return out;
}

struct NormalQuantFile {
    using Index = NormalRankQuant;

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
        tarnel::normal_unpack_row(x.code_data() + r * x.bytes_per_vec(), dim, x.bits(), codes.data());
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

    // write() makes version 2: the version-1 header fields, the payload
    // offset (a page), zeros up to it, the rows.
    static std::vector<std::uint8_t> canonical(const std::uint8_t* data, std::size_t size) {
        TARNEL_FUZZ_CHECK(size >= kV1Header && (data[4] == 1 || data[4] == 2));
        if (data[4] == 2) return {data, data + size};
        std::vector<std::uint8_t> out(data, data + kV1Header);
        out[4] = 2;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tarnel::io::MAP_ALIGN >> (8 * i)));
        out.resize(tarnel::io::MAP_ALIGN, 0);
        out.insert(out.end(), data + kV1Header, data + size);
        return out;
    }

    static std::vector<float> probe(const NormalRankQuant& x, const std::uint8_t* data, std::size_t size) {
        return x.len() > 0 ? row_as_query(x, 0) : tarnel::fuzz::floats_from(data, size, x.dim());
    }

    // The mapped load of an accepted file is the same index.
    static void accepted(const NormalRankQuant& a, const std::string& input, const std::uint8_t* data,
                         std::size_t size) {
        const NormalRankQuant m = NormalRankQuant::load(input, true);
        TARNEL_FUZZ_CHECK(m.is_mapped() == (data[4] == 2));
        TARNEL_FUZZ_CHECK(m.dim() == a.dim() && m.bits() == a.bits() && m.len() == a.len());
        const std::uint64_t bytes = a.len() * a.bytes_per_vec();
        TARNEL_FUZZ_CHECK(m.byte_size() == bytes);
        if (bytes > 0) TARNEL_FUZZ_CHECK(std::memcmp(m.code_data(), a.code_data(), bytes) == 0);
        if (a.dim() > kMaxExercisedDim) return;
        const std::vector<float> q = probe(a, data, size);
        const std::vector<SearchResult> want = searches(a, q), got = searches(m, q);
        TARNEL_FUZZ_CHECK(want.size() == got.size());
        for (std::size_t i = 0; i < want.size(); ++i) TARNEL_FUZZ_CHECK(same_result(want[i], got[i]));
        if (m.is_mapped()) {
            NormalRankQuant grown = m;
            bool refused = false;
            try {
                grown.add(q.data(), q.size());
            } catch (const tarnel::InvalidArgument&) {
                refused = true;
            }
            TARNEL_FUZZ_CHECK(refused && grown.len() == a.len());
        }
    }

    // A mapped load checks the header and the length but not the rows: an
    // input it takes that a read load refuses has a row of the wrong
    // composition, and searching it must still be safe.
    static void refused(const std::string& input, const tarnel::IoError& error, const std::uint8_t* data,
                        std::size_t size) {
        std::optional<NormalRankQuant> m;
        try {
            m.emplace(NormalRankQuant::load(input, true));
        } catch (const tarnel::IoError&) {
            return;
        }
        TARNEL_FUZZ_CHECK(m->is_mapped() && m->len() > 0);
        TARNEL_FUZZ_CHECK(std::string_view(error.what()).find("violates constant composition") !=
                          std::string_view::npos);
        if (m->dim() > kMaxExercisedDim) return;
        searches(*m, tarnel::fuzz::floats_from(data, size, m->dim()));
        searches(*m, row_as_query(*m, m->len() - 1));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarnel::fuzz::run<NormalQuantFile>(data, size);
}
