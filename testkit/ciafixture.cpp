#include "testkit/ciafixture.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "testkit/cialayout.hpp"
#include "testkit/consoledump.hpp"

namespace test_support {
namespace {

constexpr std::size_t unit = 512;

std::uint64_t round64(std::uint64_t n) { return (n + 63) / 64 * 64; }

void put32(bytes& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put64(bytes& b, std::size_t at, std::uint64_t v) {
    if (b.size() < at + 8) b.resize(at + 8);
    for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

bytes tmd_for(const std::vector<ncch>& contents, const std::vector<std::uint16_t>& types) {
    std::vector<testkit::tmd_chunk> chunks;
    for (std::size_t i = 0; i < contents.size(); ++i)
        chunks.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(i),
                          i < types.size() ? types[i] : std::uint16_t{0},
                          std::max<std::size_t>(std::size_t{contents[i].content_size} * unit, 0x200)});
    return testkit::layout_tmd(contents.empty() ? 0 : contents[0].title_id, chunks, 0x3D);
}

}  // namespace

bytes padded(const bytes& data) {
    bytes out = data;
    out.resize((data.size() + unit - 1) / unit * unit, 0);
    return out;
}

bytes ivfc(bytes data) {
    if (data.size() < 4) data.resize(4, 0);
    std::memcpy(data.data(), "IVFC", 4);
    return data;
}

ncch content(const bytes& data) {
    ncch c;
    c.romfs = padded(data);
    c.romfsoff = 1;
    c.romfssize = static_cast<std::uint32_t>(c.romfs.size() / unit);
    c.content_size = c.romfsoff + c.romfssize;
    return c;
}

ncch game_content(const bytes& data, std::uint64_t title_id) {
    ncch c = content(testkit::ivfc_image(data));
    c.title_id = title_id;
    c.flags7 = 0x04;
    return c;
}

bytes build_ncch(const ncch& c) {
    bytes body(std::max<std::size_t>(std::size_t{c.content_size} * unit, 0x200), 0x5A);
    std::memcpy(body.data() + 0x100, c.magic ? "NCCH" : "XXXX", 4);
    put32(body, 0x104, c.content_size);
    // no ExeFS; the RomFS hash region sized by sealing (testkit)
    std::fill(body.begin() + 0x1A0, body.begin() + 0x1AC, std::uint8_t{0});
    std::fill(body.begin() + 0x1B8, body.begin() + 0x1BC, std::uint8_t{0});
    put64(body, 0x118, c.title_id);
    body[0x18F] = c.flags7;
    put32(body, 0x1B0, c.romfsoff);
    put32(body, 0x1B4, c.romfssize);
    const std::size_t at = std::size_t{c.romfsoff} * unit;
    for (std::size_t i = 0; i < c.romfs.size() && at + i < body.size(); ++i) body[at + i] = c.romfs[i];
    return body;
}

std::uint64_t cia::first_content() const {
    const std::uint64_t tmd = with_tmd ? testkit::tmd_chunks_at + testkit::tmd_chunk_size * contents.size() : tmdsize;
    return round64(headsize) + round64(certsize) + round64(ticketsize) + round64(tmd);
}

bytes cia::build() const {
    testkit::cia_regions r;
    r.header.assign(std::max<std::size_t>(headsize, 24), 0);
    put32(r.header, 0, headsize);
    put32(r.header, 8, certsize);
    put32(r.header, 12, ticketsize);
    r.tmd = with_tmd ? tmd_for(contents, content_types) : bytes(tmdsize, 0x3D);
    put32(r.header, 16, static_cast<std::uint32_t>(r.tmd.size()));
    put32(r.header, 20, static_cast<std::uint32_t>(meta.size()));
    r.header.resize(static_cast<std::size_t>(round64(headsize)), 0);
    if (with_tmd)
        for (std::size_t i = 0; i < contents.size() && 0x20 + i / 8 < r.header.size(); ++i)
            r.header[0x20 + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    r.certs.assign(certsize, 0xCE);
    r.certs_fill = 0xCE;
    r.ticket.assign(ticketsize, 0x71);
    r.ticket_fill = 0x71;
    r.tmd_fill = 0x3D;
    for (const ncch& c : contents) r.contents.push_back(build_ncch(c));
    r.meta = meta;
    bytes out = testkit::layout_cia(r);
    // the console's hashes, where the layout lets them be written
    if (with_tmd) try {
            testkit::seal_cia(out);
        } catch (const std::invalid_argument&) {
        }
    return out;
}

std::uint64_t ncsd::partition(std::size_t i) const {
    const std::uint64_t media_unit = std::uint64_t{unit} << unit_shift;
    std::uint64_t at = (0x4000 + media_unit - 1) / media_unit * media_unit;
    for (std::size_t p = 0; p < i; ++p) {
        at += std::max<std::uint64_t>(std::uint64_t{partitions[p].content_size} * unit, 0x200);
        at = (at + media_unit - 1) / media_unit * media_unit;
    }
    return at;
}

bytes ncsd::build() const {
    const std::uint64_t media_unit = std::uint64_t{unit} << unit_shift;
    bytes out(0x4000, 0xFF);
    std::fill(out.begin(), out.begin() + 0x200, std::uint8_t{0xA5});  // the signature
    std::memcpy(out.data() + 0x100, "NCSD", 4);
    std::fill(out.begin() + 0x108, out.begin() + 0x200, std::uint8_t{0});
    put64(out, 0x108, partitions.empty() ? 0 : partitions[0].title_id);  // media ID
    out[0x188 + 6] = unit_shift;
    for (std::size_t i = 0; i < partitions.size() && i < 8; ++i) {
        const std::uint64_t length = std::max<std::uint64_t>(std::uint64_t{partitions[i].content_size} * unit, 0x200);
        put32(out, 0x120 + 8 * i, static_cast<std::uint32_t>(partition(i) / media_unit));
        put32(out, 0x124 + 8 * i, static_cast<std::uint32_t>((length + media_unit - 1) / media_unit));
        put64(out, 0x190 + 8 * i, partitions[i].title_id);
    }
    // A copy of a partition 0 header that does not match it: read it, and
    // the RomFS is the wrong one.
    std::fill(out.begin() + 0x1000, out.begin() + 0x1200, std::uint8_t{0});
    std::memcpy(out.data() + 0x1100, "NCCH", 4);
    put32(out, 0x1104, 3);
    put32(out, 0x11B0, 1);
    put32(out, 0x11B4, 1);
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        const bytes body = build_ncch(partitions[i]);
        out.resize(static_cast<std::size_t>(partition(i)), 0xFF);
        out.insert(out.end(), body.begin(), body.end());
    }
    std::uint64_t total = 0;
    if (!partitions.empty()) {
        total = partition(partitions.size() - 1) + build_ncch(partitions.back()).size();
        total = (total + media_unit - 1) / media_unit * media_unit;
    }
    put32(out, 0x104, static_cast<std::uint32_t>(total / media_unit));
    out.resize(static_cast<std::size_t>(total), 0xFF);
    try {
        testkit::seal_ncsd(out);
    } catch (const std::invalid_argument&) {
    }
    return out;
}

}  // namespace test_support
