// The console's own hashes (engine/integrity.hpp), planned from the headers
// that dumplayout.hpp reads and checked over one front-to-back pass of the
// file. Every region hashed and every table of hashes read lies within the
// file: the headers are checked against its size before anything is
// planned, and a check whose region does not fit is a failure, not a read.
#include "engine/integrity.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/byteorder.hpp"
#include "core/digest.hpp"
#include "dump/hashcheck.hpp"
#include "engine/error.hpp"
#include "workers/pipeline.hpp"

namespace engine {
namespace detail {
namespace {

namespace l = layout;

using digest = sha256_digest;
static_assert(std::tuple_size_v<digest> == l::sha256_size);

bool same(const digest& d, const std::uint8_t* expected) { return std::memcmp(d.data(), expected, d.size()) == 0; }

std::string hex(std::uint64_t v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return "0x" + out;
}

// One SHA-256 over a whole region, against an expected value.
struct whole_check {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    digest expected{};
    hash_fault failure;
    sha256 hash;
    std::uint64_t done = 0;
};

// The SHA-256 of each block of a level against the table of hashes that
// covers it (the level above, or the master hash), the last block
// zero-padded.
struct block_check {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t block_size = 0;
    std::uint64_t table_at = 0;  // file offset of the hash of block 0
    hash_fault where;            // its place and level, for a failure
    sha256 hash;
    std::uint64_t done = 0;
    std::uint64_t in_block = 0;
    std::uint64_t block = 0;
    std::uint64_t bad = 0;
    std::uint64_t first_bad = 0;
    bytes table;  // the hashes of blocks table_first, table_first + 1, ...
    std::uint64_t table_first = 0;
    // A streamed file's: the whole table, kept from the bytes fed.
    bytes kept;
    // The hashes of blocks waiting_first, waiting_first + 1, ... whose table
    // lay beyond the bytes fed when they ended (a file still being written
    // holds it only later; a RomFS's level 2 follows level 3)
    std::vector<digest> waiting;
    std::uint64_t waiting_first = 0;
};

constexpr std::uint64_t table_window = 2048;  // hashes read at a time: 64 KiB
const std::uint8_t zeros[4096] = {};

}  // namespace

struct hash_check::impl {
    const dump_file& file;
    bool active = true;
    hash_faults failures;  // found while planning and in the pass, in order
    std::vector<whole_check> wholes;
    std::vector<block_check> blocks;
    std::uint64_t end = 0;
    std::array<std::uint64_t, lanes> fed{};  // where each lane's bytes end

    bool while_written = false;
    bool streamed = false;

    impl(const dump_file& f, hash_check::feeding how)
        : file(f),
          while_written(how != hash_check::feeding::whole_file),
          streamed(how == hash_check::feeding::streamed) {}

    void feed_lane(std::size_t lane, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        if (!active || offset != fed[lane]) return;
        fed[lane] += n;
        if (offset >= end) return;
        if (lane == 0) {
            for (whole_check& c : wholes) feed_whole(c, offset, data, n);
        } else {
            if (streamed) keep_tables(offset, data, n);
            for (block_check& c : blocks) feed_blocks(c, offset, data, n);
        }
    }

    void failure(hash_fault f) { failures.push_back(f); }
    void failure(hash_fault place, hash_fault::kind what) {
        place.what = what;
        failures.push_back(place);
    }

    void whole(std::uint64_t offset, std::uint64_t size, const std::uint8_t* expected, hash_fault what) {
        whole_check c;
        c.offset = offset;
        c.size = size;
        std::memcpy(c.expected.data(), expected, c.expected.size());
        c.failure = what;
        end = std::max(end, offset + size);
        wholes.push_back(std::move(c));
    }

    // level: [offset, offset + size) in the file; its hashes at table_at,
    // table_size bytes there.
    void level_check(std::uint64_t offset, std::uint64_t size, std::uint64_t block_size, std::uint64_t table_at,
                     std::uint64_t table_size, hash_fault where) {
        const std::uint64_t count = (size + block_size - 1) / block_size;
        if (count > table_size / l::sha256_size) return failure(where, hash_fault::kind::level_table);
        if (size == 0) return;
        block_check c;
        c.offset = offset;
        c.size = size;
        c.block_size = block_size;
        c.table_at = table_at;
        c.where = where;
        if (streamed) c.kept.resize(static_cast<std::size_t>(count * l::sha256_size));
        end = std::max(end, offset + size);
        blocks.push_back(std::move(c));
    }

