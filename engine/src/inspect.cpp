// The verdict on a refused dump, from its headers.
//
// CIA (3dbrew "CIA", "Title metadata", "Certificates"):
//
//   CIA header, little-endian:  0x00 u32 header size, 0x08 u32 certificate
//   chain size, 0x0C u32 ticket size, 0x10 u32 TMD size, 0x20 content index
//   (0x2000 bytes: bit 0x80 >> (i % 8) of byte i / 8 set when content index
//   i is in the file). Certificate chain, ticket, TMD and contents follow,
//   each region from the next multiple of 64; the contents lie back to back
//   in the order of the TMD's chunk records, only those the index holds.
//
//   TMD, big-endian: u32 signature type, then the signature and its padding
//   (0x10000/0x10003 RSA-4096: 0x200 + 0x3C; 0x10001/0x10004 RSA-2048:
//   0x100 + 0x3C; 0x10002/0x10005 ECDSA: 0x3C + 0x40), then the 0xC4-byte
//   header (0x9E u16 content count), 64 content info records of 0x24 bytes,
//   and the content chunk records of 0x30 bytes: 0x04 u16 content index,
//   0x06 u16 content type (0x0001: encrypted), 0x08 u64 content size.
//
// NCSD and NCCH: layouts.hpp. Every offset and size read from the file is
// checked against the file's size before it is used; the headers are read
// whole into memory, sized by constants or by fields so checked.
#include "engine/inspect.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "byteorder.hpp"
#include "engine/error.hpp"
#include "layouts.hpp"
#include "platform.hpp"

namespace engine {
namespace {

namespace l = detail::layout;

constexpr std::uint64_t ciaheaderfields = 0x20;
constexpr std::uint64_t ciaindex = 0x20;
constexpr std::uint64_t ciaindexsize = 0x2000;
constexpr std::uint64_t tmdheader = 0xC4;
constexpr std::uint64_t tmdcount = 0x9E;
constexpr std::uint64_t tmdinfos = 64 * 0x24;
constexpr std::uint64_t tmdchunk = 0x30;
constexpr std::uint16_t encryptedcontent = 0x0001;

std::uint64_t round64(std::uint64_t n) { return (n + 63) / 64 * 64; }

// The file, read a header at a time.
class headers {
public:
    explicit headers(const std::string& path) : file_(platform::file::openread(path, "dump")), size_(file_.size()) {}

    std::uint64_t size() const { return size_; }

    // True when the file holds the n bytes at offset.
    bool holds(std::uint64_t offset, std::uint64_t n) const { return offset <= size_ && n <= size_ - offset; }

    // The n bytes at offset, or nothing when the file does not hold them all
    // (n is a constant or a field checked against the file's size).
    std::optional<bytes> read(std::uint64_t offset, std::uint64_t n) const {
        if (!holds(offset, n)) return std::nullopt;
        bytes out(static_cast<std::size_t>(n));
        if (file_.readat(offset, out.data(), out.size()) != out.size()) return std::nullopt;  // shrank meanwhile
        return out;
    }

