/*
 * Builds and re-signs by hash the nested containers of console dumps, so that edited test files
 * are consistent again. Each container stores SHA-256 digests of what lies inside it, so hashing
 * runs from the innermost data outward: IVFC levels, then the NCCH header, then the TMD of a CIA.
 * seal_cia and seal_ncsd find the contents and pass them to seal_ncch, which hashes the start of a
 * RomFS but does not rebuild its IVFC levels. After a change inside a RomFS, seal_ivfc therefore
 * has to run first. The seal functions work in place, never resize the buffer, and throw
 * std::invalid_argument for layouts they reject.
 */
#include "testkit/consoledump.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testkit {
namespace {

constexpr std::uint64_t unit = 0x200;
constexpr std::uint64_t block = 0x1000;

// Reads a little-endian field of width bytes, at most 8, starting from its last byte, which is the
// most significant. A field past the end throws, so callers can read header fields without a size
// check of their own.
std::uint64_t le(const bytes& b, std::size_t at, int width) {
    if (at + static_cast<std::size_t>(width) > b.size()) throw std::invalid_argument("testkit: field past the end");
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}
std::uint64_t be(const bytes& b, std::size_t at, int width) {
    if (at + static_cast<std::size_t>(width) > b.size()) throw std::invalid_argument("testkit: field past the end");
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}
// Unlike le and be, the put functions check no bounds: the caller must already know that the field
// lies inside b.
void put_le(bytes& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_be(bytes& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}
void put(bytes& b, std::size_t at, const bytes& v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}
// Rounds n up to a multiple of a; a multiple stays as it is. For example, align(0x80, 0x200) is
// 0x200 and align(0, 64) is 0.
std::uint64_t align(std::uint64_t n, std::uint64_t a) { return (n + a - 1) / a * a; }

// The SHA-256 of each 4 KiB block of level, the last zero-padded.
bytes hashes(const bytes& level) {
    // Each started block gives 32 bytes: a level of 0x1001 bytes gives 0x40, an empty level gives
    // none.
    bytes out;
    bytes padded(block);
    for (std::size_t at = 0; at < level.size(); at += block) {
        const std::size_t n = std::min<std::size_t>(block, level.size() - at);
        // The buffer is reused, so without this a short last block would be hashed with the tail
        // of the block before it.
        std::fill(padded.begin(), padded.end(), std::uint8_t{0});
        std::copy(level.begin() + static_cast<std::ptrdiff_t>(at), level.begin() + static_cast<std::ptrdiff_t>(at + n),
                  padded.begin());
        const bytes h = sha256(padded.data(), padded.size());
        out.insert(out.end(), h.begin(), h.end());
    }
    return out;
}

// The bytes between the 4-byte signature type and the TMD header: the signature and its padding.
// With the type included, the header starts at 0x240, 0x140 or 0x80, each a multiple of 64.
std::size_t tmd_signature(std::uint64_t type) {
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
            throw std::invalid_argument("testkit: TMD of no known signature type");
    }
}

}  // namespace

