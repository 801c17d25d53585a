// The id map file: "TNID", u8 version 1, three zero bytes, then u64 n, u64
// removed, i64 next_id, u64 table slots, u64 flags (bit 0: identity) and
// zeros up to byte 64. Then the live bitmap (ceil(n / 64) u64), and unless
// identity the ids (n i64) and the table (slots u32, each a row or
// 0xFFFFFFFF). Little-endian. Every section starts 8-byte aligned, so a
// mapped file is used in place.
//
// A read file is checked whole (the bitmap against `removed`, the ids unique
// among live rows and below next_id, bar the largest id, which next_id stays
// at) and its table rebuilt; a mapped one gets the header, the length and the
// bitmap checked, and its table is used as it is (every probe is bounded and
// checked against the ids).
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/checks.hpp"
#include "base/index_file.hpp"
#include "id_map.hpp"

namespace tarnel {

namespace {

constexpr io::FileFormat ID_MAP_FORMAT{"TNID", "TNID", "IdMap", 64};
constexpr std::uint64_t kIdentity = 1;
constexpr std::int64_t kLargestId = std::numeric_limits<std::int64_t>::max();

std::uint64_t get_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void put_u64(io::IndexWriter& out, std::uint64_t v) { out.put_u64_payload(&v, 1); }

}  // namespace

struct IdMapFile {
    struct Header {
        std::uint64_t n, removed, slots, flags;
        std::int64_t next_id;
        bool identity() const { return flags & kIdentity; }
        std::uint64_t words() const { return (n + 63) / 64; }
        std::uint64_t payload_bytes() const {
            return words() * 8 + (identity() ? 0 : n * 8 + ((slots * 4 + 7) & ~std::uint64_t{7}));
        }
    };

    static Header read_header(io::Reader& reader) {
        const io::FileFormat& fmt = ID_MAP_FORMAT;
        unsigned char b[59];
        io::read_header_bytes(reader, fmt, b, sizeof b, "header");
        Header h{get_u64(b + 3), get_u64(b + 11), get_u64(b + 27), get_u64(b + 35),
                 static_cast<std::int64_t>(get_u64(b + 19))};
        if (b[0] | b[1] | b[2] || std::any_of(b + 43, b + sizeof b, [](unsigned char c) { return c != 0; }))
            io::throw_invalid_data("TNID header padding is not zero");
        if (h.n > MAX_VECTORS) io::throw_invalid_data(cat("TNID n ", h.n, " exceeds MAX_VECTORS"));
        if (h.removed > h.n) io::throw_invalid_data(cat("TNID removed ", h.removed, " exceeds n ", h.n));
        if (h.flags & ~kIdentity) io::throw_invalid_data(cat("TNID unknown flags ", h.flags));
        // Default ids start at 0 and next_id only grows: a negative one would
        // hand out -1, the id of no row.
        if (h.next_id < 0) io::throw_invalid_data(cat("TNID next_id ", h.next_id, " is negative"));
        if (h.identity() ? (h.slots != 0 || h.next_id != static_cast<std::int64_t>(h.n))
                         : (h.slots < 16 || h.slots > 4 * h.n + 16 || h.slots * 4 < (h.n - h.removed) * 5))
            io::throw_invalid_data(cat("TNID table of ", h.slots, " slots for ", h.n, " rows"));
        return h;
    }

    static void check_words(const Header& h, const std::uint64_t* words) {
        std::uint64_t live = 0;
        for (std::uint64_t w = 0; w < h.words(); ++w) live += static_cast<std::uint64_t>(std::popcount(words[w]));
        if (h.n % 64 != 0 && (words[h.words() - 1] >> (h.n % 64)) != 0)
            io::throw_invalid_data("TNID live bitmap has bits past n");
        if (live != h.n - h.removed)
            io::throw_invalid_data(cat("TNID live bitmap holds ", live, " rows, the header ", h.n - h.removed));
    }

