/*
 * Turns small descriptions of game content into complete CIA, NCCH and NCSD images for tests. The
 * content helpers each extend the one before and yield an ncch whose offsets and sizes count
 * 512-byte units. build_ncch maps such an ncch onto testkit regions, and the CIA and NCSD builders
 * lay out the results and then try to seal them. translated_game runs that path twice, giving an
 * original and a translated image together with the lists of files that differ.
 */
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

// Rounds up to a multiple of 64: 0 stays 0, 64 stays 64, 65 becomes 128.
std::uint64_t round64(std::uint64_t n) { return (n + 63) / 64 * 64; }

void put32(bytes& b, std::size_t at, std::uint32_t v) {
    // A field past the end grows the buffer, with zero bytes in any gap.
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put64(bytes& b, std::size_t at, std::uint64_t v) {
    if (b.size() < at + 8) b.resize(at + 8);
    for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Chunk i gets i as both ID and index. A content without an entry in types gets type 0, and its
// size comes from content_size, with the same floor of 0x200 bytes that partition_length uses.
bytes tmd_for(const std::vector<ncch>& contents, const std::vector<std::uint16_t>& types, std::uint16_t version) {
    std::vector<testkit::tmd_chunk> chunks;
    for (std::size_t i = 0; i < contents.size(); ++i)
        chunks.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(i),
                          i < types.size() ? types[i] : std::uint16_t{0},
                          std::max<std::size_t>(std::size_t{contents[i].content_size} * unit, 0x200)});
    // layout_tmd leaves the version bytes at the 0x3D fill, so both have to be written afterwards.
    bytes t = testkit::layout_tmd(contents.empty() ? 0 : contents[0].title_id, chunks, 0x3D);
    // big-endian, as the rest of the TMD
    t[testkit::tmd_header_at + testkit::tmd_title_version] = static_cast<std::uint8_t>(version >> 8);
    t[testkit::tmd_header_at + testkit::tmd_title_version + 1] = static_cast<std::uint8_t>(version);
    return t;
}

}  // namespace

bytes padded(const bytes& data) {
    bytes out = data;
    // Empty data stays empty; 1 byte becomes 512 and 513 become 1024.
    out.resize((data.size() + unit - 1) / unit * unit, 0);
    return out;
}

// The magic replaces the first four bytes of the data and is not put in front of them; shorter
// data grows to four bytes first.
bytes ivfc(bytes data) {
    if (data.size() < 4) data.resize(4, 0);
    std::memcpy(data.data(), "IVFC", 4);
    return data;
}

