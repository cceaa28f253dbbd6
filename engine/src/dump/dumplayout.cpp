#include "dump/dumplayout.hpp"

#include <algorithm>
#include <cstring>

#include "core/byteorder.hpp"
#include "engine/error.hpp"

namespace engine::detail {

namespace l = layout;

dump_file::dump_file(const std::string& path, const std::string& what)
    : owned_(platform::file::open_read(path, what)), file_(&owned_), size_(owned_.size()) {}

dump_file::dump_file(const platform::file& borrowed) : file_(&borrowed), size_(borrowed.size()) {}

dump_file::dump_file(const platform::file& borrowed, std::uint64_t size) : file_(&borrowed), size_(size) {}

dump_file::dump_file(const bytes& first, std::uint64_t size) : memory_(&first), size_(size) {}

const std::string& dump_file::path() const {
    static const std::string in_memory;
    return file_ ? file_->path() : in_memory;
}

std::size_t dump_file::read_memory(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
    if (offset >= memory_->size()) return 0;
    const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(n, memory_->size() - offset));
    std::copy_n(memory_->data() + offset, got, dst);
    return got;
}

std::optional<bytes> dump_file::read(std::uint64_t offset, std::uint64_t n) const {
    if (!holds(offset, n)) return std::nullopt;
    bytes out(static_cast<std::size_t>(n));
    if (read_at(offset, out.data(), out.size()) != out.size()) return std::nullopt;  // shrank meanwhile
    return out;
}

bool dump_file::magic_at(std::uint64_t offset, const char (&magic)[5]) const {
    const auto b = read(offset, 4);
    return b && std::memcmp(b->data(), magic, 4) == 0;
}

std::size_t dump_file::read(std::uint8_t* dst, std::size_t n) {
    const std::size_t done = read_at(pos_, dst, n);
    pos_ += done;
    return done;
}

std::uint32_t dump_file::u32() {
    std::uint8_t b[4] = {0, 0, 0, 0};
    read(b, 4);
    return le32(b);
}

void dump_file::skip(std::int64_t n) {
    if (n < 0) fail("cia: negative skip");
    const auto u = static_cast<std::uint64_t>(n);
    if (pos_ < size_) pos_ = u >= size_ - pos_ ? size_ : pos_ + u;
}

// ---- The extraction's walk.
//
// The file is read as a stream with two primitives: read n (short at the end
// of the file) and skip n (a skip past the end stops at the end). A negative
// skip can only come from a zero header size, content size or RomFS offset,
// and fails.
//
// A decrypted cartridge image (NCSD, "NCSD" at 0x100) is read for the base
// game only: its partition 0 is an NCCH container like a CIA's first content,
// at the offset the partition table gives; its RomFS is found from the NCCH
// header there exactly as in a CIA. The copy of that header at 0x1100 is not
// read. An NCSD image has no DLC: the DLC walk fails on it.

