// Sample dumps: a base-game CIA and a DLC CIA per edition, with the pieces of
// their translated, patched form.
//
// CIA layout written here (integers of the CIA header and of the NCCH header
// are little-endian; those of the certificate chain, ticket and TMD are
// big-endian, as in the console's own signed structures). Every region starts
// on a 64-byte boundary; contents and RomFS sizes are whole media units (512).
//
//   CIA header (0x2020 bytes)
//     0x00  u32 header size (0x2020)        0x04  u16 type, u16 version
//     0x08  u32 certificate chain size      0x0C  u32 ticket size
//     0x10  u32 TMD size                    0x14  u32 meta size
//     0x18  u64 total content size          0x20  content index bitmap (0x2000)
//   certificate chain (0xA00), ticket (0x350), TMD (0xB04 + 0x30 per content)
//   contents: NCCH containers back to back
//   meta (game only, 0x3AC0): dependency list, core version, icon (SMDH)
//
//   NCCH header (0x200 bytes, offsets from the start of the content)
//     0x000 signature (0x100)               0x100 "NCCH"
//     0x104 u32 content size (media units)  0x108 u64 partition id
//     0x150 product code (16 ASCII)         0x160 SHA-256 of the extended header
//     0x180 u32 extended header size        0x188 flags (8)
//     0x1A0 u32 ExeFS offset, 0x1A4 size    0x1A8 ExeFS hash region size
//     0x1B0 u32 RomFS offset, 0x1B4 size    0x1B8 RomFS hash region size
//     0x1C0 SHA-256 of the ExeFS hash region, 0x1E0 of the RomFS hash region
//
// Cartridge image (NCSD, .3ds/.cci), integers little-endian, offsets and
// lengths in media units of 0x200 bytes:
//
//   NCSD header (0x200 bytes)
//     0x000 signature (0x100)               0x100 "NCSD"
//     0x104 u32 image size                  0x108 u64 media ID
//     0x120 partition table: u32 offset, u32 length for partitions 0..7
//     0x188 partition flags (8; [6]: media unit size 0x200 << flags[6])
//     0x190 partition IDs (8 x u64)
//   card info (0x200..0x4000), with a copy of partition 0's NCCH header
//   (signature left out) at 0x1100
//   partition 0 (the game's executable NCCH) at 0x4000, partition 1 (the
//   manual) after it
//
// The RomFS images are the console's IVFC hash tree (testkit::ivfc_image):
// header and master hash, level 3 (file table and file data) at 0x1000, then
// levels 1 and 2, which hold SHA-256 digests of the 4 KiB blocks of the level
// below, each block zero-padded; every hash the console checks holds.
// Their files are script text (English in the dump, partly French after
// translation), textures, sound banks and tables.
#include "samples.hpp"

#include "core/digest.hpp"
#include "testkit/cialayout.hpp"
#include "testkit/consoledump.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

