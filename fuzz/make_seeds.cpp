// Writes the seed corpus of the index-file fuzz targets: a few small valid
// files per format, written by the library itself, among them an empty index
// and a copy under the legacy magic (or in the older version).
//
//     make_fuzz_seeds fuzz/corpus
//
// fills fuzz/corpus/{rank,quant,sign_bitmap,bitmap,normal_quant,id_map,refine,partitions}/. The
// output is the same on every run, so regenerating only shows up in git when
// a format changes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/index_file.hpp"
#include "bitmap.hpp"
#include "id_map.hpp"
#include "normal_quant.hpp"
#include "partitions.hpp"
#include "quant.hpp"
#include "rank.hpp"
#include "refine.hpp"
#include "sign_bitmap.hpp"

namespace {

namespace fs = std::filesystem;

// Reproducible floats in [-1, 1), independent of the standard library's
// distributions.
std::vector<float> vectors(std::uint64_t n, std::uint64_t dim, std::uint64_t seed) {
    std::vector<float> out(n * dim);
    std::uint64_t x = seed;
    for (float& v : out) {
        x += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        v = static_cast<float>(z >> 40) / static_cast<float>(1u << 23) - 1.0f;
    }
    return out;
}

class Seeds {
public:
    Seeds(const fs::path& root, const char* format) : dir_(root / format) { fs::create_directories(dir_); }

    // Writes `index` as `name`; with a legacy magic, writes it again under
    // "legacy_<name>" with that magic in place of the current one.
    template <class Index>
    void put(const std::string& name, const Index& index, const char* legacy_magic = nullptr) {
        const std::string path = (dir_ / name).string();
        index.write(path);
        std::printf("%s\n", path.c_str());
        if (!legacy_magic) return;
        std::vector<char> bytes = get(name);
        std::copy(legacy_magic, legacy_magic + 4, bytes.begin());
        put_bytes("legacy_" + name, bytes);
    }