    static IdMap load(const std::string& path, bool map) {
        return io::naming_file(path, [&] {
            const io::FileFormat& fmt = ID_MAP_FORMAT;
            io::InputFile in = io::open_index(path, fmt);
            const Header h = read_header(in.reader);
            io::check_payload_length(in.reader, fmt, in.length, h.payload_bytes());
            IdMap m;
            m.n_ = h.n;
            m.removed_ = h.removed;
            m.next_id_ = m.floor_ = h.next_id;
            m.identity_ = h.identity();
            const std::size_t words = static_cast<std::size_t>(h.words());
            if (map && std::endian::native == std::endian::little) {
                auto file = io::MappedFile::map(in);
                const std::uint8_t* p = file->data() + fmt.header_size;
                m.words_.view = reinterpret_cast<const std::uint64_t*>(p);
                m.words_.view_len = words;
                check_words(h, m.words_.view);
                if (!m.identity_) {
                    m.ids_.view = reinterpret_cast<const std::int64_t*>(p + words * 8);
                    m.ids_.view_len = static_cast<std::size_t>(h.n);
                    m.table_.view = reinterpret_cast<const std::uint32_t*>(p + words * 8 + h.n * 8);
                    m.table_.view_len = static_cast<std::size_t>(h.slots);
                    m.in_table_ = m.used_ = h.n - h.removed;
                }
                // An empty bitmap would leave the view null, which reads as owned.
                static const std::uint64_t kNoWords = 0;
                if (words == 0) m.words_.view = &kNoWords;
                m.keep_ = std::move(file);
                return m;
            }
            m.words_.own = io::read_u64_rows(in.reader, 1, words, nullptr);
            check_words(h, m.words_.own.data());
            if (!m.identity_) {
                BigBuffer<std::uint64_t> ids = io::read_u64_rows(in.reader, 1, h.n, nullptr);
                m.ids_.own.resize(ids.size());
                if (!ids.empty()) std::memcpy(m.ids_.own.data(), ids.data(), ids.size() * 8);
                for (std::uint64_t r = 0; r < h.n; ++r) {
                    const std::int64_t id = m.ids_.own[static_cast<std::size_t>(r)];
                    // No id follows the largest: it leaves next_id at itself.
                    const bool below = id < h.next_id || (id == kLargestId && h.next_id == kLargestId);
                    if (id == kNoId || !below)
                        io::throw_invalid_data(cat("TNID row ", r, " has id ", id, ", not below next_id ", h.next_id));
                }
                // The table is rebuilt from the ids rather than trusted.
                m.table_.own.assign(static_cast<std::size_t>(h.slots), IdMap::kEmpty);
                for (std::uint64_t r = 0; r < h.n; ++r) {
                    if (!m.is_live(r)) continue;
                    if (m.row_of(m.ids_.own[static_cast<std::size_t>(r)]) >= 0)
                        io::throw_invalid_data(cat("TNID id ", m.ids_.own[static_cast<std::size_t>(r)],
                                                   " is live in two rows"));
                    m.insert(static_cast<std::uint32_t>(r));
                }
            }
            return m;
        });
    }

    static void write(const IdMap& m, const std::string& path) {
        io::naming_file(path, [&] {
            const io::FileFormat& fmt = ID_MAP_FORMAT;
            const Header h{m.n_, m.removed_, m.identity_ ? 0 : m.table_.size(), m.identity_ ? kIdentity : 0,
                           m.next_id_};
            io::IndexWriter out(path, fmt);
            out.put_zeros(3);
            put_u64(out, h.n);
            put_u64(out, h.removed);
            put_u64(out, static_cast<std::uint64_t>(h.next_id));
            put_u64(out, h.slots);
            put_u64(out, h.flags);
            out.put_zeros(static_cast<std::size_t>(fmt.header_size - out.position()));
            out.put_u64_payload(m.words_.data(), m.n_words());
            if (!m.identity_) {
                out.put_u64_payload(reinterpret_cast<const std::uint64_t*>(m.ids_.data()), m.ids_.size());
                const std::uint32_t* t = m.table_.data();
                for (std::size_t i = 0; i < m.table_.size(); ++i) out.put_u32(t[i]);
                if (m.table_.size() % 2 != 0) out.put_zeros(4);
            }
            out.commit(h.payload_bytes());
        });
    }
};

void IdMap::write(const std::string& path) const { IdMapFile::write(*this, path); }

IdMap IdMap::load(const std::string& path, bool map) { return IdMapFile::load(path, map); }

}  // namespace tarnel