namespace {

constexpr std::int64_t sgn(std::uint64_t v) { return static_cast<std::int64_t>(v); }

constexpr std::int64_t u32_size = 4;

// Steps 1 to 3: from the start of the file to the first content. The fields
// are read in the order the header lays them out, from its start.
void to_first_content(dump_file& f) {
    static_assert(l::cia_head_size == 0 && l::cia_type == l::cia_head_size + u32_size &&
                  l::cia_cert_size == l::cia_type + u32_size && l::cia_ticket_size == l::cia_cert_size + u32_size &&
                  l::cia_tmd_size == l::cia_ticket_size + u32_size && l::cia_meta_size == l::cia_tmd_size + u32_size);
    const std::uint64_t headsize = f.u32();
    f.skip(u32_size);  // type and version
    const std::uint64_t certsize = f.u32();
    const std::uint64_t ticketsize = f.u32();
    const std::uint64_t tmdsize = f.u32();
    (void)f.u32();  // meta size
    constexpr std::int64_t consumed = sgn(l::cia_meta_size) + u32_size;
    f.skip(sgn(blocksround(headsize)) - consumed);
    f.skip(sgn(blocksround(certsize)));
    f.skip(sgn(blocksround(ticketsize)));
    f.skip(sgn(blocksround(tmdsize)));
}

// Steps 4 and 5: from the start of a content to its RomFS; returns the byte
// count its header gives.
std::uint64_t to_romfs(dump_file& f) {
    static_assert(l::ncch_romfs_size == l::ncch_romfs_off + u32_size);
    f.skip(sgn(l::ncch_romfs_off));
    const std::uint64_t romfsoff = std::uint64_t{f.u32()} * l::media_unit;
    const std::uint64_t romfssize = std::uint64_t{f.u32()} * l::media_unit;
    constexpr std::int64_t consumed = sgn(l::ncch_romfs_size) + u32_size;
    f.skip(sgn(romfsoff) - consumed);
    return romfssize;
}

romfs_extent locate_game(dump_file& f) {
    to_first_content(f);
    const std::uint64_t size = to_romfs(f);
    return {f.pos(), size};
}

romfs_extent locate_dlc(const std::string& path, dump_file& second) {
    std::vector<std::uint64_t> sizelist;
    {
        dump_file f(path);
        to_first_content(f);
        static_assert(l::ncch_size == l::ncch_magic + u32_size);
        for (;;) {
            f.skip(sgn(l::ncch_magic));
            std::uint8_t magic[u32_size] = {0, 0, 0, 0};
            if (f.read(magic, sizeof magic) != sizeof magic || std::memcmp(magic, "NCCH", sizeof magic) != 0) break;
            const std::uint64_t size = std::uint64_t{f.u32()} * l::media_unit;
            sizelist.push_back(size);
            constexpr std::int64_t consumed = sgn(l::ncch_size) + u32_size;
            f.skip(sgn(size) - consumed);
        }
    }
    if (sizelist.empty()) fail("cia: no NCCH content");
    const std::uint64_t casesize = *std::max_element(sizelist.begin(), sizelist.end());
    to_first_content(second);
    for (const std::uint64_t size : sizelist) {
        if (size != casesize) {
            second.skip(sgn(size));
            continue;
        }
        const std::uint64_t romfssize = to_romfs(second);
        return {second.pos(), romfssize};
    }
    fail("cia: no NCCH content");  // unreachable: casesize is in sizelist
}

// The RomFS of partition 0 of an NCSD image; leaves f at its start.
romfs_extent locate_ncsd(dump_file& f) {
    std::uint8_t header[l::ncsd_header] = {};
    if (f.read_at(0, header, sizeof header) != sizeof header) fail("ncsd: the header is cut short");
    const unsigned shift = header[l::ncsd_unit_shift];
    if (shift > l::ncsd_max_unit_shift) fail("ncsd: media unit out of range");
    const std::uint64_t at = std::uint64_t{le32(header + l::ncsd_partitions)} * (l::media_unit << shift);
    if (at < l::ncsd_header) fail("ncsd: no first partition");
    std::uint8_t ncch[l::ncch_header] = {};
    if (f.read_at(at, ncch, sizeof ncch) != sizeof ncch)
        fail("ncsd: the first partition lies past the end of the file");
    if (std::memcmp(ncch + l::ncch_magic, "NCCH", 4) != 0) fail("ncsd: the first partition is no NCCH container");
    const std::uint64_t romfsoff = std::uint64_t{le32(ncch + l::ncch_romfs_off)} * l::media_unit;
    const std::uint64_t romfssize = std::uint64_t{le32(ncch + l::ncch_romfs_size)} * l::media_unit;
    if (romfsoff == 0) fail("ncsd: no RomFS in the first partition");
    f.seek(at + romfsoff);
    return {at + romfsoff, romfssize};
}

}  // namespace

bool is_ncsd(const dump_file& f) { return f.magic_at(l::ncsd_magic, "NCSD"); }

romfs_extent walk_to_romfs(const std::string& path, dump_file& f, target t) {
    if (is_ncsd(f)) {
        if (t == target::dlc) fail("cia: a cartridge image (NCSD) holds no DLC");
        return locate_ncsd(f);
    }
    return t == target::game ? locate_game(f) : locate_dlc(path, f);
}