    // The bytes of seed `name`.
    std::vector<char> get(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void put_bytes(const std::string& name, const std::vector<char>& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::printf("%s\n", path.c_str());
    }

private:
    fs::path dir_;
};

template <class Index, class... Shape>
Index filled(std::uint64_t n, std::uint64_t seed, std::uint64_t dim, Shape... shape) {
    Index index(dim, shape...);
    const std::vector<float> x = vectors(n, dim, seed);
    index.add(x.data(), x.size());
    return index;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    using namespace tarnel;

    Seeds rank(root, "rank");
    rank.put("empty_d2.tnr", Rank(2));
    rank.put("d2_n3.tnr", filled<Rank>(3, 1, 2));
    rank.put("d8_n3.tnr", filled<Rank>(3, 2, 8), io::RANK_FORMAT.legacy_magic);
    rank.put("d37_n2.tnr", filled<Rank>(2, 3, 37));

    Seeds quant(root, "quant");
    quant.put("empty_b4_d16.tnrq", RankQuant(16, 4));
    quant.put("b1_d16_n2.tnrq", filled<RankQuant>(2, 4, 16, std::uint8_t{1}));
    quant.put("b2_d16_n3.tnrq", filled<RankQuant>(3, 5, 16, std::uint8_t{2}), io::RANKQUANT_FORMAT.legacy_magic);
    quant.put("b4_d48_n2.tnrq", filled<RankQuant>(2, 6, 48, std::uint8_t{4}));

    Seeds sign(root, "sign_bitmap");
    sign.put("empty_d64.tnsb", SignBitmap(64));
    sign.put("d64_n3.tnsb", filled<SignBitmap>(3, 7, 64), io::SIGN_BITMAP_FORMAT.legacy_magic);
    sign.put("d192_n2.tnsb", filled<SignBitmap>(2, 8, 192));

    Seeds bitmap(root, "bitmap");
    bitmap.put("empty_d64_t3.tnbm", Bitmap(64, 3));
    bitmap.put("d64_t5_n3.tnbm", filled<Bitmap>(3, 9, 64, std::uint64_t{5}), io::BITMAP_FORMAT.legacy_magic);
    bitmap.put("d128_t17_n2.tnbm", filled<Bitmap>(2, 10, 128, std::uint64_t{17}));
    bitmap.put("d64_t63_n2.tnbm", filled<Bitmap>(2, 11, 64, std::uint64_t{63}));

    // Version 2 as written, and each as version 1 too: the same header
    // fields with the rows right after them.
    Seeds normal(root, "normal_quant");
    auto put_normal = [&](const std::string& name, const NormalRankQuant& index) {
        normal.put(name, index);
        const std::vector<char> v2 = normal.get(name);
        constexpr std::size_t v1_header = 14;
        if (v2.size() < io::MAP_ALIGN || v2[4] != 2) {
            std::fprintf(stderr, "%s: not a version-2 file\n", name.c_str());
            std::exit(1);
        }
        std::vector<char> v1(v2.begin(), v2.begin() + v1_header);
        v1[4] = 1;
        v1.insert(v1.end(), v2.begin() + io::MAP_ALIGN, v2.end());
        normal.put_bytes("v1_" + name, v1);
    };
    put_normal("empty_b4_d16.tnnq", NormalRankQuant(16, 4));
    put_normal("b2_d7_n3.tnnq", filled<NormalRankQuant>(3, 12, 7, std::uint8_t{2}));
    put_normal("b3_d20_n2.tnnq", filled<NormalRankQuant>(2, 13, 20, std::uint8_t{3}));
    put_normal("b4_d64_n2.tnnq", filled<NormalRankQuant>(2, 14, 64, std::uint8_t{4}));
    put_normal("b5_d33_n2.tnnq", filled<NormalRankQuant>(2, 15, 33, std::uint8_t{5}));
    put_normal("b4_d16_n24.tnnq", filled<NormalRankQuant>(24, 16, 16, std::uint8_t{4}));
    // The last row's last byte (padding codes) set: a read load refuses the
    // file, a mapped one takes it unread.
    std::vector<char> bad = normal.get("b3_d20_n2.tnnq");
    bad.back() = static_cast<char>(0xFF);
    normal.put_bytes("bad_row_b3_d20_n2.tnnq", bad);

    constexpr std::int64_t max_id = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min_id = std::numeric_limits<std::int64_t>::min();
    Seeds ids(root, "id_map");
    ids.put("empty.tnid", IdMap());
    IdMap identity;
    identity.add(nullptr, 70);
    const std::vector<std::int64_t> identity_gone = {3, 64, 69};
    identity.remove(identity_gone.data(), identity_gone.size());
    ids.put("identity_n70_removed3.tnid", identity);
    IdMap own;
    std::vector<std::int64_t> own_ids;
    for (std::int64_t i = 0; i < 40; ++i) own_ids.push_back(1000 - 37 * i);
    own.add(own_ids.data(), own_ids.size());
    own.add(nullptr, 5);
    const std::vector<std::int64_t> own_gone = {1000, 593, 1001};
    own.remove(own_gone.data(), own_gone.size());
    ids.put("ids_n45_removed3.tnid", own);
    const std::vector<std::uint32_t> live = own.live_rows();
    ids.put("ids_compacted_n42.tnid", own.take_rows(live.data(), live.size()));
    ids.put("ids_compacted_empty.tnid", own.take_rows(nullptr, 0));
    IdMap edges;
    const std::vector<std::int64_t> edge_ids = {-5, -2, min_id, max_id - 1, std::int64_t{1} << 62, 0};
    edges.add(edge_ids.data(), edge_ids.size());
    const std::vector<std::int64_t> edges_gone = {-2};
    edges.remove(edges_gone.data(), edges_gone.size());
    ids.put("negative_huge_n6_removed1.tnid", edges);
    IdMap top;
    const std::vector<std::int64_t> top_ids = {0, max_id};
    top.add(top_ids.data(), top_ids.size());
    ids.put("max_id_n2.tnid", top);

    Seeds refine(root, "refine");
    refine.put("empty_f16_d8.tnrf", Refine(8, RefineKind::kFloat16));
    refine.put("f16_d7_n3.tnrf", filled<Refine>(3, 17, 7, RefineKind::kFloat16));
    refine.put("f16_d33_n2.tnrf", filled<Refine>(2, 18, 33, RefineKind::kFloat16));
    refine.put("i8_d5_n4.tnrf", filled<Refine>(4, 19, 5, RefineKind::kInt8));
    refine.put("i8_d64_n2.tnrf", filled<Refine>(2, 20, 64, RefineKind::kInt8));
    // A zero row: scale 0, codes 0.
    Refine zero(6, RefineKind::kInt8);
    const std::vector<float> zeros(6, 0.0f);
    zero.add(zeros.data(), zeros.size());
    refine.put("i8_zero_d6_n1.tnrf", zero);
    // Row 1's last half made infinite: a read load refuses the file, a mapped
    // one takes it unread.
    std::vector<char> bad_half = refine.get("f16_d7_n3.tnrf");
    bad_half[4096 + 2 * 14 - 1] = static_cast<char>(0x7C);
    bad_half[4096 + 2 * 14 - 2] = 0;
    refine.put_bytes("bad_half_f16_d7_n3.tnrf", bad_half);
    // Centroids drawn like the rows; some lists stay empty.
    Seeds parts(root, "partitions");
    auto partitions = [](std::uint64_t n, std::uint64_t nlist, std::uint64_t seed, std::uint64_t dim,
                         std::uint8_t bits) {
        const std::vector<float> c = vectors(nlist, dim, seed + 100);
        Partitions p(dim, bits, c.data(), nlist);
        const std::vector<float> x = vectors(n, dim, seed);
        p.add(x.data(), x.size());
        return p;
    };
    parts.put("empty_b4_d16_l2.tnpl", partitions(0, 2, 20, 16, 4));
    parts.put("b2_d7_l3_n5.tnpl", partitions(5, 3, 21, 7, 2));
    parts.put("b3_d20_l4_n9.tnpl", partitions(9, 4, 22, 20, 3));
    parts.put("b5_d33_l1_n3.tnpl", partitions(3, 1, 23, 33, 5));
    parts.put("b4_d16_l8_n24.tnpl", partitions(24, 8, 24, 16, 4));
    return 0;
}
