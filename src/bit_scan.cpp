#include "bit_scan.hpp"

#include <algorithm>
#include <vector>

#include "base/limits.hpp"
#include "base/parallel.hpp"
#include "scan.hpp"
#include "base/scratch.hpp"
#include "base/select.hpp"
#include "kernels/offer.hpp"

namespace tarnel {

namespace {

// Rows a task counts per kernel call: about this many bytes of rows.
constexpr std::size_t kBlockBytes = 128 * 1024;
constexpr std::size_t kMaxBlockRows = 2048;
// A row chunk is never cut smaller than this (the split is not worth it).
constexpr std::uint64_t kMinChunkRows = 4096;
constexpr std::size_t kCountSlot = Scratch::kCallerSlot;

// The split of the ranked scans (scan.hpp) for bit counts, and the rows
// a task counts per kernel call.
struct Plan {
    ScanSplit split;
    std::size_t groups;
    std::size_t block;

    std::size_t tasks() const { return groups * split.row_chunks; }
};

// `k_eff`: the entries each query's collector per chunk keeps (0 for none).
Plan plan_scan(std::size_t nq, std::size_t n, std::size_t row_bytes, std::size_t k_eff) {
    Plan p;
    p.split = plan_scan_split(nq, n, k_eff, loop_threads(), kBitScanGroup, kMinChunkRows);
    p.groups = p.split.groups(nq);
    p.block = std::clamp<std::size_t>(kBlockBytes / std::max<std::size_t>(row_bytes, 1), 16, kMaxBlockRows) &
              ~std::size_t{15};
    return p;
}

// Runs body(qa, gq, r0, count, counts, counts_stride, scratch) for every block
// of every task, after the group's queries [qa, qa + gq) have been counted
// against rows [r0, r0 + count) into `counts` (query i's at counts + i *
// counts_stride) -- or, with `out` given, straight into out + qa * n + r0
// with stride n.
template <class Body>
void run_tasks(const BitScan& s, const Plan& p, std::uint32_t* out, Body&& body) {
    const std::size_t n = s.rows.count, rb = s.rows.row_bytes;
    const std::size_t chunks = p.split.row_chunks, group = p.split.group_queries;
    parallel_for(0, p.tasks(), 1, [&](std::size_t tlo, std::size_t thi) {
        Scratch scratch;
        for (std::size_t t = tlo; t < thi; ++t) {
            const std::size_t g = t / chunks, c = t % chunks;
            const std::size_t qa = g * group, gq = std::min(group, s.nq - qa);
            const std::uint8_t* q = s.queries + qa * rb;
            const std::size_t end = p.split.chunk_start(n, c + 1);
            for (std::size_t r0 = p.split.chunk_start(n, c); r0 < end; r0 += p.block) {
                const std::size_t count = std::min(p.block, end - r0);
                const BitRows blk{s.rows.data + r0 * rb, count, rb};
                std::uint32_t* dst = nullptr;
                std::size_t stride = 0;
                if (out) {
                    dst = out + qa * n + r0;
                    stride = n;
                } else {
                    dst = scratch.get<std::uint32_t>(kCountSlot, gq * count);
                    stride = count;
                }
                if (gq == 1) {
                    popcount_rows(s.op, s.tier, q, blk, dst, scratch);
                } else {
                    popcount_batch(s.op, s.tier, q, gq, blk, dst, stride, scratch);
                }
                body(qa, gq, r0, count, c, dst, stride);
            }
        }
    });
}

// The counts of the allowed rows among r0 .. r0 + count - 1: whole words of
// allowed rows go through offer_counts, the rest one by one.
void offer_allowed_counts(std::vector<KeyShortlist>& tops, std::size_t qa, std::size_t gq, std::size_t chunks,
                          std::size_t c, const std::uint32_t* dst, std::size_t stride, std::size_t r0,
                          std::size_t count, bool descending, const RowFilter& filter) {
    const std::uint32_t flip = descending ? ~std::uint32_t{0} : 0;
    for (std::size_t i = 0; i < gq; ++i) {
        KeyShortlist& top = tops[(qa + i) * chunks + c];
        const std::uint32_t* counts = dst + i * stride;
        std::size_t j = 0;
        while (j < count) {
            const std::size_t r = r0 + j;
            if ((r & 63) == 0 && j + 64 <= count) {
                std::uint64_t w = filter.words()[r >> 6];
                if (w == ~std::uint64_t{0}) {
                    offer_counts(top, counts + j, 64, static_cast<std::uint32_t>(r), descending);
                } else {
                    for (; w != 0; w &= w - 1) {
                        const unsigned b = static_cast<unsigned>(__builtin_ctzll(w));
                        top.push(shortlist_key(counts[j + b] ^ flip, static_cast<std::uint32_t>(r + b)));
                    }
                }
                j += 64;
            } else {
                if (filter.allows(r)) top.push(shortlist_key(counts[j] ^ flip, static_cast<std::uint32_t>(r)));
                ++j;
            }
        }
    }
}

}  // namespace

void bit_scan_dense(const BitScan& s, std::uint32_t* out, std::optional<std::uint32_t> complement_of) {
    if (s.nq == 0 || s.rows.count == 0) return;
    const Plan p = plan_scan(s.nq, s.rows.count, s.rows.row_bytes, 0);
    run_tasks(s, p, out,
              [&](std::size_t, std::size_t gq, std::size_t, std::size_t count, std::size_t, std::uint32_t* dst,
                  std::size_t stride) {
                  if (!complement_of) return;
                  const std::uint32_t total = *complement_of;
                  for (std::size_t i = 0; i < gq; ++i)
                      for (std::size_t j = 0; j < count; ++j) dst[i * stride + j] = total - dst[i * stride + j];
              });
}

void bit_scan_shortlists(const BitScan& s, std::size_t m_eff, bool descending, std::uint32_t* out,
                         std::uint32_t* counts) {
    TARNEL_ASSERT(m_eff <= (s.filter ? s.filter->count() : s.rows.count),
                  cat("shortlist of ", m_eff, " from ", s.rows.count, " rows"));
    TARNEL_ASSERT(!s.filter || s.filter->n() == s.rows.count, "row filter of another store");
    TARNEL_ASSERT(s.rows.count <= std::uint64_t{1} << 32, "shortlist row ids must fit in u32");
    if (s.nq == 0 || m_eff == 0) return;
    const Plan p = plan_scan(s.nq, s.rows.count, s.rows.row_bytes, m_eff);
    const std::size_t chunks = p.split.row_chunks;
    // Collector of query q over chunk c at q * chunks + c.
    std::vector<KeyShortlist> tops;
    tops.reserve(s.nq * chunks);
    for (std::size_t i = 0; i < s.nq * chunks; ++i) tops.emplace_back(m_eff);
    run_tasks(s, p, nullptr,
              [&](std::size_t qa, std::size_t gq, std::size_t r0, std::size_t count, std::size_t c,
                  const std::uint32_t* dst, std::size_t stride) {
                  if (s.filter != nullptr) {
                      offer_allowed_counts(tops, qa, gq, chunks, c, dst, stride, r0, count, descending, *s.filter);
                      return;
                  }
                  for (std::size_t i = 0; i < gq; ++i)
                      offer_counts(tops[(qa + i) * chunks + c], dst + i * stride, count,
                                     static_cast<std::uint32_t>(r0), descending);
              });
    parallel_for(0, s.nq, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t q = lo; q < hi; ++q) {
            KeyShortlist& top = tops[q * chunks];
            for (std::size_t c = 1; c < chunks; ++c) top.merge(tops[q * chunks + c]);
            const std::size_t kept = top.write(counts ? counts + q * m_eff : nullptr, out + q * m_eff, descending);
            TARNEL_ASSERT_EQ(kept, m_eff);
        }
    });
}

}  // namespace tarnel
