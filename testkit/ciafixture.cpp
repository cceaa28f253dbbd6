#include "testkit/ciafixture.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "testkit/cialayout.hpp"
#include "testkit/codelz.hpp"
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

bytes tmd_for(const std::vector<ncch>& contents, const std::vector<std::uint16_t>& types, std::uint16_t version) {
    std::vector<testkit::tmd_chunk> chunks;
    for (std::size_t i = 0; i < contents.size(); ++i)
        chunks.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(i),
                          i < types.size() ? types[i] : std::uint16_t{0},
                          std::max<std::size_t>(std::size_t{contents[i].content_size} * unit, 0x200)});
    bytes t = testkit::layout_tmd(contents.empty() ? 0 : contents[0].title_id, chunks, 0x3D);
    // big-endian, as the rest of the TMD
    t[testkit::tmd_header_at + testkit::tmd_title_version] = static_cast<std::uint8_t>(version >> 8);
    t[testkit::tmd_header_at + testkit::tmd_title_version + 1] = static_cast<std::uint8_t>(version);
    return t;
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

bytes exefs_image(const std::vector<exefs_file>& files) {
    if (files.size() > 10) throw std::invalid_argument("testkit: more than 10 ExeFS files");
    bytes out(0x200, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::size_t at = out.size() - 0x200;
        std::copy(files[i].name.begin(), files[i].name.begin() + std::min<std::ptrdiff_t>(8, std::ssize(files[i].name)),
                  out.begin() + static_cast<std::ptrdiff_t>(16 * i));
        put32(out, 16 * i + 8, static_cast<std::uint32_t>(at));
        put32(out, 16 * i + 12, static_cast<std::uint32_t>(files[i].data.size()));
        out.insert(out.end(), files[i].data.begin(), files[i].data.end());
        out.resize(0x200 + (out.size() - 0x200 + unit - 1) / unit * unit, 0);
    }
    return out;
}

ncch executable_content(const bytes& level3, std::vector<exefs_file> files, bool code_compressed,
                        std::uint64_t title_id) {
    ncch c = game_content(level3, title_id);
    c.romfsoff = static_cast<std::uint32_t>(5 + exefs_image(files).size() / unit);
    c.content_size = c.romfsoff + c.romfssize;
    c.exefs = std::move(files);
    c.code_compressed = code_compressed;
    return c;
}

namespace {

// n bytes of a small generator's output (xorshift), cut to the low bits so
// that they compress a little, as game data does.
bytes filler(std::size_t n, std::uint32_t seed, std::uint8_t mask = 0xFF) {
    bytes out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint8_t& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x & mask);
    }
    return out;
}

}  // namespace

bytes game_cia(const std::vector<testkit::tree_file>& files, const bytes& code, bool compressed, const bytes& banner,
               std::uint32_t text_size) {
    cia c;
    c.with_tmd = true;
    c.contents = {executable_content(
        testkit::romfs_level3(files),
        {{".code", compressed ? testkit::compress_code(code) : code}, {"banner", banner}, {"icon", filler(0x36C0, 9)}},
        compressed)};
    c.contents[0].text_size = text_size;
    return c.build();
}

translation translated_game(bool code_compressed, code_change change) {
    translation t;
    t.original_files = {
        {"readme.txt", filler(300, 1)},        {"msg/fr.bin", filler(5000, 2, 0x3F)},
        {"msg/en.bin", filler(4000, 3, 0x3F)}, {"msg/menu.bin", filler(700, 4, 0x3F)},
        {"gfx/title.ctex", filler(20000, 5)},  {"gfx/large.bin", filler(1'200'000, 6)},
        {"old/credits.bin", filler(90, 7)},    {"empty.bin", {}},
    };
    t.translated_files = t.original_files;
    t.translated_files[1].data[17] ^= 0x55;                    // msg/fr.bin, in place
    t.translated_files[4].data[19999] ^= 0x01;                 // gfx/title.ctex, its last byte
    t.translated_files[3].data.resize(900, 0x2A);              // msg/menu.bin grows
    t.translated_files.erase(t.translated_files.begin() + 6);  // old/credits.bin
    t.translated_files.push_back({"msg/extra/fr_names.bin", filler(333, 8)});
    t.changed = {"msg/fr.bin", "msg/menu.bin", "gfx/title.ctex"};
    t.added = {"msg/extra/fr_names.bin"};
    t.removed = {"old/credits.bin"};
    t.original_code = filler(24000, 10, 0x0F);
    t.translated_code = t.original_code;
    std::uint32_t original_text = 0, translated_text = 0;
    switch (change) {
        case code_change::in_place:
            for (std::size_t i = 4000; i < 4100; ++i) t.translated_code[i] = 0x20;
            break;
        case code_change::grows: {
            const bytes more = filler(5000, 13, 0x0F);
            t.translated_code.insert(t.translated_code.begin() + 12000, more.begin(), more.end());
            original_text = static_cast<std::uint32_t>(t.original_code.size());
            translated_text = static_cast<std::uint32_t>(t.translated_code.size());
            break;
        }
        case code_change::header_only:
            original_text = static_cast<std::uint32_t>(t.original_code.size());
            translated_text = original_text + 0x1000;
            break;
    }
    t.original = game_cia(t.original_files, t.original_code, code_compressed, filler(900, 11), original_text);
    t.translated = game_cia(t.translated_files, t.translated_code, code_compressed, filler(901, 12), translated_text);
    return t;
}

bytes build_ncch(const ncch& c) {
    bytes body(std::max<std::size_t>(std::size_t{c.content_size} * unit, 0x200), 0x5A);
    std::memcpy(body.data() + 0x100, c.magic ? "NCCH" : "XXXX", 4);
    put32(body, 0x104, c.content_size);
    // no extended header or ExeFS unless given; the hash regions sized by
    // sealing (testkit)
    std::fill(body.begin() + 0x160, body.begin() + 0x184, std::uint8_t{0});
    std::fill(body.begin() + 0x1A0, body.begin() + 0x1AC, std::uint8_t{0});
    std::fill(body.begin() + 0x1B8, body.begin() + 0x1BC, std::uint8_t{0});
    if (!c.exefs.empty()) {
        const bytes exefs = exefs_image(c.exefs);
        if (body.size() < 0xA00 + exefs.size()) body.resize(0xA00 + exefs.size(), 0x5A);
        put32(body, 0x180, 0x400);
        std::fill(body.begin() + 0x200, body.begin() + 0x600, std::uint8_t{0x11});
        std::memcpy(body.data() + 0x200, "TESTGAME", 8);
        body[0x200 + 0x0D] = c.code_compressed ? 0x01 : 0x00;
        if (c.text_size != 0) put32(body, 0x200 + 0x18, c.text_size);
        put32(body, 0x1A0, 5);
        put32(body, 0x1A4, static_cast<std::uint32_t>(exefs.size() / unit));
        put32(body, 0x1A8, 1);
        std::copy(exefs.begin(), exefs.end(), body.begin() + 0xA00);
    }
    put64(body, 0x118, c.title_id);
    body[0x18F] = c.flags7;
    if (!c.product_code.empty()) {
        std::fill(body.begin() + 0x150, body.begin() + 0x160, std::uint8_t{0});
        std::memcpy(body.data() + 0x150, c.product_code.data(), std::min<std::size_t>(c.product_code.size(), 0x10));
    }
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
    r.tmd = with_tmd ? tmd_for(contents, content_types, title_version) : bytes(tmdsize, 0x3D);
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
