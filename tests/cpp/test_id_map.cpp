// The id map: ids given or sequential, refusals that change nothing, removes
// that keep every other id, compaction, undo, and its file read or mapped.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/limits.hpp"
#include "file_test_support.hpp"
#include "id_map.hpp"

using tarnel::IdMap;
using tarnel::InvalidArgument;
using tarnel::test_support::TempDir;

namespace {

using Ids = std::vector<std::int64_t>;

// The live (id -> row) pairs, read through row_of and live_ids.
void expect_model(const IdMap& m, const std::unordered_map<std::int64_t, std::int64_t>& model) {
    EXPECT_EQ(m.live(), model.size());
    for (const auto& [id, row] : model) EXPECT_EQ(m.row_of(id), row) << id;
    const Ids live = m.live_ids();
    EXPECT_EQ(live.size(), model.size());
    for (std::int64_t id : live) EXPECT_TRUE(model.count(id)) << id;
}

}  // namespace

TEST(IdMap, SequentialIdsNeedNoTable) {
    IdMap m;
    m.add(nullptr, 5);
    EXPECT_TRUE(m.identity());
    EXPECT_EQ(m.next_id(), 5);
    EXPECT_EQ(m.byte_size(), 8u);  // the live bitmap alone
    const Ids next = {5, 6};
    m.add(next.data(), next.size());
    EXPECT_TRUE(m.identity());
    EXPECT_EQ(m.row_of(6), 6);
    EXPECT_EQ(m.row_of(7), -1);
    const Ids gone = {2, 2, 99};
    EXPECT_EQ(m.remove(gone.data(), gone.size()), 1u);
    EXPECT_EQ(m.row_of(2), -1);
    EXPECT_EQ(m.live_rows(), (std::vector<std::uint32_t>{0, 1, 3, 4, 5, 6}));
    // An id of its own leaves identity; every id stays where it was.
    const Ids own = {1000};
    m.add(own.data(), own.size());
    EXPECT_FALSE(m.identity());
    expect_model(m, {{0, 0}, {1, 1}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {1000, 7}});
    EXPECT_EQ(m.next_id(), 1001);
}

TEST(IdMap, RefusalsChangeNothing) {
    IdMap m;
    const Ids ids = {10, -5, 7};
    m.add(ids.data(), ids.size());
    for (const Ids& bad : {Ids{1, 2, 1}, Ids{3, 7}, Ids{-1}}) {
        EXPECT_THROW(m.add(bad.data(), bad.size()), InvalidArgument);
        expect_model(m, {{10, 0}, {-5, 1}, {7, 2}});
        EXPECT_EQ(m.len(), 3u);
        EXPECT_EQ(m.next_id(), 11);
    }
}

TEST(IdMap, RandomOperationsMatchAModel) {
    std::mt19937_64 gen(3);
    IdMap m;
    std::unordered_map<std::int64_t, std::int64_t> model;
    std::vector<std::int64_t> all;  // every id added, removed or not
    std::uniform_int_distribution<std::int64_t> any_id(-50, 2000);
    for (int step = 0; step < 300; ++step) {
        const int op = static_cast<int>(gen() % 4);
        if (op == 0) {
            Ids ids;
            for (int i = 0; i < 20; ++i) {
                const std::int64_t id = any_id(gen);
                if (id != -1 && !model.count(id) && std::find(ids.begin(), ids.end(), id) == ids.end())
                    ids.push_back(id);
            }
            const std::int64_t first_row = static_cast<std::int64_t>(m.len());
            m.add(ids.data(), ids.size());
            for (std::size_t i = 0; i < ids.size(); ++i) model[ids[i]] = first_row + static_cast<std::int64_t>(i);
            all.insert(all.end(), ids.begin(), ids.end());
        } else if (op == 1 && !all.empty()) {
            Ids gone;
            for (int i = 0; i < 15; ++i) gone.push_back(all[gen() % all.size()]);
            std::uint64_t want = 0;
            for (std::int64_t id : gone) want += model.erase(id);
            EXPECT_EQ(m.remove(gone.data(), gone.size()), want);
        } else if (op == 2) {
            // Compaction: live rows in order, ids kept.
            const std::vector<std::uint32_t> rows = m.live_rows();
            const std::int64_t next = m.next_id();
            m = m.take_rows(rows.data(), rows.size());
            for (auto& [id, row] : model)
                row = std::lower_bound(rows.begin(), rows.end(), static_cast<std::uint32_t>(row)) - rows.begin();
            EXPECT_EQ(m.next_id(), next);
            EXPECT_EQ(m.removed(), 0u);
        } else {
            // An add undone.
            const std::uint64_t before = m.len();
            const std::int64_t next = m.next_id();
            m.add(nullptr, 30);
            m.undo_adds_after(before);
            EXPECT_EQ(m.next_id(), next);
        }
        expect_model(m, model);
    }
}

TEST(IdMap, FilesReadAndMapped) {
    TempDir dir;
    for (bool identity : {true, false}) {
        IdMap m;
        m.add(nullptr, 100);
        if (!identity) {
            const Ids own = {-7, 1LL << 40};
            m.add(own.data(), own.size());
        }
        const Ids gone = {3, 64, 99};
        m.remove(gone.data(), gone.size());
        const std::string path = dir.path(identity ? "a.tnid" : "b.tnid");
        m.write(path);
        for (bool map : {false, true}) {
            SCOPED_TRACE(tarnel::cat("identity ", identity, " map ", map));
            const IdMap back = IdMap::load(path, map);
            EXPECT_EQ(back.is_mapped(), map);
            EXPECT_EQ(back.identity(), identity);
            EXPECT_EQ(back.len(), m.len());
            EXPECT_EQ(back.next_id(), m.next_id());
            EXPECT_EQ(back.live_ids(), m.live_ids());
            EXPECT_EQ(back.row_of(64), -1);
            EXPECT_EQ(back.row_of(65), 65);
            if (!identity) {
                EXPECT_EQ(back.row_of(1LL << 40), 101);
            }
            if (map) {
                IdMap copy = back;
                EXPECT_THROW(copy.remove(gone.data(), 1), InvalidArgument);
                EXPECT_THROW(copy.add(nullptr, 1), InvalidArgument);
            }
        }
    }
}