// ---- The header readers. Every offset and size read from the file is
// checked against the file's size before it is used; the headers are read
// whole into memory, sized by constants or by fields so checked.

std::optional<cia_header> read_cia_fields(const dump_file& f) {
    const auto fields = f.read(0, l::cia_header_fields);
    if (!fields) return std::nullopt;
    return parse_cia_fields(fields->data(), fields->size());
}

std::optional<cia_header> parse_cia_fields(const std::uint8_t* c, std::size_t n) {
    if (n < l::cia_header_fields) return std::nullopt;
    cia_header h;
    h.headsize = le32(c + l::cia_head_size);
    h.certsize = le32(c + l::cia_cert_size);
    h.ticketsize = le32(c + l::cia_ticket_size);
    h.tmdsize = le32(c + l::cia_tmd_size);
    h.metasize = le32(c + l::cia_meta_size);
    h.content_size = le64(c + l::cia_content_size);
    if (h.headsize < l::cia_header_fields) return std::nullopt;
    h.tmd_at = round64(h.headsize) + round64(h.certsize) + round64(h.ticketsize);
    h.contents_at = h.tmd_at + round64(h.tmdsize);
    return h;
}

std::optional<cia_header> read_cia_header(const dump_file& f) {
    auto found = read_cia_fields(f);
    if (!found) return std::nullopt;
    cia_header& h = *found;
    if (h.contents_at > f.size()) return std::nullopt;
    auto index = f.read(l::cia_index, std::min(round64(h.headsize), l::cia_index + l::cia_index_size) - l::cia_index);
    if (!index) return std::nullopt;
    h.index = std::move(*index);
    return found;
}

std::uint64_t tmd_signature(std::uint32_t type) {
    switch (type) {
        case 0x10000:
        case 0x10003:
            return 0x200 + 0x3C;
        case 0x10001:
        case 0x10004:
            return 0x100 + 0x3C;
        case 0x10002:
        case 0x10005:
            return 0x3C + 0x40;
        default:
            return 0;
    }
}

chunk_record tmd::chunk(std::size_t i) const {
    const std::uint8_t* r = chunks.data() + i * l::tmd_chunk;
    return {be32(r), be16(r + 4), be16(r + 6), be64(r + 8), r + 0x10};
}

std::uint16_t tmd::title_version() const { return be16(header.data() + l::tmd_version); }
std::uint64_t tmd::title_id() const { return be64(header.data() + l::tmd_title_id); }

std::optional<tmd> read_tmd(const dump_file& f, const cia_header& h) {
    // signature type, header, info and chunk records, all within its region
    // (which the file holds)
    const auto sigtype = h.tmdsize >= 4 ? f.read(h.tmd_at, 4) : std::nullopt;
    if (!sigtype) return std::nullopt;
    tmd t;
    t.sigtype = be32(sigtype->data());
    const std::uint64_t signature = tmd_signature(t.sigtype);
    t.header_at = h.tmd_at + 4 + signature;
    t.infos_at = t.header_at + l::tmd_header;
    t.chunks_at = t.infos_at + l::tmdinfos;
    const std::uint64_t end = h.tmd_at + h.tmdsize;
    if (signature == 0 || t.chunks_at > end) return std::nullopt;
    auto header = f.read(t.header_at, l::tmd_header);
    auto infos = f.read(t.infos_at, l::tmdinfos);
    if (!header || !infos) return std::nullopt;
    const std::uint64_t count = be16(header->data() + l::tmd_count);
    if (count == 0 || count * l::tmd_chunk > end - t.chunks_at) return std::nullopt;
    auto chunks = f.read(t.chunks_at, count * l::tmd_chunk);
    if (!chunks) return std::nullopt;
    t.header = std::move(*header);
    t.infos = std::move(*infos);
    t.chunks = std::move(*chunks);
    return t;
}