namespace samples {
namespace {

using testkit::media_unit;

// splitmix64: a fixed generator, so the samples never depend on the C library.
class prng {
public:
    explicit prng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(next() >> 56); }
    bool chance(std::uint32_t percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

void put_le(bytes& b, std::size_t off, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_be(bytes& b, std::size_t off, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}
void put_text(bytes& b, std::size_t off, std::string_view s) {
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
}
void put_bytes(bytes& b, std::size_t off, const bytes& src) {
    std::copy(src.begin(), src.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
}
void fill_random(bytes& b, std::size_t off, std::size_t n, prng& r) {
    for (std::size_t i = 0; i < n; ++i) b[off + i] = r.byte();
}
void append(bytes& to, const bytes& from) {
    // resize-then-copy: GCC 12 at -O3 misreads vector::insert here (-Warray-bounds)
    const std::size_t at = to.size();
    to.resize(at + from.size());
    std::copy(from.begin(), from.end(), to.begin() + static_cast<std::ptrdiff_t>(at));
}
void pad_to(bytes& b, std::size_t multiple) { b.resize((b.size() + multiple - 1) / multiple * multiple, 0); }
void put_utf16(bytes& b, std::size_t off, std::string_view ascii) {
    for (std::size_t i = 0; i < ascii.size(); ++i) put_le(b, off + 2 * i, static_cast<unsigned char>(ascii[i]), 2);
}

// ---------------------------------------------------------------- RomFS

constexpr std::string_view english_words[] = {
    "the",     "old",    "lighthouse", "keeper", "remembers", "a",     "storm",   "that",    "never",   "ended",
    "you",     "must",   "find",       "three",  "silver",    "keys",  "before",  "dawn",    "my",      "friend",
    "we",      "should", "rest",       "at",     "inn",       "near",  "harbour", "listen",  "to",      "wind",
    "north",   "gate",   "is",         "closed", "tonight",   "bring", "me",      "lantern", "please",  "quickly",
    "captain", "says",   "ship",       "will",   "sail",      "when",  "tide",    "turns",   "hidden",  "library",
    "under",   "market", "square",     "holds",  "answers",   "ask",   "baker",   "about",   "missing", "letters",
    "careful", "bridge", "looks",      "fragile"};

constexpr std::string_view french_words[] = {
    "le",        "vieux",    "gardien",     "du",        "phare",     "se",        "souvient",
    "d'une",     "tempête",  "sans",        "fin",       "tu",        "dois",      "trouver",
    "trois",     "clés",     "d'argent",    "avant",     "l'aube",    "mon",       "ami",
    "nous",      "devrions", "dormir",      "à",         "l'auberge", "près",      "port",
    "écoute",    "vent",     "la",          "porte",     "nord",      "est",       "fermée",
    "ce",        "soir",     "apporte-moi", "lanterne",  "vite",      "capitaine", "dit",
    "que",       "navire",   "partira",     "quand",     "marée",     "tournera",  "bibliothèque",
    "cachée",    "sous",     "place",       "marché",    "garde",     "réponses",  "demande",
    "boulanger", "lettres",  "disparues",   "attention", "pont",      "semble",    "fragile",
    "encore"};

template <std::size_t N>
std::string sentence(prng& r, const std::string_view (&words)[N]) {
    static constexpr std::array<std::string_view, 5> endings = {".", "!", "?", "...", "."};
    const std::uint32_t count = 3 + r.below(10);
    std::string s;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i) s += ' ';
        std::string w(words[r.below(N)]);
        if (i == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
        s += w;
    }
    return s + std::string(endings[r.below(endings.size())]);
}

struct romfs_file {
    std::string name;
    bytes original;
    bytes translated;
};

// Script text: one message per line, "@<id> <text>". The translation rewrites
// about half of the lines, each to a text of its own length.
romfs_file script_file(const std::string& name, prng& r, prng& tr) {
    romfs_file f{name, {}, {}};
    const std::uint32_t lines = 120 + r.below(160);
    std::string orig = "MSGT\x01\n", trans = orig;
    for (std::uint32_t i = 0; i < lines; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "@%04u ", i);
        std::string text = sentence(r, english_words);
        if (r.chance(8)) text = "{player}, " + text;
        orig += id + text + "\n";
        trans += id + (tr.chance(55) ? sentence(tr, french_words) : text) + "\n";
    }
    f.original.assign(orig.begin(), orig.end());
    f.translated.assign(trans.begin(), trans.end());
    return f;
}

// A 16-bit texture: smooth gradients with a little noise. When retitled, a
// band across the middle is redrawn, as for a translated title screen.
romfs_file texture_file(const std::string& name, prng& r, std::uint32_t w, std::uint32_t h, bool retitled) {
    romfs_file f{name, bytes(16 + 2 * w * h), {}};
    put_text(f.original, 0, "CTEX");
    put_le(f.original, 4, w, 4);
    put_le(f.original, 8, h, 4);
    const std::uint32_t ax = 1 + r.below(7), ay = 1 + r.below(7), base = r.below(65536);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            put_le(f.original, 16 + 2 * (y * w + x), (base + ax * x + ay * y + r.below(4)) & 0xFFFF, 2);
    f.translated = f.original;
    if (retitled)
        for (std::uint32_t y = h / 3; y < 2 * h / 3; ++y)
            for (std::uint32_t x = w / 8; x < 7 * w / 8; ++x)
                if (((x / 6) + (y / 9)) % 3 == 0) put_le(f.translated, 16 + 2 * (y * w + x), 0xFFFF, 2);
    return f;
}

// Compressed audio: as good as random to anyone but the decoder.
romfs_file sound_bank_file(const std::string& name, prng& r, std::size_t size) {
    romfs_file f{name, bytes(size), {}};
    put_text(f.original, 0, "CSAR");
    fill_random(f.original, 16, size - 16, r);
    f.translated = f.original;
    return f;
}

// Fixed-size records: ids counting up, small numbers, a few flags.
romfs_file table_file(const std::string& name, prng& r, std::uint32_t records) {
    romfs_file f{name, bytes(16 + 16 * records), {}};
    put_text(f.original, 0, "TBL0");
    put_le(f.original, 4, records, 4);
    for (std::uint32_t i = 0; i < records; ++i) {
        const std::size_t at = 16 + 16 * i;
        put_le(f.original, at, 1000 + i, 4);
        put_le(f.original, at + 4, r.below(500), 2);
        put_le(f.original, at + 6, r.below(100), 2);
        put_le(f.original, at + 8, r.below(4) == 0 ? 1 : 0, 4);
        put_le(f.original, at + 12, r.below(1u << 20), 4);
    }
    f.translated = f.original;
    return f;
}

struct romfs_recipe {
    std::uint32_t scripts;
    std::uint32_t textures;
    std::uint32_t sound_banks;
    std::uint32_t sound_bank_size;
    std::uint32_t tables;
    bool title;
};

std::vector<romfs_file> romfs_files(const romfs_recipe& rc, prng& r, prng& tr) {
    std::vector<romfs_file> files;
    char name[64];
    for (std::uint32_t i = 0; i < rc.scripts; ++i) {
        std::snprintf(name, sizeof name, "msg/chapter%02u.msgt", i);
        files.push_back(script_file(name, r, tr));
    }
    if (rc.title) files.push_back(texture_file("gfx/title.ctex", r, 256, 128, true));
    for (std::uint32_t i = 0; i < rc.textures; ++i) {
        std::snprintf(name, sizeof name, "gfx/tile%02u.ctex", i);
        files.push_back(texture_file(name, r, 128, 64 + 32 * r.below(3), false));
    }
    for (std::uint32_t i = 0; i < rc.sound_banks; ++i) {
        std::snprintf(name, sizeof name, "snd/bank%u.csar", i);
        files.push_back(sound_bank_file(name, r, rc.sound_bank_size));
    }
    for (std::uint32_t i = 0; i < rc.tables; ++i) {
        std::snprintf(name, sizeof name, "data/table%u.tbl", i);
        files.push_back(table_file(name, r, 200 + r.below(600)));
    }
    return files;
}

// Level 3: file count, then per file (data offset u32, size u32, name length
// u16, name, padded to 4), then the file data, each file on 16 bytes.
bytes level3(const std::vector<romfs_file>& files, bool translated) {
    bytes table(8, 0);
    put_text(table, 0, "FTB3");
    put_le(table, 4, files.size(), 4);
    std::uint64_t data_at = 0;
    for (const auto& f : files) {
        const bytes& d = translated ? f.translated : f.original;
        const std::size_t at = table.size();
        table.resize(at + 10 + f.name.size());
        put_le(table, at, data_at, 4);
        put_le(table, at + 4, d.size(), 4);
        put_le(table, at + 8, f.name.size(), 2);
        put_text(table, at + 10, f.name);
        pad_to(table, 4);
        data_at = (data_at + d.size() + 15) / 16 * 16;
    }
    pad_to(table, 16);
    bytes out = table;
    for (const auto& f : files) {
        append(out, translated ? f.translated : f.original);
        pad_to(out, 16);
    }
    return out;
}

struct romfs_pair {
    bytes original;
    bytes translated;
};

romfs_pair make_romfs(const romfs_recipe& rc, std::uint64_t seed) {
    prng r(seed), tr(seed ^ 0x5452414E534C4154ull);
    const auto files = romfs_files(rc, r, tr);
    return {testkit::ivfc_image(level3(files, false)), testkit::ivfc_image(level3(files, true))};
}

// ---------------------------------------------------------------- NCCH

struct ncch_recipe {
    std::uint64_t seed;
    std::uint64_t partition_id;
    std::string_view product_code;
    bool executable;  // with extended header and ExeFS; otherwise data only
};

bytes smdh(std::uint64_t seed) {
    prng r(seed);
    bytes out(0x36C0, 0);
    put_text(out, 0, "SMDH");
    for (int lang = 0; lang < 16; ++lang) {
        const std::size_t at = 8 + 0x200 * static_cast<std::size_t>(lang);
        const bool french = lang == 2;
        put_utf16(out, at, french ? "Le Phare de Brume" : "The Misty Lighthouse");
        put_utf16(out, at + 0x80, french ? "Le Phare de Brume - aventure" : "The Misty Lighthouse - adventure");
        put_utf16(out, at + 0x180, "Studio Imaginaire");
    }
    put_le(out, 0x2008 + 0x18, 0x0004 | 0x0001, 4);             // settings flags
    for (std::size_t i = 0; i < 0x480 / 2 + 0x1200 / 2; ++i) {  // both icons, RGB565
        const std::uint32_t x = i % 48, y = (i / 48) % 48;
        const std::uint32_t d = (x - 24) * (x - 24) + (y - 24) * (y - 24);
        const std::uint32_t c = d < 300 ? 0xFFE0u : (0x001Fu + (y << 6)) & 0xFFFF;
        put_le(out, 0x2040 + 2 * i, c ^ (r.below(2)), 2);
    }
    return out;
}

// .code, banner and icon; their hashes are written when the NCCH is sealed.
bytes exefs(std::uint64_t seed) {
    prng r(seed);
    bytes code(0xC000), banner(0x2000, 0);
    for (std::size_t i = 0; i < code.size(); i += 4) {  // instruction-like words
        const std::uint32_t op = r.chance(30) ? 0xE1A00000u : (0xE0000000u | r.below(1u << 24));
        put_le(code, i, op, 4);
    }
    put_text(banner, 0, "CBMD");
    fill_random(banner, 0x88, banner.size() - 0x88, r);
    return testkit::layout_exefs({{".code", code}, {"banner", banner}, {"icon", smdh(seed + 1)}});
}

// The NCCH container, its hashes sealed: the header, then for an executable
// the extended header and the ExeFS, then the RomFS from a 4 KiB boundary.
bytes make_ncch(const ncch_recipe& rc, const bytes& romfs) {
    prng r(rc.seed);
    testkit::ncch_regions n;
    n.header.assign(0x200, 0);
    bytes& h = n.header;
    fill_random(h, 0, 0x100, r);
    put_le(h, 0x108, rc.partition_id, 8);
    put_text(h, 0x110, "QM");
    put_le(h, 0x112, 2, 2);
    put_le(h, 0x118, rc.partition_id, 8);
    fill_random(h, 0x130, 0x20, r);  // logo hash
    put_text(h, 0x150, rc.product_code);
    h[0x188 + 4] = 1;                            // platform
    h[0x188 + 5] = rc.executable ? 0x03 : 0x01;  // executable + data / data
    h[0x188 + 7] = 0x04;                         // no encryption
    if (rc.executable) {
        n.extended.assign(0x800, 0);
        put_text(n.extended, 0, "PHARE");
        put_le(n.extended, 0x10, 0x00100000, 4);   // text address
        put_le(n.extended, 0x18, 0xC000, 4);       // text size
        put_le(n.extended, 0x1C, 0x4000, 4);       // stack size
        fill_random(n.extended, 0x400, 0x100, r);  // access descriptor signature
        n.extended_hashed = 0x400;
        n.exefs = exefs(rc.seed + 7);
    }
    n.romfs = romfs;
    n.romfs_hashed = 1;
    bytes out = testkit::layout_ncch(n);
    testkit::seal_ncch(out, 0);
    return out;
}

// ---------------------------------------------------------------- CIA

constexpr std::uint32_t cia_header_size = 0x2020;
constexpr std::uint32_t cert_chain_size = 0xA00;
constexpr std::uint32_t ticket_size = 0x350;
constexpr std::uint32_t meta_size = 0x3AC0;

struct content {
    bytes ncch;
    std::uint16_t type;
};

bytes certificate(prng& r, bool rsa4096, std::string_view issuer, std::string_view name) {
    const std::size_t sig = rsa4096 ? 0x200 : 0x100;
    bytes out(rsa4096 ? 0x400 : 0x300, 0);
    put_be(out, 0, rsa4096 ? 0x00010003 : 0x00010004, 4);
    fill_random(out, 4, sig, r);
    std::size_t at = 4 + sig + 0x3C;
    put_text(out, at, issuer);
    put_be(out, at + 0x40, 1, 4);  // key type: RSA-2048
    put_text(out, at + 0x44, name);
    put_be(out, at + 0x84, r.below(0x7FFFFFFF), 4);
    fill_random(out, at + 0x88, 0x100, r);
    put_be(out, at + 0x188, 0x10001, 4);
    return out;
}

bytes cert_chain(std::uint64_t seed) {
    prng r(seed);
    bytes out = certificate(r, true, "Root", "CA-DEMO0");
    append(out, certificate(r, false, "Root-CA-DEMO0", "XS-DEMO1"));
    append(out, certificate(r, false, "Root-CA-DEMO0", "CP-DEMO2"));
    return out;
}

bytes ticket(std::uint64_t seed, std::uint64_t title_id) {
    prng r(seed);
    bytes out(ticket_size, 0);
    put_be(out, 0, 0x00010004, 4);
    fill_random(out, 4, 0x100, r);
    const std::size_t d = 0x140;
    put_text(out, d, "Root-CA-DEMO0-XS-DEMO1");
    out[d + 0x7C] = 1;                    // format version
    fill_random(out, d + 0x7F, 0x10, r);  // title key
    put_be(out, d + 0x90, r.next(), 8);   // ticket id
    put_be(out, d + 0x9C, title_id, 8);
    out[d + 0xB1] = 0;                      // common key index
    put_be(out, d + 0x164, 0x00010014, 4);  // content index header
    put_be(out, d + 0x168, 0xAC, 4);
    return out;
}

// The TMD; its hashes are written once the CIA is laid out (seal_cia).
bytes tmd(std::uint64_t seed, std::uint64_t title_id, const std::vector<content>& contents) {
    prng r(seed);
    bytes signature(0x100, 0);
    fill_random(signature, 0, signature.size(), r);
    std::vector<testkit::tmd_chunk> chunks;
    for (std::size_t i = 0; i < contents.size(); ++i)
        chunks.push_back(
            {static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(i), contents[i].type, contents[i].ncch.size()});
    bytes out = testkit::layout_tmd(title_id, chunks, 0, signature);
    const std::size_t h = testkit::tmd_header_at;
    put_text(out, h, "Root-CA-DEMO0-CP-DEMO2");
    out[h + 0x40] = 1;
    put_be(out, h + 0x54, 0x40, 4);
    put_be(out, h + 0x9C, 0x0410, 2);  // title version
    return out;
}

bytes meta(std::uint64_t seed) {
    bytes out(meta_size, 0);
    put_le(out, 0x300, 2, 4);  // core version
    put_bytes(out, 0x400, smdh(seed));
    return out;
}

struct cia_recipe {
    std::uint64_t seed;
    std::uint64_t title_id;
    bool with_meta;
};

// The whole CIA, and the byte offset of the content at index `which`.
bytes make_cia(const cia_recipe& rc, const std::vector<content>& contents, std::size_t which,
               std::uint64_t& content_at) {
    testkit::cia_regions r;
    r.tmd = tmd(rc.seed + 3, rc.title_id, contents);
    r.header.assign(cia_header_size, 0);
    put_le(r.header, 0, cia_header_size, 4);
    put_le(r.header, 8, cert_chain_size, 4);
    put_le(r.header, 12, ticket_size, 4);
    put_le(r.header, 16, r.tmd.size(), 4);
    put_le(r.header, 20, rc.with_meta ? meta_size : 0, 4);
    for (std::size_t i = 0; i < contents.size(); ++i) {
        r.header[0x20 + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        r.contents.push_back(contents[i].ncch);
    }
    r.certs = cert_chain(rc.seed + 1);
    r.ticket = ticket(rc.seed + 2, rc.title_id);
    r.contents_fill = 0;
    if (rc.with_meta) r.meta = meta(rc.seed + 4);
    std::vector<std::uint64_t> offsets;
    bytes out = testkit::layout_cia(r, &offsets);
    // the contents' hashes in the TMD and their size in the header; the
    // NCCH containers carry theirs already
    testkit::seal_cia(out, false);
    if (which < offsets.size()) content_at = offsets[which];
    return out;
}

// A cartridge image holding ncchs (with their partition IDs) as partitions
// 0, 1, ..., each a multiple of media units.
bytes make_ncsd(const std::vector<std::pair<bytes, std::uint64_t>>& ncchs, std::uint64_t media_id, std::uint64_t seed) {
    prng r(seed);
    testkit::ncsd_regions n;
    n.header.assign(0x200, 0);
    fill_random(n.header, 0, 0x100, r);
    put_le(n.header, 0x108, media_id, 8);
    n.header[0x188 + 4] = 1;  // platform
    n.header[0x188 + 5] = 1;  // card type
    // from 0x200: the writable region, the used size (once laid out), the
    // media ID again and partition 0's header without its signature
    n.card_info.assign(0x1000, 0xFF);
    std::fill(n.card_info.begin(), n.card_info.begin() + 0xE00, std::uint8_t{0});
    put_le(n.card_info, 0, 0x4000 / media_unit, 4);
    put_le(n.card_info, 0xE00, media_id, 8);
    std::fill(n.card_info.begin() + 0xE10, n.card_info.end(), std::uint8_t{0});
    put_bytes(n.card_info, 0xF00, bytes(ncchs[0].first.begin() + 0x100, ncchs[0].first.begin() + 0x200));
    for (const auto& [ncch, id] : ncchs) n.partitions.push_back({ncch, id, std::nullopt});
    bytes out = testkit::layout_ncsd(n);
    put_le(out, 0x300, out.size(), 4);  // used size
    return out;
}

// Builds the dump from the original RomFS and the patched CIA from the
// translated one, and cuts the patched CIA around its RomFS.
dump assemble(const cia_recipe& cia, const std::vector<ncch_recipe>& ncchs, const std::vector<bytes>& other_romfs,
              std::size_t which, const romfs_pair& patched) {
    auto contents_with = [&](const bytes& romfs) {
        std::vector<content> cs;
        for (std::size_t i = 0, other = 0; i < ncchs.size(); ++i) {
            const bytes& fs = i == which ? romfs : other_romfs[other++];
            cs.push_back({make_ncch(ncchs[i], fs), static_cast<std::uint16_t>(cia.with_meta ? 0x0000 : 0x4000)});
        }
        return cs;
    };
    auto romfs_offset = [](const bytes& ncch) {
        std::uint64_t units = 0;
        for (int i = 3; i >= 0; --i) units = units << 8 | ncch[0x1B0 + i];
        return units * media_unit;
    };

    dump d;
    d.romfs = patched.original;
    d.new_romfs = patched.translated;
    std::uint64_t at = 0;
    d.cia = make_cia(cia, contents_with(d.romfs), which, at);

    const auto contents = contents_with(d.new_romfs);
    const bytes whole = make_cia(cia, contents, which, at);
    const std::uint64_t start = at + romfs_offset(contents[which].ncch);
    const auto cut = whole.begin() + static_cast<std::ptrdiff_t>(start);
    d.head.assign(whole.begin(), cut);
    d.foot.assign(cut + static_cast<std::ptrdiff_t>(d.new_romfs.size()), whole.end());
    return d;
}

std::uint64_t seed_of(std::string_view edition) {
    if (edition == "file-patcher") return 0x51554C4C4D41524Bull;
    if (edition == "builtin-patcher") return 0x504C554D4541552Eull;
    throw std::invalid_argument("no samples for edition \"" + std::string(edition) + "\"");
}

}  // namespace

const std::vector<std::string>& editions() {
    static const std::vector<std::string> names = {"file-patcher", "builtin-patcher"};
    return names;
}

edition_samples make(std::string_view edition) {
    const std::uint64_t seed = seed_of(edition);
    const std::uint64_t game_id = 0x00040000000F7C40ull + (seed & 0xF);
    const std::uint64_t dlc_id = 0x0004008C000F7C40ull + (seed & 0xF);
    edition_samples s;

    // Base game: one executable content of about 1.8 MiB, then the meta region.
    const romfs_recipe game_recipe{24, 10, 6, 0x20000, 6, true};
    const ncch_recipe game_ncch{seed + 10, game_id, "CTR-P-PHRE", true};
    s.game = assemble({seed, game_id, true}, {game_ncch}, {}, 0, make_romfs(game_recipe, seed + 20));
    // The same game dumped from its cartridge: the executable NCCH with the
    // same RomFS, then the manual.
    const std::uint64_t manual_id = 0x00050000000F7C40ull + (seed & 0xF);
    const ncch_recipe manual_ncch{seed + 11, manual_id, "CTR-P-PHRE", false};
    s.game.cci =
        make_ncsd({{make_ncch(game_ncch, s.game.romfs), game_id},
                   {make_ncch(manual_ncch, make_romfs({1, 2, 0, 0, 0, false}, seed + 21).original), manual_id}},
                  game_id, seed + 12);

    // DLC: four data contents; the third and largest carries the scripts.
    std::vector<ncch_recipe> dlc_ncchs;
    for (std::uint64_t i = 0; i < 4; ++i) dlc_ncchs.push_back({seed + 30 + i, dlc_id | (i << 8), "CTR-M-PHRE", false});
    std::vector<bytes> others;
    others.push_back(make_romfs({0, 0, 0, 0, 1, false}, seed + 40).original);
    others.push_back(make_romfs({2, 2, 1, 0x10000, 1, false}, seed + 41).original);
    others.push_back(make_romfs({1, 3, 1, 0x8000, 0, false}, seed + 43).original);
    s.dlc =
        assemble({seed + 50, dlc_id, false}, dlc_ncchs, others, 2, make_romfs({12, 4, 3, 0x18000, 2, true}, seed + 42));
    return s;
}

std::string md5_hex(const bytes& data) {
    return engine::detail::to_hex(engine::detail::md5_of(data.data(), data.size()));
}

}  // namespace samples