    bool magicat(std::uint64_t offset, const char (&magic)[5]) const {
        const auto b = read(offset, 4);
        return b && std::memcmp(b->data(), magic, 4) == 0;
    }

private:
    platform::file file_;
    std::uint64_t size_ = 0;
};

inspection answer(verdict v, std::optional<std::uint64_t> titleid = std::nullopt) { return {v, titleid}; }

// The NCCH container at `at`, which may take `room` bytes (its CIA content
// or NCSD partition, both within the file), for the row of t. Its header
// carries "NCCH". encrypted: the CIA's TMD marks the content encrypted.
inspection ncchverdict(const headers& h, std::uint64_t at, std::uint64_t room, target t, bool encrypted) {
    const auto header = h.read(at, l::ncchheader);
    if (!header) return answer(verdict::notadump);
    const std::uint8_t* n = header->data();
    const std::uint64_t titleid = detail::le64(n + l::ncchtitleid);

    // Fields that do not fit: the content's size, its RomFS.
    const std::uint64_t size = std::uint64_t{detail::le32(n + l::ncchsize)} * l::mediaunit;
    const std::uint64_t romfsoff = std::uint64_t{detail::le32(n + l::ncchromfsoff)} * l::mediaunit;
    const std::uint64_t romfssize = std::uint64_t{detail::le32(n + l::ncchromfssize)} * l::mediaunit;
    if (size < l::ncchheader || size > room) return answer(verdict::notadump, titleid);
    if (romfssize > 0 && (romfsoff < l::ncchheader || romfsoff > size || romfssize > size - romfsoff))
        return answer(verdict::notadump, titleid);

    if (encrypted) return answer(verdict::encryptedcia, titleid);

    // Another kind of title than the row asks for.
    const auto kind = static_cast<std::uint32_t>(titleid >> 32);
    if (t == target::game && kind == l::kindupdate) return answer(verdict::update, titleid);
    if (t == target::game && kind == l::kinddlc) return answer(verdict::dlc, titleid);
    if (t == target::dlc && kind == l::kindgame) return answer(verdict::game, titleid);
    if (t == target::dlc && kind == l::kindupdate) return answer(verdict::update, titleid);

    const std::uint8_t flags = n[l::ncchflags7];
    if ((flags & l::seedcrypto) != 0) return answer(verdict::seed, titleid);
    if ((flags & l::nocrypto) == 0) return answer(verdict::encrypted, titleid);
    // romfsoff + 4 lies within the content, which lies within the file
    const auto magic = romfssize >= 4 ? h.read(at + romfsoff, 4) : std::nullopt;
    if (!magic || std::memcmp(magic->data(), l::romfsmagic, 4) != 0) return answer(verdict::baddecryption, titleid);
    return answer(verdict::otherversion, titleid);
}

inspection ncsdverdict(const headers& h, target t) {
    const auto header = h.read(0, l::ncsdheader);
    if (!header) return answer(verdict::notadump);
    const unsigned shift = (*header)[l::ncsdunitshift];
    if (shift > l::ncsdmaxunitshift) return answer(verdict::notadump);
    const std::uint64_t unit = l::mediaunit << shift;
    const std::uint64_t at = std::uint64_t{detail::le32(header->data() + l::ncsdpartitions)} * unit;
    const std::uint64_t length = std::uint64_t{detail::le32(header->data() + l::ncsdpartitions + 4)} * unit;
    // The image size at 0x104 is not checked: trimmed images end after their
    // last partition, before the size the header gives.
    if (at < l::ncsdheader || length < l::ncchheader || !h.holds(at, length))
        return answer(verdict::notadump);
    if (!h.magicat(at + l::ncchmagic, "NCCH")) return answer(verdict::notadump);
    return ncchverdict(h, at, length, t, false);
}

struct content {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint16_t type = 0;
};

// The signature and padding before a TMD's header, by signature type; 0 for
// a type that is none of them.
std::uint64_t tmdsignature(std::uint32_t type) {
    switch (type) {
    case 0x10000:
    case 0x10003: return 0x200 + 0x3C;
    case 0x10001:
    case 0x10004: return 0x100 + 0x3C;
    case 0x10002:
    case 0x10005: return 0x3C + 0x40;
    default: return 0;
    }
}

inspection ciaverdict(const headers& h, target t) {
    const auto fields = h.read(0, ciaheaderfields);
    if (!fields) return answer(verdict::notadump);
    const std::uint8_t* c = fields->data();
    const std::uint64_t headsize = detail::le32(c);
    const std::uint64_t tmdsize = detail::le32(c + 0x10);
    if (headsize < ciaheaderfields) return answer(verdict::notadump);
    const std::uint64_t tmdat = round64(headsize) + round64(detail::le32(c + 0x08)) + round64(detail::le32(c + 0x0C));
    const std::uint64_t contentsat = tmdat + round64(tmdsize);
    if (contentsat > h.size()) return answer(verdict::notadump);

    // The TMD: signature type, header, chunk records, all within its region
    // (which the file holds).
    const auto sigtype = tmdsize >= 4 ? h.read(tmdat, 4) : std::nullopt;
    if (!sigtype) return answer(verdict::notadump);
    const std::uint64_t signature = tmdsignature(detail::be32(sigtype->data()));
    const std::uint64_t headerat = tmdat + 4 + signature;
    const std::uint64_t chunksat = headerat + tmdheader + tmdinfos;
    if (signature == 0 || chunksat > tmdat + tmdsize) return answer(verdict::notadump);
    const auto tmd = h.read(headerat, tmdheader);
    if (!tmd) return answer(verdict::notadump);
    const std::uint64_t count = detail::be16(tmd->data() + tmdcount);
    if (count == 0 || count * tmdchunk > tmdat + tmdsize - chunksat) return answer(verdict::notadump);
    const auto chunks = h.read(chunksat, count * tmdchunk);
    if (!chunks) return answer(verdict::notadump);

    // The contents the file holds, in order.
    const auto index = h.read(ciaindex, std::min(round64(headsize), ciaindex + ciaindexsize) - ciaindex);
    if (!index) return answer(verdict::notadump);
    std::vector<content> contents;
    std::uint64_t next = contentsat;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* r = chunks->data() + i * tmdchunk;
        const std::uint16_t number = detail::be16(r + 4);
        const bool present = number / 8u < index->size() && ((*index)[number / 8u] & (0x80u >> (number % 8u))) != 0;
        if (!present) continue;
        const std::uint64_t size = detail::be64(r + 8);
        if (!h.holds(next, size)) return answer(verdict::notadump);  // the file ends inside it
        contents.push_back({next, size, detail::be16(r + 6)});
        next += size;
    }
    if (contents.empty()) return answer(verdict::notadump);

    // The content the row reads: the first, or the largest (the first of
    // equals) for the DLC.
    const content read = t == target::game ? contents.front()
                                           : *std::max_element(contents.begin(), contents.end(),
                                                               [](const content& a, const content& b) {
                                                                   return a.size < b.size;
                                                               });
    if (read.size < l::ncchheader) return answer(verdict::notadump);
    if (!h.magicat(read.offset + l::ncchmagic, "NCCH")) return answer(verdict::encryptedcia);
    return ncchverdict(h, read.offset, read.size, t, (read.type & encryptedcontent) != 0);
}

}  // namespace

inspection inspectdump(const std::string& path, target t) {
    const headers h(path);
    if (h.magicat(l::ncsdmagic, "NCSD")) return ncsdverdict(h, t);
    return ciaverdict(h, t);
}

const char* verdictword(verdict v) {
    switch (v) {
    case verdict::notadump: return "not-a-dump";
    case verdict::encryptedcia: return "encrypted-cia";
    case verdict::update: return "update";
    case verdict::dlc: return "dlc";
    case verdict::game: return "game";
    case verdict::seed: return "seed";
    case verdict::encrypted: return "encrypted";
    case verdict::baddecryption: return "bad-decryption";
    case verdict::otherversion: return "other-version";
    }
    return "not-a-dump";
}

}  // namespace engine