    // ---- planning

    void plan_cia(bool dump_mode) {
        using cause = hash_fault::cause;
        auto not_cia = [&](cause why) {
            hash_fault f;
            f.why = why;
            if (dump_mode) failure(f);
            active = false;
        };
        const auto h = read_cia_header(file);
        if (!h) return not_cia(cause::regions);
        const auto t = read_tmd(file, *h);
        if (!t) return not_cia(cause::tmd);
        const auto contents = cia_contents(file, *h, *t);
        if (!contents) return not_cia(cause::content_past_end);
        std::uint64_t sum = 0;
        for (const content& c : *contents) sum += c.size;
        if (contents->empty() || sum != h->content_size) return not_cia(cause::content_sizes);

        // the TMD, in memory: the header's hash over the info records, each
        // info record's over the chunk records it covers
        if (!same(sha256_of(t->infos.data(), t->infos.size()), t->header.data() + l::tmd_info_sha))
            failure({}, hash_fault::kind::tmd_header);
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint8_t* r = t->infos.data() + i * l::tmd_info;
            const std::uint64_t first = be16(r);
            const std::uint64_t count = be16(r + 2);
            if (count == 0) continue;
            hash_fault record;
            record.record = i;
            record.first = first;
            record.last = first + count - 1;
            if (first + count > t->count()) {
                failure(record, hash_fault::kind::tmd_info_range);
                continue;
            }
            if (!same(sha256_of(t->chunks.data() + first * l::tmd_chunk, count * l::tmd_chunk), r + 4))
                failure(record, hash_fault::kind::tmd_info);
        }

        for (const content& c : *contents) {
            const chunk_record r = t->chunk(c.record);
            hash_fault name;
            name.index = r.index;
            // an encrypted content's hash is of its plaintext: not checked here
            if ((c.type & l::encrypted_content) != 0) continue;
            name.what = hash_fault::kind::content;
            whole(c.offset, c.size, r.sha256, name);
            plan_ncch(c.offset, c.size, name, false);
        }
    }

    void plan_ncsd() {
        const auto p = ncsd_partition0(file);
        hash_fault name;
        name.partition = true;
        if (!p) {
            name.why = hash_fault::cause::not_a_cartridge;
            return failure(name);
        }
        plan_ncch(p->offset, p->length, name, true);
    }

    // The NCCH container at `at`, which may take `room` bytes (within the
    // file).
    void plan_ncch(std::uint64_t at, std::uint64_t room, const hash_fault& name, bool required) {
        using kind = hash_fault::kind;
        if (room < l::ncch_header) return;
        const auto n = read_ncch(file, at);
        if (!n) return;
        if (std::memcmp(n->raw.data() + l::ncch_magic, "NCCH", 4) != 0) {
            if (required) failure(name, kind::no_ncch);
            return;
        }
        // an encrypted NCCH's hashes are of its plaintext
        if ((n->flags7 & l::nocrypto) == 0 || (n->flags7 & l::seedcrypto) != 0) return;
        if (n->size < l::ncch_header || n->size > room) return failure(name, kind::ncch_size);

        auto within = [&](std::uint64_t off, std::uint64_t size) {
            return off >= l::ncch_header && off <= n->size && size <= n->size - off;
        };
        if (n->exefs_size > 0) {
            if (!within(n->exefs_off, n->exefs_size) || n->exefs_hash_size > n->exefs_size)
                failure(name, kind::exefs_outside);
            else
                whole(at + n->exefs_off, n->exefs_hash_size, n->raw.data() + l::ncch_exefs_sha,
                      with(name, kind::exefs_super_block));
        }
        if (n->romfssize == 0) return;
        if (!within(n->romfsoff, n->romfssize) || n->romfs_hash_size > n->romfssize)
            return failure(name, kind::romfs_outside);
        const std::uint64_t romfs = at + n->romfsoff;
        whole(romfs, n->romfs_hash_size, n->raw.data() + l::ncch_romfs_sha, with(name, kind::romfs_super_block));
        const auto header = n->romfssize >= l::ivfc_header ? file.read(romfs, l::ivfc_header) : std::nullopt;
        const auto v = header ? parse_ivfc(header->data(), header->size()) : std::nullopt;
        if (!v) return failure(name, kind::no_ivfc);
        for (int i = 0; i < 3; ++i)
            if (v->levels[i].offset > n->romfssize || v->levels[i].size > n->romfssize - v->levels[i].offset)
                return failure(level(name, i + 1), kind::level_outside);
        const ivfc_level& one = v->levels[0];
        const ivfc_level& two = v->levels[1];
        const ivfc_level& three = v->levels[2];
        level_check(romfs + one.offset, one.size, one.block_size, romfs + l::ivfc_master, v->master_size,
                    level(name, 1));
        level_check(romfs + two.offset, two.size, two.block_size, romfs + one.offset, one.size, level(name, 2));
        level_check(romfs + three.offset, three.size, three.block_size, romfs + two.offset, two.size, level(name, 3));
    }