ncch content(const bytes& data) {
    ncch c;
    c.romfs = padded(data);
    // Unit 0 is the header, so the RomFS starts at unit 1. With 600 bytes of data the padded RomFS
    // is 1024 bytes, romfssize is 2 and content_size is 3.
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

bytes exefs_image(const std::vector<exefs_file>& files) { return testkit::layout_exefs(files); }

ncch executable_content(const bytes& level3, std::vector<exefs_file> files, bool code_compressed,
                        std::uint64_t title_id) {
    ncch c = game_content(level3, title_id);
    // The ExeFS starts at unit 5, as build_ncch also assumes, and its image is a whole number of
    // units, so the RomFS follows without a gap. One 100-byte file makes a 1024-byte image and
    // puts the RomFS at unit 7. The size must be taken before files is moved from, and
    // content_size recomputed because the RomFS has moved.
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
    // A xorshift state of zero would stay zero, and the + 1 gives seed 0 a nonzero start. The same
    // arguments produce the same bytes, so images are reproducible.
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

// One flag both compresses .code and sets the extended header bit, so the two agree. The icon has
// a fixed seed and is the same in every image built here.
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
    // The edits below address files by position, so they must come before the erase, which shifts
    // later entries. The changed, added and removed lists are written by hand and must be kept in
    // step with them.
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
    // Where a case leaves both text sizes at 0, build_ncch writes no text size and the two
    // extended headers keep the same fill there.
    switch (change) {
        case code_change::in_place:
            // The original code is masked to 0x0F and cannot contain 0x20, so all 100 bytes really
            // differ.
            for (std::size_t i = 4000; i < 4100; ++i) t.translated_code[i] = 0x20;
            break;
        case code_change::grows: {
            const bytes more = filler(5000, 13, 0x0F);
            // The code goes from 24000 to 29000 bytes, and everything from offset 12000 on moves
            // by 5000.
            t.translated_code.insert(t.translated_code.begin() + 12000, more.begin(), more.end());
            original_text = static_cast<std::uint32_t>(t.original_code.size());
            translated_text = static_cast<std::uint32_t>(t.translated_code.size());
            break;
        }
        case code_change::header_only:
            original_text = static_cast<std::uint32_t>(t.original_code.size());
            // The code bytes stay equal; only the recorded text size differs, 24000 against 28096.
            translated_text = original_text + 0x1000;
            break;
    }
    // The banners always differ, but 900 and 901 bytes both take 1024 in the ExeFS, so the banner
    // alone does not move the icon.
    t.original = game_cia(t.original_files, t.original_code, code_compressed, filler(900, 11), original_text);
    t.translated = game_cia(t.translated_files, t.translated_code, code_compressed, filler(901, 12), translated_text);
    return t;
}

bytes build_ncch(const ncch& c) {
    testkit::ncch_regions r;
    // Header bytes that neither this function nor layout_ncch writes keep this fill, so they are
    // not zero.
    r.fill = 0x5A;
    r.header.assign(0x200, r.fill);
    // no extended header hash; the hash regions sized by sealing (testkit)
    std::fill(r.header.begin() + 0x160, r.header.begin() + 0x180, std::uint8_t{0});
    put64(r.header, 0x118, c.title_id);
    r.header[0x18F] = c.flags7;
    // The code is cut to 16 bytes or padded with zeros; an empty one leaves the fill in the field.
    if (!c.product_code.empty()) {
        std::fill(r.header.begin() + 0x150, r.header.begin() + 0x160, std::uint8_t{0});
        std::copy_n(c.product_code.begin(), std::min<std::size_t>(c.product_code.size(), 0x10),
                    r.header.begin() + 0x150);
    }
    r.magic = c.magic;
    // The extended header exists only together with an ExeFS, and its hashed size is set only
    // then.
    if (!c.exefs.empty()) {
        r.extended.assign(0x400, 0x11);
        std::memcpy(r.extended.data(), "TESTGAME", 8);
        r.extended[0x0D] = c.code_compressed ? 0x01 : 0x00;
        if (c.text_size != 0) put32(r.extended, 0x18, c.text_size);
        r.extended_hashed = 0x400;
        r.exefs = exefs_image(c.exefs);
        // Must match the 5 in executable_content, which places the RomFS behind the ExeFS.
        r.exefs_at = 5;
    }
    r.romfs = c.romfs;
    r.romfs_at = c.romfsoff;
    r.romfs_units = c.romfssize;
    // The stated size is passed on unchecked; layout_ncch cuts a RomFS that runs past it.
    r.content_units = c.content_size;
    return testkit::layout_ncch(r);
}

// Repeats the order and rounding of build without building: header, certificates, ticket, TMD. A
// headsize of 0x2020, for example, takes 0x2040 bytes.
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
    // The region takes its final size only now, so the bitmap loop below can use that size as its
    // bound. Content i sets bit 7 - i % 8 of byte 0x20 + i / 8; content 9 sets 0x40 in byte 0x21.
    r.header.resize(static_cast<std::size_t>(round64(headsize)), 0);
    if (with_tmd)
        for (std::size_t i = 0; i < contents.size() && 0x20 + i / 8 < r.header.size(); ++i)
            r.header[0x20 + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    // Each region shares its fill byte with the padding behind it.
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
            // Sealing needs the finished layout. An image refused with std::invalid_argument is
            // still returned; other exceptions reach the caller.
            testkit::seal_cia(out);
        } catch (const std::invalid_argument&) {
        }
    return out;
}

namespace {

// Both partition and build use this length, which keeps the computed offsets in line with
// layout_ncsd.
std::uint64_t partition_length(const ncch& c) {
    return std::max<std::uint64_t>(std::uint64_t{c.content_size} * unit, 0x200);
}

}  // namespace

// Walks the earlier partitions, rounding up to a media unit after each. With unit_shift 1 and a
// first content_size of 3, partition 1 starts at 0x4800. i may equal the partition count, giving
// the aligned end, but must not exceed it.
std::uint64_t ncsd::partition(std::size_t i) const {
    const std::uint64_t media_unit = std::uint64_t{unit} << unit_shift;
    std::uint64_t at = (0x4000 + media_unit - 1) / media_unit * media_unit;
    for (std::size_t p = 0; p < i; ++p)
        at = (at + partition_length(partitions[p]) + media_unit - 1) / media_unit * media_unit;
    return at;
}

bytes ncsd::build() const {
    testkit::ncsd_regions r;
    r.unit_shift = unit_shift;
    r.header.assign(0x200, 0xA5);  // the signature
    // Clears the table and flags; layout_ncsd later writes the magic and size in the eight bytes
    // before 0x108.
    std::fill(r.header.begin() + 0x108, r.header.end(), std::uint8_t{0});
    put64(r.header, 0x108, partitions.empty() ? 0 : partitions[0].title_id);  // media ID
    // A copy of a partition 0 header that does not match it: read it, and
    // the RomFS is the wrong one.
    r.card_info.assign(0x1000 - 0x200, 0xFF);
    // Header and filler together take 0x1000 bytes, so the copy starts at that offset. It claims
    // three units of content with a one-unit RomFS at unit 1.
    bytes copy(0x200, 0);
    std::memcpy(copy.data() + 0x100, "NCCH", 4);
    put32(copy, 0x104, 3);
    put32(copy, 0x1B0, 1);
    put32(copy, 0x1B4, 1);
    r.card_info.insert(r.card_info.end(), copy.begin(), copy.end());
    for (const ncch& c : partitions) r.partitions.push_back({build_ncch(c), c.title_id, partition_length(c)});
    bytes out = testkit::layout_ncsd(r);
    try {
        testkit::seal_ncsd(out);
    } catch (const std::invalid_argument&) {
    }
    return out;
}

}  // namespace test_support
