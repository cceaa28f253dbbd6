/*
 * Assembles a synthetic CIA image in memory. The regions before the contents are padded to 64
 * bytes and filled with marker bytes, while the contents are counted in 512-byte units. build and
 * firstcontent round the same four sizes, so a change to the layout must be made in both.
 */
#include "ciafixture.hpp"

#include <algorithm>
#include <cstring>

namespace testsupport {
namespace {

constexpr std::size_t unit = 512;

// Rounds up to a multiple of 64: 0x2020 becomes 0x2040, and 0x2040 stays.
std::uint64_t round64(std::uint64_t n) { return (n + 63) / 64 * 64; }

void put32(bytes& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A region of n bytes, padded to 64, filled with a marker byte.
void region(bytes& out, std::uint64_t n, std::uint8_t fill) {
    out.insert(out.end(), static_cast<std::size_t>(round64(n)), fill);
}

}  // namespace

bytes padded(const bytes& data) {
    bytes out = data;
    out.resize((data.size() + unit - 1) / unit * unit, 0);
    return out;
}

// For 1000 bytes, romfs is padded to 1024, romfssize is 2 and contentsize is 3, the extra unit
// being the header.
ncch content(const bytes& data) {
    ncch c;
    c.romfs = padded(data);
    c.romfsoff = 1;
    c.romfssize = static_cast<std::uint32_t>(c.romfs.size() / unit);
    c.contentsize = c.romfsoff + c.romfssize;
    return c;
}

// With the default sizes: 0x2040 + 0xA00 + 0x380 + 0xB40 = 0x3900.
std::uint64_t cia::firstcontent() const {
    return round64(headsize) + round64(certsize) + round64(ticketsize) + round64(tmdsize);
}

bytes cia::build() const {
    bytes out;
    bytes header(std::max<std::size_t>(headsize, 24), 0);
    put32(header, 0, headsize);
    put32(header, 8, certsize);
    put32(header, 12, ticketsize);
    put32(header, 16, tmdsize);
    put32(header, 20, static_cast<std::uint32_t>(meta.size()));
    // Cuts or extends the header to its rounded size, so a headsize of 0 drops even the fields
    // just written.
    header.resize(static_cast<std::size_t>(round64(headsize)), 0);
    out = header;
    region(out, certsize, 0xCE);
    region(out, ticketsize, 0x71);
    region(out, tmdsize, 0x3D);
    for (const ncch& c : contents) {
        bytes body(std::max<std::size_t>(std::size_t{c.contentsize} * unit, 0x200), 0x5A);
        std::memcpy(body.data() + 0x100, c.magic ? "NCCH" : "XXXX", 4);
        // The field keeps contentsize as given, even when the body was enlarged to 0x200 bytes.
        put32(body, 0x104, c.contentsize);
        put32(body, 0x1B0, c.romfsoff);
        put32(body, 0x1B4, c.romfssize);
        const std::size_t at = std::size_t{c.romfsoff} * unit;
        for (std::size_t i = 0; i < c.romfs.size() && at + i < body.size(); ++i) body[at + i] = c.romfs[i];
        out.insert(out.end(), body.begin(), body.end());
    }
    out.insert(out.end(), meta.begin(), meta.end());
    return out;
}

}  // namespace testsupport
