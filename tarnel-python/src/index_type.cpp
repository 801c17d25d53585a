/*
 * Packs a batch search result into a (scores, ids) tuple of (nq, k) arrays that adopt the result's
 * buffers.
 */
#include "index_type.hpp"

namespace tarnel::py {

Ref ranked_result(SearchResult&& r) {
    const auto nq = static_cast<npy_intp>(r.nq), k = static_cast<npy_intp>(r.k);
    Ref scores = to_numpy(std::move(r.scores), {nq, k});
    Ref ids = to_numpy(std::move(r.ids), {nq, k});
    return check(PyTuple_Pack(2, scores.get(), ids.get()));
}

}  // namespace tarnel::py