bytes sha256(const std::uint8_t* data, std::size_t size) {
    bytes out(32);
    unsigned int len = 0;
    if (EVP_Digest(data, size, out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
        throw std::runtime_error("testkit: sha-256 failed");
    return out;
}

// Hashes level 3 into level 2, that into level 1, and that into the master hash. In the file,
// level 3 comes before levels 1 and 2. With 0x1001 bytes of level 3, levels 2 and 1 take 0x40 and
// 0x20 bytes; level 3 lands at 0x1000, level 1 at 0x3000, level 2 at 0x4000, and the image is
// 0x4200 bytes long.
bytes ivfc_image(const bytes& level3) {
    const bytes two = hashes(level3);
    const bytes one = hashes(two);
    const bytes master = hashes(one);
    const std::uint64_t three_at = align(0x60 + master.size(), block);
    const std::uint64_t one_at = align(three_at + level3.size(), block);
    const std::uint64_t two_at = align(one_at + one.size(), block);
    bytes out(static_cast<std::size_t>(align(two_at + two.size(), unit)), 0);
    std::memcpy(out.data(), "IVFC", 4);
    put_le(out, 0x04, 0x10000, 4);
    put_le(out, 0x08, master.size(), 4);
    // logical offsets: levels 1, 2, 3 one after the other, each from a block
    const std::uint64_t logical[3] = {0, align(one.size(), block), align(align(one.size(), block) + two.size(), block)};
    const std::uint64_t sizes[3] = {one.size(), two.size(), level3.size()};
    for (std::size_t i = 0; i < 3; ++i) {
        put_le(out, 0x0C + 0x18 * i, logical[i], 8);
        put_le(out, 0x14 + 0x18 * i, sizes[i], 8);
        // The block size as a power of two: 1 << 12 is 0x1000. seal_ivfc accepts no other value.
        put_le(out, 0x1C + 0x18 * i, 12, 4);
    }
    put_le(out, 0x54, 0, 4);  // optional info size
    put(out, 0x60, master);
    put(out, static_cast<std::size_t>(three_at), level3);
    put(out, static_cast<std::size_t>(one_at), one);
    put(out, static_cast<std::size_t>(two_at), two);
    return out;
}

// Rewrites the hashes above level from, the lowest level that was changed: 3 renews level 2, level
// 1 and the master hash, 2 renews level 1 and the master hash, and a lower value renews the master
// hash alone. The level sizes come from the header and stay as they are.
void seal_ivfc(bytes& file, std::size_t at, int from) {
    if (at + 0x60 > file.size() || std::memcmp(file.data() + at, "IVFC", 4) != 0)
        throw std::invalid_argument("testkit: no IVFC header");
    const std::uint64_t master_size = le(file, at + 8, 4);
    std::uint64_t size[3];
    for (std::size_t i = 0; i < 3; ++i) {
        size[i] = le(file, at + 0x14 + 0x18 * i, 8);
        if (le(file, at + 0x1C + 0x18 * i, 4) != 12) throw std::invalid_argument("testkit: blocks other than 4 KiB");
    }
    const std::uint64_t three_at = at + align(0x60 + master_size, block);
    // Levels are aligned relative to the IVFC header, not to the file, so at is taken out before
    // rounding and added back after. The header itself may start at an offset that is no multiple
    // of 0x1000.
    const std::uint64_t one_at = align(three_at - at + size[2], block) + at;
    const std::uint64_t two_at = align(one_at - at + size[0], block) + at;
    if (two_at + size[1] > file.size()) throw std::invalid_argument("testkit: IVFC levels past the end");
    auto level = [&](std::uint64_t offset, std::uint64_t n) {
        return bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                     file.begin() + static_cast<std::ptrdiff_t>(offset + n));
    };
    auto write = [&](std::uint64_t offset, std::uint64_t n, const bytes& h) {
        // More hashes than the level has room for would overwrite what follows it. Fewer are
        // accepted, and the rest of the level keeps its bytes.
        if (h.size() > n) throw std::invalid_argument("testkit: hash level too small");
        put(file, static_cast<std::size_t>(offset), h);
    };
    // The order matters: each step reads back the level that the step before it has just written.
    if (from >= 3) write(two_at, size[1], hashes(level(three_at, size[2])));
    if (from >= 2) write(one_at, size[0], hashes(level(two_at, size[1])));
    write(at + 0x60, master_size, hashes(level(one_at, size[0])));
}

void seal_ncch(bytes& file, std::size_t at) {
    if (at + unit > file.size() || std::memcmp(file.data() + at + 0x100, "NCCH", 4) != 0)
        throw std::invalid_argument("testkit: no NCCH header");
    // Hashes the first hash_size bytes of a region into the header. Offset, size and hash size are
    // all stored in units of 0x200 bytes; a region of size 0 is skipped.
    auto region = [&](std::size_t off_field, std::size_t size_field, std::size_t hash_size_field, std::size_t sha_field,
                      bool romfs) {
        const std::uint64_t off = le(file, at + off_field, 4) * unit;
        const std::uint64_t size = le(file, at + size_field, 4) * unit;
        if (size == 0) return;
        std::uint64_t hash_size = le(file, at + hash_size_field, 4) * unit;
        if (hash_size == 0 && romfs && at + off + 0x60 <= file.size() &&
            std::memcmp(file.data() + at + off, "IVFC", 4) == 0) {
            // A RomFS without a hash size gets one that covers the IVFC header and master hash,
            // and it is stored in the header too. A master hash of 0x20 bytes gives 0x80, rounded
            // up to 0x200, stored as 1.
            hash_size = align(0x60 + le(file, at + off + 8, 4), unit);
            put_le(file, at + hash_size_field, hash_size / unit, 4);
        }
        if (hash_size == 0) return;
        if (at + off + hash_size > file.size()) throw std::invalid_argument("testkit: hash region past the end");
        put(file, at + sha_field, sha256(file.data() + at + off, static_cast<std::size_t>(hash_size)));
    };
    // the extended header's hash, and each ExeFS file's in the ExeFS header
    // (the hashes of files 0, 1, ... from 0x1E0 down), before the ExeFS
    // header's own
    const std::uint64_t extended = le(file, at + 0x180, 4);
    // This size is in bytes, not in units, and the extended header follows directly after the
    // 0x200-byte NCCH header.
    if (extended != 0) {
        if (at + unit + extended > file.size()) throw std::invalid_argument("testkit: extended header past the end");
        put(file, at + 0x160, sha256(file.data() + at + unit, static_cast<std::size_t>(extended)));
    }
    const std::uint64_t exefs = at + le(file, at + 0x1A0, 4) * unit;
    if (le(file, at + 0x1A4, 4) != 0) {
        if (exefs + unit > file.size()) throw std::invalid_argument("testkit: ExeFS past the end");
        for (std::size_t i = 0; i < 10; ++i) {
            const std::size_t h = static_cast<std::size_t>(exefs) + 16 * i;
            // An entry whose 8 name bytes are all zero is an empty slot; later slots are still
            // looked at.
            if (std::all_of(file.begin() + static_cast<std::ptrdiff_t>(h),
                            file.begin() + static_cast<std::ptrdiff_t>(h + 8), [](std::uint8_t b) { return b == 0; }))
                continue;
            // File offsets count from the end of the 0x200-byte ExeFS header, not from its start.
            const std::uint64_t from = exefs + unit + le(file, h + 8, 4);
            const std::uint64_t size = le(file, h + 12, 4);
            if (from + size > file.size()) throw std::invalid_argument("testkit: ExeFS file past the end");
            put(file, static_cast<std::size_t>(exefs) + 0x1E0 - 0x20 * i,
                sha256(file.data() + from, static_cast<std::size_t>(size)));
        }
    }
    region(0x1A0, 0x1A4, 0x1A8, 0x1C0, false);
    region(0x1B0, 0x1B4, 0x1B8, 0x1E0, true);
}

// Renews the TMD's hash chain: contents into chunk records, those into an info record, the info
// records into the TMD header. With ncchs, the hashes inside readable NCCH contents are renewed
// first. CIA header fields are little-endian, TMD fields big-endian.
void seal_cia(bytes& cia, bool ncchs) {
    const std::uint64_t headsize = le(cia, 0, 4);
    const std::uint64_t tmd_at = align(headsize, 64) + align(le(cia, 8, 4), 64) + align(le(cia, 12, 4), 64);
    const std::uint64_t tmdsize = le(cia, 16, 4);
    const std::uint64_t contents_at = tmd_at + align(tmdsize, 64);
    const std::size_t header = static_cast<std::size_t>(tmd_at + 4 + tmd_signature(be(cia, tmd_at, 4)));
    const std::size_t infos = header + 0xC4;
    // There is room for 64 info records of 0x24 bytes. With a signature type of 0x10004 the chunk
    // records start 0x140 + 0xC4 + 0x900 = 0xB04 into the TMD, so one record ends at 0xB34.
    const std::size_t chunks = infos + 64 * 0x24;
    const std::size_t count = static_cast<std::size_t>(be(cia, header + 0x9E, 2));
    if (chunks + 0x30 * count > tmd_at + tmdsize) throw std::invalid_argument("testkit: chunk records past the TMD");
    std::uint64_t next = contents_at;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t r = chunks + 0x30 * i;
        const std::uint64_t index = be(cia, r + 4, 2);
        // The content index has one bit for each content, highest bit first: index 9 is bit 0x40
        // of byte 0x21. A content not marked there has no bytes in the file, so its record stays
        // as it is and next does not move.
        if (0x20 + index / 8 >= align(headsize, 64) || (cia[0x20 + index / 8] & (0x80 >> (index % 8))) == 0) continue;
        const std::uint64_t size = be(cia, r + 8, 8);
        if (next + size > cia.size()) throw std::invalid_argument("testkit: content past the end");
        const auto at = static_cast<std::size_t>(next);
        const bool encrypted = (be(cia, r + 6, 2) & 1) != 0;
        // The size test comes first so that the magic and the flag byte are read within the
        // content. A content marked as encrypted, or without the 0x04 flag, is not resealed
        // inside.
        if (ncchs && !encrypted && size >= unit && std::memcmp(cia.data() + at + 0x100, "NCCH", 4) == 0 &&
            (cia[at + 0x18F] & 0x04) != 0)
            seal_ncch(cia, at);
        // Must follow seal_ncch, which changes header bytes that this hash covers.
        put(cia, r + 0x10, sha256(cia.data() + at, static_cast<std::size_t>(size)));
        next += size;
        total += size;
    }
    // Replaces whatever grouping there was by a single info record, starting at content 0 and
    // covering all count chunk records. The other 63 stay zero, but the header's hash covers them
    // too.
    std::fill(cia.begin() + static_cast<std::ptrdiff_t>(infos), cia.begin() + static_cast<std::ptrdiff_t>(chunks),
              std::uint8_t{0});
    put_be(cia, infos, 0, 2);
    put_be(cia, infos + 2, count, 2);
    put(cia, infos + 4, sha256(cia.data() + chunks, 0x30 * count));
    put(cia, header + 0xA4, sha256(cia.data() + infos, 64 * 0x24));
    // Counts just the contents marked present, not every chunk record.
    put_le(cia, 0x18, total, 8);
}

// Reseals the unencrypted NCCH partitions of a cartridge image and leaves the NCSD header as it
// is. The partition table counts in units of 0x200 << shift: with a shift of 1, an offset of 0x10
// means 0x4000. Partitions that are empty, start too near the end for a header, or hold no
// readable NCCH are passed over without an error.
void seal_ncsd(bytes& image) {
    const unsigned shift = image.at(0x18E);
    const std::uint64_t media_unit = unit << shift;
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint64_t at = le(image, 0x120 + 8 * i, 4) * media_unit;
        const std::uint64_t length = le(image, 0x124 + 8 * i, 4) * media_unit;
        if (length == 0 || at + unit > image.size()) continue;
        if (std::memcmp(image.data() + at + 0x100, "NCCH", 4) != 0 || (image[at + 0x18F] & 0x04) == 0) continue;
        seal_ncch(image, static_cast<std::size_t>(at));
    }
}

}  // namespace testkit