std::optional<std::vector<content>> cia_contents(const dump_file& f, const cia_header& h, const tmd& t) {
    std::vector<content> contents;
    std::uint64_t next = h.contents_at;
    for (std::size_t i = 0; i < t.count(); ++i) {
        const chunk_record r = t.chunk(i);
        const bool present = r.index / 8u < h.index.size() && (h.index[r.index / 8u] & (0x80u >> (r.index % 8u))) != 0;
        if (!present) continue;
        if (!f.holds(next, r.size)) return std::nullopt;  // the file ends inside it
        contents.push_back({i, next, r.size, r.type});
        next += r.size;
    }
    return contents;
}

std::optional<ncch_header> read_ncch(const dump_file& f, std::uint64_t at) {
    const auto raw = f.read(at, l::ncch_header);
    if (!raw) return std::nullopt;
    return parse_ncch(raw->data(), raw->size());
}

std::optional<ncch_header> parse_ncch(const std::uint8_t* p, std::size_t size) {
    if (size < l::ncch_header) return std::nullopt;
    ncch_header n;
    auto units = [p](std::uint64_t field) { return std::uint64_t{le32(p + field)} * l::media_unit; };
    n.size = units(l::ncch_size);
    n.title_id = le64(p + l::ncch_title_id);
    const char* code = reinterpret_cast<const char*>(p + l::ncch_product);
    n.product_code.assign(code, std::find(code, code + l::ncch_product_size, '\0'));
    n.flags7 = p[l::ncch_flags7];
    n.exefs_off = units(l::ncch_exefs_off);
    n.exefs_size = units(l::ncch_exefs_size);
    n.exefs_hash_size = units(l::ncch_exefs_hash);
    n.romfsoff = units(l::ncch_romfs_off);
    n.romfssize = units(l::ncch_romfs_size);
    n.romfs_hash_size = units(l::ncch_romfs_hash);
    n.raw.assign(p, p + l::ncch_header);
    return n;
}

std::optional<partition> ncsd_partition0(const dump_file& f) {
    const auto header = f.read(0, l::ncsd_header);
    if (!header) return std::nullopt;
    const unsigned shift = (*header)[l::ncsd_unit_shift];
    if (shift > l::ncsd_max_unit_shift) return std::nullopt;
    const std::uint64_t unit = l::media_unit << shift;
    const std::uint64_t at = std::uint64_t{le32(header->data() + l::ncsd_partitions)} * unit;
    const std::uint64_t length = std::uint64_t{le32(header->data() + l::ncsd_partitions + 4)} * unit;
    if (at < l::ncsd_header || length < l::ncch_header || !f.holds(at, length)) return std::nullopt;
    return partition{at, length};
}

std::optional<ivfc> parse_ivfc(const std::uint8_t* header, std::size_t n) {
    if (n < l::ivfc_header || std::memcmp(header, l::romfs_magic, 4) != 0) return std::nullopt;
    ivfc v;
    v.master_size = le32(header + l::ivfc_master_size);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::uint8_t* at = header + l::ivfc_levels + l::ivfc_level * i;
        const std::uint32_t log2 = le32(at + l::ivfc_level_log2);
        if (log2 < 6 || log2 > 24) return std::nullopt;
        v.levels[i].size = le64(at + l::ivfc_level_size);
        v.levels[i].block_size = std::uint64_t{1} << log2;
        // sizes beyond 2^48 cannot lie in a file of a RomFS (32-bit media
        // units); keeps the sums below from wrapping
        if (v.levels[i].size > (std::uint64_t{1} << 48)) return std::nullopt;
    }
    if (v.master_size > (std::uint64_t{1} << 32)) return std::nullopt;
    auto align = [](std::uint64_t n, std::uint64_t b) { return (n + b - 1) / b * b; };
    ivfc_level& one = v.levels[0];
    ivfc_level& two = v.levels[1];
    ivfc_level& three = v.levels[2];
    three.offset = align(l::ivfc_master + v.master_size, three.block_size);
    one.offset = align(three.offset + three.size, one.block_size);
    two.offset = align(one.offset + one.size, two.block_size);
    return v;
}

}  // namespace engine::detail