    static hash_fault with(hash_fault place, hash_fault::kind what) {
        place.what = what;
        return place;
    }
    static hash_fault level(hash_fault place, int n) {
        place.level = n;
        return place;
    }

    // ---- the pass

    void feed_whole(whole_check& c, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        const std::uint64_t from = std::max(offset, c.offset);
        const std::uint64_t to = std::min(offset + n, c.offset + c.size);
        if (from >= to) return;
        c.hash.update(data + (from - offset), static_cast<std::size_t>(to - from));
        c.done += to - from;
    }

    // The table's hash of block, which lies before fed_to.
    const std::uint8_t* expected_hash(block_check& c, std::uint64_t block, std::uint64_t fed_to) {
        if (streamed) return c.kept.data() + block * l::sha256_size;
        const std::uint64_t have = c.table.size() / l::sha256_size;
        if (block < c.table_first || block >= c.table_first + have) {
            const std::uint64_t count = (c.size + c.block_size - 1) / c.block_size;
            const std::uint64_t at = c.table_at + block * l::sha256_size;
            const std::uint64_t take =
                std::min({table_window, count - block, (std::max(fed_to, at + l::sha256_size) - at) / l::sha256_size});
            auto t = file.read(c.table_at + block * l::sha256_size, take * l::sha256_size);
            if (!t) fail("the file changed while its hashes were checked");
            c.table = std::move(*t);
            c.table_first = block;
        }
        return c.table.data() + (block - c.table_first) * l::sha256_size;
    }

    void compare_block(block_check& c, std::uint64_t block, const digest& d, std::uint64_t fed_to) {
        if (!same(d, expected_hash(c, block, fed_to))) {
            if (c.bad++ == 0) c.first_bad = block;
        }
    }

    void compare_waiting(block_check& c, std::uint64_t fed_to) {
        for (std::size_t i = 0; i < c.waiting.size(); ++i) compare_block(c, c.waiting_first + i, c.waiting[i], fed_to);
        c.waiting.clear();
    }