TEST(IdMap, DamagedFilesAreRefused) {
    TempDir dir;
    IdMap m;
    const Ids own = {5, 6, 7};
    m.add(own.data(), own.size());
    m.write(dir.path("ok.tnid"));
    auto bytes = tarnel::test_support::slurp(dir.path("ok.tnid"));
    auto damaged = [&](std::size_t at, std::uint8_t value) {
        auto b = bytes;
        b[at] = value;
        return dir.put("bad.tnid", b);
    };
    // A live id twice (row 1's id made row 0's), the removed count, a bit past n.
    EXPECT_THROW(IdMap::load(damaged(64 + 8 + 8, 5)), tarnel::IoError);
    EXPECT_THROW(IdMap::load(damaged(16, 1)), tarnel::IoError);
    EXPECT_THROW(IdMap::load(damaged(64, 0xff)), tarnel::IoError);
    auto cut = bytes;
    cut.pop_back();
    EXPECT_THROW(IdMap::load(dir.put("cut.tnid", cut), true), tarnel::IoError);
}

TEST(IdMap, FileAfterUndoneAddsLoads) {
    // The table grown for adds that were undone is larger than a file of the
    // rows left may declare.
    TempDir dir;
    for (bool identity : {true, false}) {
        IdMap m;
        m.add(nullptr, 3);
        if (!identity) {
            const Ids own = {-7};
            m.add(own.data(), own.size());
        }
        const Ids before = m.live_ids();
        const std::int64_t next = m.next_id();
        Ids many;
        for (std::int64_t i = 0; i < 200; ++i) many.push_back(1000 + i);
        m.add(many.data(), many.size());
        const std::uint64_t bytes = m.byte_size();
        m.undo_adds_after(before.size());
        EXPECT_EQ(m.next_id(), next);
        // Back in the form it had: ids implied again, or a table sized for the rows left.
        EXPECT_EQ(m.identity(), identity);
        EXPECT_LT(m.byte_size(), bytes);
        if (identity) {
            EXPECT_EQ(m.byte_size(), 8u);
        }
        m.write(dir.path("undone.tnid"));
        for (bool map : {false, true}) {
            SCOPED_TRACE(tarnel::cat("identity ", identity, " map ", map));
            const IdMap back = IdMap::load(dir.path("undone.tnid"), map);
            EXPECT_EQ(back.live_ids(), before);
            EXPECT_EQ(back.next_id(), next);
            EXPECT_EQ(back.row_of(1000), -1);
            for (std::size_t r = 0; r < before.size(); ++r)
                EXPECT_EQ(back.row_of(before[r]), static_cast<std::int64_t>(r));
        }
    }
}

TEST(IdMap, FileWithNoRowsButIdsLoads) {
    // Every row removed and compacted away: no ids stored, but not identity
    // (the ids already handed out stay used).
    TempDir dir;
    IdMap m;
    m.add(nullptr, 2);
    const Ids all = {0, 1};
    m.remove(all.data(), all.size());
    const std::vector<std::uint32_t> live = m.live_rows();
    const IdMap empty = m.take_rows(live.data(), live.size());
    EXPECT_FALSE(empty.identity());
    empty.write(dir.path("empty.tnid"));
    for (bool map : {false, true}) {
        const IdMap back = IdMap::load(dir.path("empty.tnid"), map);
        EXPECT_EQ(back.len(), 0u);
        EXPECT_EQ(back.next_id(), 2);
        EXPECT_EQ(back.row_of(0), -1);
        if (!map) {
            IdMap grown = back;
            grown.add(nullptr, 1);
            EXPECT_EQ(grown.live_ids(), Ids{2});
        }
    }
}

TEST(IdMap, FileHoldingTheLargestIdLoads) {
    // No id follows the largest: next_id stays at it, and its file holds an
    // id equal to next_id.
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    TempDir dir;
    IdMap m;
    const Ids own = {0, top};
    m.add(own.data(), own.size());
    EXPECT_EQ(m.next_id(), top);
    m.write(dir.path("top.tnid"));
    for (bool map : {false, true}) {
        const IdMap back = IdMap::load(dir.path("top.tnid"), map);
        EXPECT_EQ(back.next_id(), top);
        EXPECT_EQ(back.row_of(top), 1);
        EXPECT_EQ(back.live_ids(), own);
    }
}

TEST(IdMap, NegativeNextIdIsRefused) {
    // A map hands out default ids from next_id on, which starts at 0 and
    // only grows: a file with a negative one would hand out -1.
    TempDir dir;
    IdMap m;
    m.add(nullptr, 2);
    const IdMap empty = m.take_rows(nullptr, 0);
    EXPECT_FALSE(empty.identity());
    empty.write(dir.path("empty.tnid"));
    auto bytes = tarnel::test_support::slurp(dir.path("empty.tnid"));
    for (std::size_t i = 24; i < 32; ++i) bytes[i] = 0xff;  // next_id -1
    const std::string path = dir.put("negative.tnid", bytes);
    EXPECT_THROW(IdMap::load(path), tarnel::IoError);
    EXPECT_THROW(IdMap::load(path, true), tarnel::IoError);
}
