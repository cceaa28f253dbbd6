#include "dump/dumplayout.hpp"

#include <algorithm>
#include <cstring>

#include "core/byteorder.hpp"
#include "engine/error.hpp"

namespace engine::detail {

namespace l = layout;

dumpfile::dumpfile(const std::string& path, const std::string& what)
    : owned_(platform::file::openread(path, what)), file_(&owned_), size_(owned_.size()) {}

dumpfile::dumpfile(const platform::file& borrowed) : file_(&borrowed), size_(borrowed.size()) {}

dumpfile::dumpfile(const platform::file& borrowed, std::uint64_t size) : file_(&borrowed), size_(size) {}

std::optional<bytes> dumpfile::read(std::uint64_t offset, std::uint64_t n) const {
    if (!holds(offset, n)) return std::nullopt;
    bytes out(static_cast<std::size_t>(n));
    if (file_->readat(offset, out.data(), out.size()) != out.size()) return std::nullopt;  // shrank meanwhile
    return out;
}

bool dumpfile::magicat(std::uint64_t offset, const char (&magic)[5]) const {
    const auto b = read(offset, 4);
    return b && std::memcmp(b->data(), magic, 4) == 0;
}

std::size_t dumpfile::read(std::uint8_t* dst, std::size_t n) {
    const std::size_t done = file_->readat(pos_, dst, n);
    pos_ += done;
    return done;
}

std::uint32_t dumpfile::u32() {
    std::uint8_t b[4] = {0, 0, 0, 0};
    read(b, 4);
    return le32(b);
}

void dumpfile::skip(std::int64_t n) {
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

std::int64_t sgn(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Steps 1 to 3: from the start of the file to the first content.
void tofirstcontent(dumpfile& f) {
    const std::uint64_t headsize = f.u32();
    f.skip(4);
    const std::uint64_t certsize = f.u32();
    const std::uint64_t ticketsize = f.u32();
    const std::uint64_t tmdsize = f.u32();
    (void)f.u32();  // meta size
    f.skip(sgn(blocksround(headsize)) - 24);
    f.skip(sgn(blocksround(certsize)));
    f.skip(sgn(blocksround(ticketsize)));
    f.skip(sgn(blocksround(tmdsize)));
}

// Steps 4 and 5: from the start of a content to its RomFS; returns the byte
// count its header gives.
std::uint64_t toromfs(dumpfile& f) {
    f.skip(432);
    const std::uint64_t romfsoff = std::uint64_t{f.u32()} * l::mediaunit;
    const std::uint64_t romfssize = std::uint64_t{f.u32()} * l::mediaunit;
    f.skip(sgn(romfsoff) - 440);
    return romfssize;
}

romfs_extent locategame(dumpfile& f) {
    tofirstcontent(f);
    const std::uint64_t size = toromfs(f);
    return {f.pos(), size};
}

romfs_extent locatedlc(const std::string& path, dumpfile& second) {
    std::vector<std::uint64_t> sizelist;
    {
        dumpfile f(path);
        tofirstcontent(f);
        for (;;) {
            f.skip(256);
            std::uint8_t magic[4] = {0, 0, 0, 0};
            if (f.read(magic, 4) != 4 || std::memcmp(magic, "NCCH", 4) != 0) break;
            const std::uint64_t size = std::uint64_t{f.u32()} * l::mediaunit;
            sizelist.push_back(size);
            f.skip(sgn(size) - 264);
        }
    }
    if (sizelist.empty()) fail("cia: no NCCH content");
    const std::uint64_t casesize = *std::max_element(sizelist.begin(), sizelist.end());
    tofirstcontent(second);
    for (const std::uint64_t size : sizelist) {
        if (size != casesize) {
            second.skip(sgn(size));
            continue;
        }
        const std::uint64_t romfssize = toromfs(second);
        return {second.pos(), romfssize};
    }
    fail("cia: no NCCH content");  // unreachable: casesize is in sizelist
}

// The RomFS of partition 0 of an NCSD image; leaves f at its start.
romfs_extent locatencsd(dumpfile& f) {
    std::uint8_t header[l::ncsdheader] = {};
    if (f.readat(0, header, sizeof header) != sizeof header) fail("ncsd: the header is cut short");
    const unsigned shift = header[l::ncsdunitshift];
    if (shift > l::ncsdmaxunitshift) fail("ncsd: media unit out of range");
    const std::uint64_t at = std::uint64_t{le32(header + l::ncsdpartitions)} * (l::mediaunit << shift);
    if (at < l::ncsdheader) fail("ncsd: no first partition");
    std::uint8_t ncch[l::ncchheader] = {};
    if (f.readat(at, ncch, sizeof ncch) != sizeof ncch) fail("ncsd: the first partition lies past the end of the file");
    if (std::memcmp(ncch + l::ncchmagic, "NCCH", 4) != 0) fail("ncsd: the first partition is no NCCH container");
    const std::uint64_t romfsoff = std::uint64_t{le32(ncch + l::ncchromfsoff)} * l::mediaunit;
    const std::uint64_t romfssize = std::uint64_t{le32(ncch + l::ncchromfssize)} * l::mediaunit;
    if (romfsoff == 0) fail("ncsd: no RomFS in the first partition");
    f.seek(at + romfsoff);
    return {at + romfsoff, romfssize};
}

}  // namespace

bool isncsd(const dumpfile& f) { return f.magicat(l::ncsdmagic, "NCSD"); }

romfs_extent walktoromfs(const std::string& path, dumpfile& f, target t) {
    if (isncsd(f)) {
        if (t == target::dlc) fail("cia: a cartridge image (NCSD) holds no DLC");
        return locatencsd(f);
    }
    return t == target::game ? locategame(f) : locatedlc(path, f);
}

// ---- The header readers. Every offset and size read from the file is
// checked against the file's size before it is used; the headers are read
// whole into memory, sized by constants or by fields so checked.

std::optional<ciaheader> readciaheader(const dumpfile& f) {
    const auto fields = f.read(0, l::ciaheaderfields);
    if (!fields) return std::nullopt;
    const std::uint8_t* c = fields->data();
    ciaheader h;
    h.headsize = le32(c);
    h.certsize = le32(c + 0x08);
    h.ticketsize = le32(c + 0x0C);
    h.tmdsize = le32(c + 0x10);
    h.metasize = le32(c + 0x14);
    h.contentsize = le64(c + l::ciacontentsize);
    if (h.headsize < l::ciaheaderfields) return std::nullopt;
    h.tmdat = round64(h.headsize) + round64(h.certsize) + round64(h.ticketsize);
    h.contentsat = h.tmdat + round64(h.tmdsize);
    if (h.contentsat > f.size()) return std::nullopt;
    auto index = f.read(l::ciaindex, std::min(round64(h.headsize), l::ciaindex + l::ciaindexsize) - l::ciaindex);
    if (!index) return std::nullopt;
    h.index = std::move(*index);
    return h;
}

std::uint64_t tmdsignature(std::uint32_t type) {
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

chunkrecord tmd::chunk(std::size_t i) const {
    const std::uint8_t* r = chunks.data() + i * l::tmdchunk;
    return {be32(r), be16(r + 4), be16(r + 6), be64(r + 8), r + 0x10};
}

std::optional<tmd> readtmd(const dumpfile& f, const ciaheader& h) {
    // signature type, header, info and chunk records, all within its region
    // (which the file holds)
    const auto sigtype = h.tmdsize >= 4 ? f.read(h.tmdat, 4) : std::nullopt;
    if (!sigtype) return std::nullopt;
    tmd t;
    t.sigtype = be32(sigtype->data());
    const std::uint64_t signature = tmdsignature(t.sigtype);
    t.headerat = h.tmdat + 4 + signature;
    t.infosat = t.headerat + l::tmdheader;
    t.chunksat = t.infosat + l::tmdinfos;
    const std::uint64_t end = h.tmdat + h.tmdsize;
    if (signature == 0 || t.chunksat > end) return std::nullopt;
    auto header = f.read(t.headerat, l::tmdheader);
    auto infos = f.read(t.infosat, l::tmdinfos);
    if (!header || !infos) return std::nullopt;
    const std::uint64_t count = be16(header->data() + l::tmdcount);
    if (count == 0 || count * l::tmdchunk > end - t.chunksat) return std::nullopt;
    auto chunks = f.read(t.chunksat, count * l::tmdchunk);
    if (!chunks) return std::nullopt;
    t.header = std::move(*header);
    t.infos = std::move(*infos);
    t.chunks = std::move(*chunks);
    return t;
}

std::optional<std::vector<content>> ciacontents(const dumpfile& f, const ciaheader& h, const tmd& t) {
    std::vector<content> contents;
    std::uint64_t next = h.contentsat;
    for (std::size_t i = 0; i < t.count(); ++i) {
        const chunkrecord r = t.chunk(i);
        const bool present = r.index / 8u < h.index.size() && (h.index[r.index / 8u] & (0x80u >> (r.index % 8u))) != 0;
        if (!present) continue;
        if (!f.holds(next, r.size)) return std::nullopt;  // the file ends inside it
        contents.push_back({i, next, r.size, r.type});
        next += r.size;
    }
    return contents;
}

std::optional<ncchheader> readncch(const dumpfile& f, std::uint64_t at) {
    auto raw = f.read(at, l::ncchheader);
    if (!raw) return std::nullopt;
    ncchheader n;
    const std::uint8_t* p = raw->data();
    auto units = [p](std::uint64_t field) { return std::uint64_t{le32(p + field)} * l::mediaunit; };
    n.size = units(l::ncchsize);
    n.titleid = le64(p + l::ncchtitleid);
    n.flags7 = p[l::ncchflags7];
    n.exefsoff = units(l::ncchexefsoff);
    n.exefssize = units(l::ncchexefssize);
    n.exefshashsize = units(l::ncchexefshash);
    n.romfsoff = units(l::ncchromfsoff);
    n.romfssize = units(l::ncchromfssize);
    n.romfshashsize = units(l::ncchromfshash);
    n.raw = std::move(*raw);
    return n;
}

std::optional<partition> ncsdpartition0(const dumpfile& f) {
    const auto header = f.read(0, l::ncsdheader);
    if (!header) return std::nullopt;
    const unsigned shift = (*header)[l::ncsdunitshift];
    if (shift > l::ncsdmaxunitshift) return std::nullopt;
    const std::uint64_t unit = l::mediaunit << shift;
    const std::uint64_t at = std::uint64_t{le32(header->data() + l::ncsdpartitions)} * unit;
    const std::uint64_t length = std::uint64_t{le32(header->data() + l::ncsdpartitions + 4)} * unit;
    if (at < l::ncsdheader || length < l::ncchheader || !f.holds(at, length)) return std::nullopt;
    return partition{at, length};
}

std::optional<ivfc> parseivfc(const std::uint8_t* header, std::size_t n) {
    if (n < l::ivfcheader || std::memcmp(header, l::romfsmagic, 4) != 0) return std::nullopt;
    ivfc v;
    v.mastersize = le32(header + 0x08);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::uint8_t* at = header + 0x0C + 0x18 * i;
        const std::uint32_t log2 = le32(at + 0x10);
        if (log2 < 6 || log2 > 24) return std::nullopt;
        v.levels[i].size = le64(at + 0x08);
        v.levels[i].blocksize = std::uint64_t{1} << log2;
        // sizes beyond 2^48 cannot lie in a file of a RomFS (32-bit media
        // units); keeps the sums below from wrapping
        if (v.levels[i].size > (std::uint64_t{1} << 48)) return std::nullopt;
    }
    if (v.mastersize > (std::uint64_t{1} << 32)) return std::nullopt;
    auto align = [](std::uint64_t n, std::uint64_t b) { return (n + b - 1) / b * b; };
    ivfclevel& one = v.levels[0];
    ivfclevel& two = v.levels[1];
    ivfclevel& three = v.levels[2];
    three.offset = align(l::ivfcmaster + v.mastersize, three.blocksize);
    one.offset = align(three.offset + three.size, one.blocksize);
    two.offset = align(one.offset + one.size, two.blocksize);
    return v;
}

}  // namespace engine::detail