    // fed_to: where the bytes fed so far end
    void end_block(block_check& c, std::uint64_t fed_to) {
        if (c.in_block < c.block_size) {  // the last block, zero-padded
            for (std::uint64_t left = c.block_size - c.in_block; left > 0;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof zeros));
                c.hash.update(zeros, n);
                left -= n;
            }
        }
        const digest d = c.hash.finish();
        if (c.table_at + (c.block + 1) * l::sha256_size <= fed_to) {
            compare_waiting(c, fed_to);
            compare_block(c, c.block, d, fed_to);
        } else {
            if (c.waiting.empty()) c.waiting_first = c.block;
            c.waiting.push_back(d);
        }
        c.hash.restart();
        ++c.block;
        c.in_block = 0;
    }

    void feed_blocks(block_check& c, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        const std::uint64_t from = std::max(offset, c.offset);
        const std::uint64_t to = std::min(offset + n, c.offset + c.size);
        if (from >= to) return;
        const std::uint8_t* p = data + (from - offset);
        std::uint64_t left = to - from;
        while (left > 0) {
            const std::uint64_t take = std::min(left, c.block_size - c.in_block);
            c.hash.update(p, static_cast<std::size_t>(take));
            p += take;
            left -= take;
            c.in_block += take;
            c.done += take;
            if (c.in_block == c.block_size || c.done == c.size) end_block(c, fed_to(offset + n));
        }
        if (!c.waiting.empty() &&
            c.table_at + (c.waiting_first + c.waiting.size()) * l::sha256_size <= fed_to(offset + n))
            compare_waiting(c, fed_to(offset + n));
    }

    // A streamed file's bytes that lie in a table of hashes, kept as they
    // pass, by the block lane itself before it hashes the same bytes (only
    // that lane reads the tables).
    void keep_tables(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        for (block_check& c : blocks) {
            const std::uint64_t from = std::max(offset, c.table_at);
            const std::uint64_t to = std::min<std::uint64_t>(offset + n, c.table_at + c.kept.size());
            if (from < to)
                std::memcpy(c.kept.data() + (from - c.table_at), data + (from - offset),
                            static_cast<std::size_t>(to - from));
        }
    }

    // Where the bytes fed end, as far as reading the file goes: a file fed
    // while still written holds only those; a whole file holds everything.
    std::uint64_t fed_to(std::uint64_t chunk_end) const {
        return while_written ? chunk_end : std::numeric_limits<std::uint64_t>::max();
    }
};

hash_check::hash_check(const dump_file& f, mode m, feeding how) : impl_(std::make_unique<impl>(f, how)) {
    if (m == mode::dump && is_ncsd(f))
        impl_->plan_ncsd();
    else
        impl_->plan_cia(m == mode::dump);
}

hash_check::~hash_check() = default;

bool hash_check::active() const { return impl_->active; }

std::uint64_t hash_check::end() const { return impl_->end; }

void hash_check::feed(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    for (std::size_t lane = 0; lane < lanes; ++lane) impl_->feed_lane(lane, offset, data, n);
}

void hash_check::feed_lane(std::size_t lane, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    impl_->feed_lane(lane, offset, data, n);
}

std::uint64_t hash_check::fed() const { return *std::min_element(impl_->fed.begin(), impl_->fed.end()); }

hash_failures hash_check::finish() {
    hash_failures out;
    for (const hash_fault& f : finish_faults()) out.push_back(describe(f));
    return out;
}

hash_faults hash_check::finish_faults() {
    impl& d = *impl_;
    if (!d.active) return d.failures;
    for (block_check& c : d.blocks) d.compare_waiting(c, std::numeric_limits<std::uint64_t>::max());
    for (whole_check& c : d.wholes) {
        if (c.done != c.size || !same(c.hash.finish(), c.expected.data())) d.failure(c.failure);
    }
    for (block_check& c : d.blocks) {
        if (c.done != c.size) {
            d.failure(c.where, hash_fault::kind::level_unread);
        } else if (c.bad > 0) {
            hash_fault f = c.where;
            f.block = c.first_bad;
            f.blocks = c.bad;
            d.failure(f, hash_fault::kind::level_block);
        }
    }
    return d.failures;
}

}  // namespace detail

std::string describe(const hash_fault& f) {
    using kind = hash_fault::kind;
    using cause = hash_fault::cause;
    if (f.what == kind::no_layout) {
        switch (f.why) {
            case cause::regions:
                return "not a CIA whose hashes can be checked: its header's regions do not fit the file";
            case cause::tmd:
                return "not a CIA whose hashes can be checked: its TMD is of no known signature type, or its records "
                       "do not fit it";
            case cause::content_past_end:
                return "not a CIA whose hashes can be checked: a content runs past the end of the file";
            case cause::content_sizes:
                return "not a CIA whose hashes can be checked: its contents' sizes do not add up to the content size "
                       "its header gives";
            case cause::not_a_cartridge:
            case cause::none:
                break;
        }
        return "not a cartridge image whose partition 0 can be read";
    }
    if (f.what == kind::tmd_header) return "TMD: the header's SHA-256 does not match the content info records";
    const std::string record = "TMD: content info record " + std::to_string(f.record);
    if (f.what == kind::tmd_info_range) return record + " covers chunk records the TMD does not have";
    if (f.what == kind::tmd_info)
        return record + ": SHA-256 does not match chunk records " + std::to_string(f.first) + " to " +
               std::to_string(f.last);
    const std::string name = (f.partition ? "partition " : "content ") + std::to_string(f.index);
    const std::string level = name + ": RomFS level " + std::to_string(f.level);
    const std::string table = f.level <= 1 ? "the master hash" : "level " + std::to_string(f.level - 1);
    switch (f.what) {
        case kind::content:
            return name + ": SHA-256 does not match the TMD";
        case kind::no_ncch:
            return name + ": no NCCH header";
        case kind::ncch_size:
            return name + ": the NCCH's size does not fit its place";
        case kind::exefs_outside:
            return name + ": the ExeFS or its hash region lies outside the NCCH";
        case kind::exefs_super_block:
            return name + ": the ExeFS superblock SHA-256 (NCCH header " + detail::hex(detail::layout::ncch_exefs_sha) +
                   ") does not match the ExeFS";
        case kind::romfs_outside:
            return name + ": the RomFS or its hash region lies outside the NCCH";
        case kind::romfs_super_block:
            return name + ": the RomFS superblock SHA-256 (NCCH header " + detail::hex(detail::layout::ncch_romfs_sha) +
                   ") does not match the RomFS header and master hash";
        case kind::no_ivfc:
            return name + ": the RomFS does not begin with a readable IVFC header";
        case kind::level_outside:
            return level + " lies outside the RomFS";
        case kind::level_table:
            return level + ": " + table + " holds fewer hashes than the level has blocks";
        case kind::level_unread:
            return level + ": not read whole";
        case kind::level_block: {
            std::string s = level + ", block " + std::to_string(f.block) + ": SHA-256 does not match " + table;
            if (f.blocks > 1) s += " (" + std::to_string(f.blocks) + " blocks fail)";
            return s;
        }
        default:
            break;
    }
    return name;
}

hash_failures check_dump_hashes(const std::string& path, progress& p) {
    hash_failures out;
    for (const hash_fault& f : find_hash_faults(path, p)) out.push_back(describe(f));
    return out;
}

hash_faults find_hash_faults(const std::string& path, progress& p) {
    p.begin(stage::digest, 0);
    const detail::dump_file f(path, "dump");
    detail::hash_check check(f, detail::hash_check::mode::dump);
    const std::uint64_t end = std::min(check.end(), f.size());
    p.set_total(end);
    f.sequential();
    // A large file's lanes hash on threads of their own, each from the very
    // buffer a chunk was read into, while the next chunks are read; at most
    // a few chunks are on their way (memory stays bounded).
    struct chunk {
        std::uint64_t offset = 0;
        bytes data;
        std::size_t n = 0;
    };
    constexpr std::uint64_t threaded_from = std::uint64_t{64} << 20;
    constexpr std::size_t in_flight = 4;
    std::optional<detail::pipeline<chunk>> lanes;
    if (end >= threaded_from) {
        std::vector<detail::pipeline<chunk>::stage> stages;
        for (std::size_t k = 0; k < detail::hash_check::lanes; ++k)
            stages.emplace_back([&check, k](chunk& c, const std::atomic<bool>&) {
                check.feed_lane(k, c.offset, c.data.data(), c.n);
                return true;
            });
        lanes.emplace(std::move(stages), in_flight, p);
        if (!lanes->threaded()) lanes.reset();  // no thread: on this one then
    }
    constexpr std::size_t chunk_size = std::size_t{1} << 20;
    const auto buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(end, chunk_size));
    bytes buffer(buffer_size);
    for (std::uint64_t at = 0; at < end;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, chunk_size));
        const std::size_t got = f.read_at(at, buffer.data(), n);
        if (lanes) {
            lanes->push(chunk{at, std::move(buffer), got});
            std::optional<chunk> spare = lanes->reclaim();
            buffer = spare ? std::move(spare->data) : bytes(buffer_size);
        } else {
            check.feed(at, buffer.data(), got);
        }
        p.advance(got);
        at += got;
        if (got < n) break;  // shrank meanwhile: the checks not fed whole fail
    }
    if (lanes) lanes->finish();
    return check.finish_faults();
}

bool presents_as_cia_for_checks(const std::string& path) {
    const detail::dump_file f(path, "dump");
    return detail::hash_check(f, detail::hash_check::mode::output).active();
}

}  // namespace engine
