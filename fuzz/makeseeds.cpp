// Writes the fuzz targets' seed inputs: small well-formed CIA files, BSDIFF40
// deltas, patch files encrypted under the build key, and catalogues; and the
// hostile inputs of the regression corpus (tests/corpus), whose expected
// outcomes are kept by hand in each folder's expected.txt.
//   makeseeds <folder>            well-formed seeds and the hostile inputs
//   makeseeds --hostile <folder>  the hostile inputs alone
#include <bzlib.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/qmpatch.hpp"
#include "testkit/ciafixture.hpp"
#include "testkit/codelz.hpp"
#include "testkit/consoledump.hpp"
#include "testkit/romfstree.hpp"

namespace {

using engine::bytes;
namespace fs = std::filesystem;

// Set once by main, before the first put; both put overloads build their paths under it.
fs::path root;

// Makes the target's folder on demand, so callers need no set-up. A file of the same name is
// replaced, which makes a second run over the same folder harmless.
void put(const std::string& target, const std::string& name, const bytes& data) {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The text goes out byte for byte, with no newline translation. A string literal converted to
// std::string ends at its first NUL, so text holding NULs must come as a string built with an
// explicit length.
void put(const std::string& target, const std::string& name, const std::string& text) {
    put(target, name, bytes(text.begin(), text.end()));
}

// Writes the low width bytes of v, least significant first: le(b, 0, 600, 2) stores 58 02. The
// buffer grows with zeros when the field passes its end and never shrinks, so passing b.size() as
// the position appends. The width may be at most 8, the bytes of v.
void le(bytes& b, std::size_t at, std::uint64_t v, int width) {
    if (b.size() < at + static_cast<std::size_t>(width)) b.resize(at + static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The bytes depend only on n and seed, so each run writes the same seeds and two calls with the
// same arguments give equal data. The i >> 5 term makes bytes 256 apart differ by 8; with i * 7
// alone they would repeat every 256 bytes.
bytes pattern(std::size_t n, std::uint8_t seed) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 5));
    return b;
}

bytes bz2(const bytes& data) {
    // 1% plus 600 bytes over the input is libbz2's documented worst case, so data that do not
    // compress still fit.
    bytes out(data.size() + data.size() / 100 + 600);
    // In and out: the capacity on entry, the compressed length on return, to which the buffer is
    // then cut.
    auto len = static_cast<unsigned>(out.size());
    std::vector<char> in(data.begin(), data.end());
    in.reserve(1);  // libbz2 refuses a null source, even of length 0
    // Block size 1 (100 kB blocks), silent, default work factor.
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len, in.data(), static_cast<unsigned>(in.size()),
                                 1, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 failed");
    out.resize(len);
    return out;
}

// bzip2 of n zero bytes, compressed as a stream (n may exceed memory).
bytes bz2_zeros(std::uint64_t n) {
    bz_stream z{};
    if (BZ2_bzCompressInit(&z, 9, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 failed");
    std::vector<char> zeros(std::size_t{1} << 20, 0);
    bytes out;
    char buffer[1 << 16];
    for (;;) {
        const bool last = n == 0;
        if (z.avail_in == 0 && !last) {
            const auto take = static_cast<unsigned>(std::min<std::uint64_t>(n, zeros.size()));
            z.next_in = zeros.data();
            z.avail_in = take;
            n -= take;
        }
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        const int rc = BZ2_bzCompress(&z, n == 0 && z.avail_in == 0 ? BZ_FINISH : BZ_RUN);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        if (rc == BZ_STREAM_END) break;
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) throw std::runtime_error("bzip2 failed");
    }
    BZ2_bzCompressEnd(&z);
    return out;
}

void off_out(bytes& b, std::size_t at, std::int64_t v) {
    const std::uint64_t m =
        v < 0 ? static_cast<std::uint64_t>(-v) | std::uint64_t{1} << 63 : static_cast<std::uint64_t>(v);
    le(b, at, m, 8);
}

// A BSDIFF40 delta from old to updated: one triple (common length as diff,
// the rest as extra), optionally with a new size other than the real one.
bytes delta(const bytes& old, const bytes& updated, std::int64_t new_size = -1) {
    const std::size_t x = std::min(old.size(), updated.size());
    bytes ctrl;
    off_out(ctrl, 0, static_cast<std::int64_t>(x));
    off_out(ctrl, 8, static_cast<std::int64_t>(updated.size() - x));
    off_out(ctrl, 16, 0);
    bytes diff(x);
    for (std::size_t i = 0; i < x; ++i) diff[i] = static_cast<std::uint8_t>(updated[i] - old[i]);
    const bytes extra(updated.begin() + static_cast<std::ptrdiff_t>(x), updated.end());
    const bytes c = bz2(ctrl), d = bz2(diff), e = bz2(extra);
    bytes out(32);
    std::memcpy(out.data(), "BSDIFF40", 8);
    off_out(out, 8, static_cast<std::int64_t>(c.size()));
    off_out(out, 16, static_cast<std::int64_t>(d.size()));
    off_out(out, 24, new_size < 0 ? static_cast<std::int64_t>(updated.size()) : new_size);
    out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

// Input of fuzz_bspatch: u16 old length, old, delta.
bytes bspatch_input(const bytes& old, const bytes& patch) {
    bytes out;
    le(out, 0, old.size(), 2);
    out.insert(out.end(), old.begin(), old.end());
    out.insert(out.end(), patch.begin(), patch.end());
    return out;
}

bytes encrypt(const bytes& plain) {
    const engine::aes_key& k = engine::build_key();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    bytes out(plain.size() + 16);
    int n = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.key.data(), k.iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1)
        throw std::runtime_error("encryption failed");
    out.resize(static_cast<std::size_t>(n + fin));
    return out;
}

test_support::cia small_cia() {
    test_support::cia c;
    c.headsize = 0x20;
    c.certsize = 0x40;
    c.ticketsize = 0x30;
    c.tmdsize = 0x44;
    c.meta = bytes(0x40, 0x4D);
    return c;
}

void cia_seeds() {
    test_support::cia game = small_cia();
    game.contents = {test_support::content(pattern(700, 1)), test_support::content(pattern(300, 2))};
    put("cia_game", "two-contents.cia", game.build());
    test_support::cia dlc = small_cia();
    for (std::uint32_t units : {2u, 7u, 7u}) {
        test_support::ncch n = test_support::content(pattern((units - 1) * 512, static_cast<std::uint8_t>(units)));
        dlc.contents.push_back(n);
    }
    put("cia_dlc", "sizes-2-7-7.cia", dlc.build());
    put("cia_game", "sizes-2-7-7.cia", dlc.build());
    test_support::cia odd = small_cia();
    odd.headsize = 0x2020;
    odd.contents = {test_support::content(pattern(100, 9))};
    odd.meta.clear();
    put("cia_dlc", "one-content-then-end.cia", odd.build());
    put("cia_game", "one-content-then-end.cia", odd.build());

    // Cartridge images and CIA files with a TMD, for the base-game reading
    // and for the verdict on a refused dump.
    test_support::ncsd image;
    image.partitions = {test_support::game_content(pattern(700, 4)),
                        test_support::game_content(pattern(300, 5), 0x00050000000F7C40ull)};
    put("cia_game", "cartridge.3ds", image.build());
    put("inspect", "cartridge.3ds", image.build());
    image.unit_shift = 2;
    put("inspect", "cartridge-unit-2k.3ds", image.build());
    test_support::cia with_tmd = small_cia();
    with_tmd.with_tmd = true;
    with_tmd.contents = {test_support::game_content(pattern(600, 6)), test_support::game_content(pattern(900, 7))};
    with_tmd.content_types = {0x0000, 0x4001};
    put("inspect", "game-with-tmd.cia", with_tmd.build());
    with_tmd.contents[0].title_id = 0x0004000E000F7C40ull;
    with_tmd.contents[0].flags7 = 0x20;
    put("inspect", "update-seed.cia", with_tmd.build());
    put("inspect", "two-contents.cia", game.build());

    // The hash checks: consistent files (every hash holds) and one with a
    // level-3 byte changed after sealing.
    put("integrity", "cartridge.3ds", image.build());
    put("integrity", "game-with-tmd.cia", with_tmd.build());
    bytes edited = with_tmd.build();
    edited[static_cast<std::size_t>(with_tmd.first_content()) + 0x200 + 0x1000 + 5] ^= 1;
    put("integrity", "edited-romfs.cia", edited);

    // Small dumps whose level 3 spans five blocks, the last cut short, and
    // a small DLC of three contents, every hash holding: what the large ones
    // below reach in some tens of KiB, so that the kept corpora need not
    // hold the large ones (fuzz/run.sh keeps the smallest input for each
    // edge).
    test_support::cia blocks = small_cia();
    blocks.with_tmd = true;
    blocks.contents = {test_support::game_content(pattern((18 << 10) + 300, 15))};
    for (const char* target : {"inspect", "integrity"}) put(target, "game-5-blocks.cia", blocks.build());
    test_support::ncsd blocks_image;
    blocks_image.partitions = {test_support::game_content(pattern((18 << 10) + 300, 16)),
                               test_support::game_content(pattern(300, 17), 0x00050000000F7C40ull)};
    for (const char* target : {"inspect", "integrity"}) put(target, "cartridge-5-blocks.3ds", blocks_image.build());
    test_support::cia dlc_small = small_cia();
    dlc_small.with_tmd = true;
    for (std::size_t n : {400u, 5000u, 900u})
        dlc_small.contents.push_back(
            test_support::game_content(pattern(n, static_cast<std::uint8_t>(n)), 0x0004008C000F7C40ull));
    for (const char* target : {"inspect", "integrity"}) put(target, "dlc-three-small.cia", dlc_small.build());

    // Dumps of a realistic size, every hash holding: a RomFS of some
    // hundreds of KiB has levels of many blocks, hash tables that span
    // several reads and a last block cut short, as real dumps have.
    test_support::cia large = small_cia();
    large.with_tmd = true;
    large.contents = {test_support::game_content(pattern(300 << 10, 11)),
                      test_support::game_content(pattern(20 << 10, 12))};
    large.content_types = {0x0000, 0x4001};
    for (const char* target : {"inspect", "integrity"}) put(target, "game-300k.cia", large.build());
    test_support::cia dlc_large = small_cia();
    dlc_large.with_tmd = true;
    for (std::size_t k : {40u, 250u, 90u})
        dlc_large.contents.push_back(
            test_support::game_content(pattern(k << 10, static_cast<std::uint8_t>(k)), 0x0004008C000F7C40ull));
    for (const char* target : {"inspect", "integrity"}) put(target, "dlc-three-contents.cia", dlc_large.build());
    test_support::ncsd large_image;
    large_image.partitions = {test_support::game_content(pattern(200 << 10, 13)),
                              test_support::game_content(pattern(30 << 10, 14), 0x00050000000F7C40ull)};
    for (const char* target : {"inspect", "integrity"}) put(target, "cartridge-200k.3ds", large_image.build());
}

// RomFS images with a file tree, and heads and codes of executables.
void romfs_seeds() {
    const std::vector<testkit::tree_file> tree = {
        {"a.bin", pattern(40, 1)},
        {"empty", {}},
        {"d/e/f.txt", pattern(300, 2)},
        {"d/g.txt", pattern(20, 3)},
        {"\xC3\xA9t\xC3\xA9/x", pattern(5, 4)},
        {"h/i/j/k/l", pattern(64, 5)},
    };
    put("romfs", "tree.romfs", testkit::ivfc_image(testkit::romfs_level3(tree)));
    std::vector<testkit::tree_file> wide;
    for (int i = 0; i < 30; ++i) wide.push_back({"w/" + std::to_string(i), pattern(3, static_cast<std::uint8_t>(i))});
    put("romfs", "wide.romfs", testkit::ivfc_image(testkit::romfs_level3(wide)));

    bytes code = pattern(3000, 6);
    code.insert(code.end(), 1000, 0);
    const bytes stored = testkit::compress_code(code);
    put("exefs", "code.lz", stored);
    for (const bool compressed : {false, true}) {
        test_support::cia c = small_cia();
        c.with_tmd = true;
        c.contents = {test_support::executable_content(
            testkit::romfs_level3({{"a", pattern(9, 7)}}),
            {{".code", compressed ? stored : code}, {"icon", pattern(64, 8)}}, compressed)};
        put("exefs", compressed ? "compressed.cia" : "plain.cia", c.build());
    }
}

void bspatch_seeds() {
    const bytes old = pattern(600, 3);
    bytes updated = old;
    for (std::size_t i = 0; i < updated.size(); i += 37) updated[i] ^= 0x5A;
    updated.insert(updated.end(), 200, 0x42);
    put("bspatch", "grow.bin", bspatch_input(old, delta(old, updated)));
    put("bspatch", "shrink.bin", bspatch_input(old, delta(old, bytes(old.begin(), old.begin() + 100))));
    put("bspatch", "from-nothing.bin", bspatch_input({}, delta({}, pattern(300, 4))));
    put("bspatch", "empty-new.bin", bspatch_input(old, delta(old, {})));
}

// Input of fuzz_bz2par: reader settings (threads, window, read sizes, kept
// block size), false markers, then the stream or the description of one.
bytes bz2par_input(std::uint8_t settings, std::uint8_t keep, const std::vector<std::uint32_t>& decoys,
                   const bytes& rest) {
    bytes out = {settings, keep, static_cast<std::uint8_t>(decoys.size())};
    for (const std::uint32_t d : decoys) le(out, out.size(), d, 4);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// One bzip2 stream whose blocks end after each piece (BZ_FLUSH).
bytes bz2_blocks(const std::vector<bytes>& pieces, int level) {
    bz_stream z{};
    if (BZ2_bzCompressInit(&z, level, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 failed");
    bytes out;
    char buffer[4096];
    auto drive = [&](int action, int done) {
        for (;;) {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            const int rc = BZ2_bzCompress(&z, action);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
            if (rc == done) return;
            if (rc < 0) throw std::runtime_error("bzip2 failed");
        }
    };
    for (const bytes& piece : pieces) {
        std::vector<char> in(piece.begin(), piece.end());
        z.next_in = in.data();
        z.avail_in = static_cast<unsigned>(in.size());
        drive(BZ_FLUSH, BZ_RUN_OK);
    }
    drive(BZ_FINISH, BZ_STREAM_END);
    BZ2_bzCompressEnd(&z);
    return out;
}

void bz2par_seeds() {
    std::vector<bytes> pieces;
    bytes desc = {static_cast<std::uint8_t>(6 << 4)};  // six blocks, level 1
    for (std::uint8_t i = 0; i < 6; ++i) {
        pieces.push_back(pattern(20u + 30u * i, i));
        desc.push_back(static_cast<std::uint8_t>(pieces.back().size()));
        desc.insert(desc.end(), pieces.back().begin(), pieces.back().end());
    }
    // the stream itself
    const bytes six = bz2_blocks(pieces, 1);
    put("bz2par", "six-blocks.bin", bz2par_input(0x03 | 1 << 2, 2, {}, six));
    put("bz2par", "six-blocks-small-reads.bin", bz2par_input(0x01 | 3 << 2 | 1 << 5, 4, {}, six));
    put("bz2par", "six-blocks-block-sized-reads.bin", bz2par_input(0x02 | 2 << 5, 15, {}, six));
    put("bz2par", "six-blocks-false-markers.bin", bz2par_input(0x02 | 2 << 2, 12, {100, 700, 0x80000000u | 900}, six));
    put("bz2par", "six-blocks-cut.bin", bz2par_input(0x03, 12, {}, bytes(six.begin(), six.end() - 12)));
    // (the target reads a header level above 2 as 1 or 2)
    put("bz2par", "level-2.bin", bz2par_input(0x00, 12, {}, bz2_blocks({pattern(3000, 9), pattern(50, 1)}, 2)));
    put("bz2par", "empty.bin", bz2par_input(0x00, 12, {}, bz2_blocks({}, 9)));
    // described, made by the harness
    put("bz2par", "built-six-blocks.bin", bz2par_input(0x80 | 0x03 | 7 << 2, 3, {}, desc));
    put("bz2par", "built-six-blocks-one-ahead.bin", bz2par_input(0x80 | 1 << 5, 0, {}, desc));
    bytes flipped = desc;
    le(flipped, flipped.size(), 700, 2);  // a bit inside one of the middle blocks
    put("bz2par", "built-six-blocks-flipped.bin", bz2par_input(0x80 | 0x02 | 3 << 2, 3, {}, flipped));
    bytes cut = desc;
    cut.push_back(9);  // nine bytes off the end: into the last block
    put("bz2par", "built-six-blocks-cut.bin", bz2par_input(0x80 | 0x01, 3, {}, cut));
}

void qmpatch_seeds() {
    const bytes head = pattern(96, 5), foot = pattern(40, 6);
    bytes updated = head;
    updated.insert(updated.end(), 64, 0x11);
    const bytes patch = delta(head, updated);
    const bytes dlc_head = pattern(33, 7), dlc_foot = pattern(17, 8);
    const bytes dlc_patch = delta(dlc_head, pattern(50, 9));
    bytes plain;
    auto add = [&plain](const bytes& b) {
        const std::size_t at = plain.size();
        plain.insert(plain.end(), b.begin(), b.end());
        return at;
    };
    bytes header(64, 0);
    std::memcpy(header.data(), "QMP\0\0\6", 6);
    std::size_t field = 16;
    for (const bytes* piece : {&head, &patch, &foot, &dlc_head, &dlc_patch, &dlc_foot}) {
        le(header, field, add(*piece), 4);
        le(header, field + 4, piece->size(), 4);
        field += 8;
    }
    bytes file = header;
    const bytes cipher = encrypt(plain);
    file.insert(file.end(), cipher.begin(), cipher.end());
    put("qmpatch", "both-targets.qmpatch", file);
    // the same, payload left as plaintext for the harness to encrypt
    bytes clear = header;
    clear[6] = 1;
    clear.insert(clear.end(), plain.begin(), plain.end());
    put("qmpatch", "both-targets-clear.qmpatch", clear);
    put("qmpatch", "header-only.qmpatch", header);
    bytes wide = clear;
    le(wide, 16 + 12, 0xFFFFFFF0u, 4);  // game RomFS patch size past the payload
    put("qmpatch", "range-past-end-clear.qmpatch", wide);
}

void catalogue_seeds() {
    put("loadtxt", "sections.txt", "#patchtitle\nTitre\n#gamename\njeu.cia\n\n#hasherror\nLigne 1\nLigne 2\n");
    put("loadtxt", "crlf.txt", "lead\r\n#a\r\nA\r\r\n#b\r\n #x\r\n#\r\nempty key\r\n#a\r\nagain");
    put("loadtxt", "bom.txt",
        "\xEF\xBB\xBF#cl\xC3\xA9\n\xC3\xA7\xC3\xA0 \xE2\x82\xAC \xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0\n");
    put("loadjson", "catalogue.json",
        "{\"patchtitle\": \"Titre\", \"gamename\": \"jeu (FR).cia\", \"hasherror\": \"Ligne 1\\nLigne 2\"}");
    put("loadjson", "escapes.json",
        "{\"a\": \"\\u00e9\\u30b2\\ud83d\\ude00\", \"a\": \"last\", \"\": \"\", \"cl\xC3\xA9\": \"\\\"q\\\"\\t\"}");
    put("loadjson", "not-object.json", "[\"a\", 1, null, true, {\"x\": 1.5e3}]");
}

// A CIA header of the given sizes followed by one NCCH content header whose
// RomFS fields are romfsoff and romfssize, then tail bytes of content.
bytes raw_cia(std::uint32_t headsize, std::uint32_t certsize, std::uint32_t romfsoff, std::uint32_t romfssize,
              std::size_t tail, std::uint32_t content_size = 4) {
    bytes b(64 + 64, 0);
    le(b, 0, headsize, 4);
    le(b, 8, certsize, 4);
    le(b, 12, 64, 4);  // ticket: the 64 bytes before the content
    bytes content(0x200, 0xA5);
    std::memcpy(content.data() + 0x100, "NCCH", 4);
    le(content, 0x104, content_size, 4);
    le(content, 0x1B0, romfsoff, 4);
    le(content, 0x1B4, romfssize, 4);
    b.insert(b.end(), content.begin(), content.end());
    const bytes rest = pattern(tail, 0x21);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// A delta with the given header fields over the given blocks.
bytes raw_delta(std::int64_t ctrllen, std::int64_t diff_len, std::int64_t new_size, const bytes& blocks) {
    bytes out(32);
    std::memcpy(out.data(), "BSDIFF40", 8);
    off_out(out, 8, ctrllen);
    off_out(out, 16, diff_len);
    off_out(out, 24, new_size);
    out.insert(out.end(), blocks.begin(), blocks.end());
    return out;
}

bytes triples(std::initializer_list<std::int64_t> v) {
    bytes b;
    std::size_t at = 0;
    for (std::int64_t x : v) off_out(b, (at++) * 8, x);
    return b;
}

bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Patch file: header with both sections as given, then payload as is.
bytes raw_qmpatch(std::initializer_list<std::uint32_t> game, std::initializer_list<std::uint32_t> dlc,
                  const bytes& payload) {
    bytes h(64, 0);
    std::memcpy(h.data(), "QMP\0\0\6", 6);
    std::size_t at = 16;
    for (std::uint32_t v : game) le(h, (at += 4) - 4, v, 4);
    at = 40;
    for (std::uint32_t v : dlc) le(h, (at += 4) - 4, v, 4);
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}

// AES-128-CBC of whole blocks under the build key, no padding added.
bytes encrypt_raw(const bytes& plain) {
    const engine::aes_key& k = engine::build_key();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    bytes out(plain.size() + 16);
    int n = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.key.data(), k.iv.data()) != 1)
        throw std::runtime_error("encryption failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1)
        throw std::runtime_error("encryption failed");
    out.resize(static_cast<std::size_t>(n + fin));
    return out;
}

// A RomFS image of a small tree, its level 3 damaged by edit.
bytes damaged_romfs(const std::function<void(bytes&, const testkit::level3_layout&)>& edit) {
    testkit::level3_layout l;
    bytes level3 = testkit::romfs_level3({{"a/b/c.bin", pattern(40, 1)}, {"a/d.bin", pattern(30, 2)}, {"e", {}}}, &l);
    edit(level3, l);
    return testkit::ivfc_image(level3);
}

void hostile() {
    // RomFS trees: a loop through siblings, a hash chain that loops, a file
    // over the tables, a name that climbs out of the tree.
    put("romfs", "sibling-loop.romfs", damaged_romfs([](bytes& b, const testkit::level3_layout& l) {
            testkit::put32(b, l.directories + l.directory_at.at("a/b") + 4, l.directory_at.at("a"));
        }));
    put("romfs", "bucket-loop.romfs", damaged_romfs([](bytes& b, const testkit::level3_layout& l) {
            testkit::put32(b, l.file_entries + l.file_at.at("e") + 0x18, l.file_at.at("e"));
        }));
    put("romfs", "file-over-tables.romfs", damaged_romfs([](bytes& b, const testkit::level3_layout& l) {
            testkit::put32(b, l.file_entries + l.file_at.at("a/d.bin") + 8, 0xFFFFFF00u);
            testkit::put32(b, l.file_entries + l.file_at.at("a/d.bin") + 12, 0xFFFFFFFFu);
        }));
    put("romfs", "dot-dot.romfs", damaged_romfs([](bytes& b, const testkit::level3_layout& l) {
            const std::size_t e = l.directories + l.directory_at.at("a");
            testkit::put32(b, e + 0x14, 4);
            b[e + 0x18] = '.';
            b[e + 0x19] = 0;
            b[e + 0x1A] = '.';
            b[e + 0x1B] = 0;
        }));
    // Stored code whose footer sizes the output 4 GiB larger; whose copies
    // would overtake the reading.
    {
        bytes code = pattern(2000, 3);
        code.insert(code.end(), 2000, 0);
        const bytes stored = testkit::compress_code(code);
        bytes huge = stored;
        le(huge, huge.size() - 4, 0xFFFFFFFF, 4);
        put("exefs", "code-4gib.lz", huge);
        bytes overtaking = stored;
        le(overtaking, overtaking.size() - 4, 0, 4);
        put("exefs", "code-overtaking.lz", overtaking);
    }

    // CIA: fields that make a skip negative fail; sizes far past the end of
    // the file read what is there and never size an allocation.
    put("cia_game", "empty.cia", bytes{});
    put("cia_game", "headsize-zero.cia", raw_cia(0, 0, 1, 1, 512));
    put("cia_game", "romfsoff-zero.cia", raw_cia(0x20, 0, 0, 1, 512));
    put("cia_game", "certsize-past-end.cia", raw_cia(0x20, 0xFFFFFFFF, 1, 1, 512));
    put("cia_game", "romfssize-2tib.cia", raw_cia(0x20, 0, 1, 0xFFFFFFFF, 700));
    put("cia_game", "romfsoff-past-end.cia", raw_cia(0x20, 0, 0xFFFFFFFF, 4, 700));
    put("cia_game", "headsize-max.cia", raw_cia(0xFFFFFFFF, 0, 1, 1, 512));
    put("cia_game", "three-bytes.cia", bytes{0x20, 0, 0});
    put("cia_dlc", "empty.cia", bytes{});
    {
        bytes b = raw_cia(0x20, 0, 1, 1, 0);
        std::memcpy(b.data() + 128 + 0x100, "NCCX", 4);
        put("cia_dlc", "no-ncch.cia", b);
    }
    {
        // a valid first content, then one whose content size is 0
        bytes first = raw_cia(0x20, 0, 1, 1, 512, 2);
        bytes second(0x200, 0);
        std::memcpy(second.data() + 0x100, "NCCH", 4);
        put("cia_dlc", "second-content-size-zero.cia", join({first, second}));
    }
    put("cia_dlc", "content-size-max.cia", raw_cia(0x20, 0, 1, 0xFFFFFFFF, 700, 0xFFFFFFFF));
    put("cia_dlc", "romfsoff-zero.cia", raw_cia(0x20, 0, 0, 1, 512, 2));

    // BSDIFF40 (input: u16 old length, old, delta).
    const bytes old = pattern(64, 0x33);
    put("bspatch", "newsize-2pow62.bin", bspatch_input(old, delta(old, pattern(80, 1), std::int64_t{1} << 62)));
    put("bspatch", "ctrllen-huge.bin", bspatch_input(old, raw_delta(std::int64_t{1} << 62, 0, 10, bytes(16, 0))));
    put("bspatch", "diff_len-past-end.bin", bspatch_input(old, raw_delta(0, 100, 10, bytes(16, 0))));
    put("bspatch", "negative-newsize.bin", bspatch_input(old, raw_delta(0, 0, -5, {})));
    {
        const bytes whole = delta(old, old);
        put("bspatch", "header-31-bytes.bin", bspatch_input(old, bytes(whole.begin(), whole.begin() + 31)));
    }
    {
        // x past the new size; a negative y; z driving the old position to overflow
        const bytes c1 = bz2(triples({20, 0, 0})), c2 = bz2(triples({0, -1, 0})),
                    c3 = bz2(triples({1, 0, INT64_MAX, 1, 0, INT64_MAX, 1, 0, 0}));
        const bytes d = bz2(bytes(40, 1)), e = bz2({});
        put("bspatch", "diff-past-newsize.bin",
            bspatch_input(old, raw_delta(static_cast<std::int64_t>(c1.size()), static_cast<std::int64_t>(d.size()), 10,
                                         join({c1, d, e}))));
        put("bspatch", "negative-extra.bin",
            bspatch_input(old, raw_delta(static_cast<std::int64_t>(c2.size()), static_cast<std::int64_t>(d.size()), 10,
                                         join({c2, d, e}))));
        put("bspatch", "old_pos-overflow.bin",
            bspatch_input(old, raw_delta(static_cast<std::int64_t>(c3.size()), static_cast<std::int64_t>(d.size()), 3,
                                         join({c3, d, e}))));
    }
    {
        // a decompression bomb: the diff block holds 64 MiB of zeros, the
        // header fixes 100 new bytes; only those are decoded
        const bytes c = bz2(triples({100, 0, 0})), d = bz2(bytes(std::size_t{64} << 20, 0)), e = bz2({});
        put("bspatch", "diff-bomb-64mib.bin",
            bspatch_input(old, raw_delta(static_cast<std::int64_t>(c.size()), static_cast<std::int64_t>(d.size()), 100,
                                         join({c, d, e}))));
    }

    {
        // 1 GiB of zeros in the diff block, 100 new bytes fixed; the copy with
        // a damaged byte in the middle of the stream applies just the same,
        // because nothing past the first 100 bytes is decoded
        const bytes c = bz2(triples({100, 0, 0})), e = bz2({});
        bytes d = bz2_zeros(std::uint64_t{1} << 30);
        const auto cl = static_cast<std::int64_t>(c.size()), dl = static_cast<std::int64_t>(d.size());
        put("bspatch", "diff-bomb-1gib.bin", bspatch_input(old, raw_delta(cl, dl, 100, join({c, d, e}))));
        d[d.size() / 2] ^= 0xFF;
        put("bspatch", "diff-bomb-1gib-damaged.bin", bspatch_input(old, raw_delta(cl, dl, 100, join({c, d, e}))));
    }

    // Patch files.
    const bytes plain = pattern(100, 0x44);
    put("qmpatch", "empty.qmpatch", bytes{});
    put("qmpatch", "five-bytes.qmpatch", bytes{'Q', 'M', 'P', 0, 0});
    put("qmpatch", "version-6-0.qmpatch", join({bytes{'Q', 'M', 'P', 0, 6, 0}, bytes(58, 0), encrypt(plain)}));
    put("qmpatch", "header-only.qmpatch", raw_qmpatch({0, 1, 0, 1, 0, 1}, {}, {}));
    {
        const bytes whole = raw_qmpatch({1, 2, 3, 4, 5, 0x01020304}, {}, {});
        put("qmpatch", "sections-cut-short.qmpatch", bytes(whole.begin(), whole.begin() + 38));
    }
    put("qmpatch", "sizes-max.qmpatch",
        raw_qmpatch({0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 90, 0xFFFFFFFF}, {0xFFFFFFFF, 1, 0, 0, 99, 1},
                    encrypt(plain)));
    put("qmpatch", "payload-not-blocks.qmpatch", raw_qmpatch({0, 1, 0, 1, 0, 1}, {}, pattern(33, 0)));
    {
        bytes pad0 = pattern(32, 0x55), pad17 = pattern(32, 0x11);
        pad0.back() = 0;
        pad17.back() = 17;
        for (std::size_t i = 16; i < 32; ++i) pad17[i] = 17;
        put("qmpatch", "padding-zero.qmpatch", raw_qmpatch({0, 1, 0, 1, 0, 1}, {}, encrypt_raw(pad0)));
        put("qmpatch", "padding-17.qmpatch", raw_qmpatch({0, 1, 0, 1, 0, 1}, {}, encrypt_raw(pad17)));
    }

    // Catalogues.
    put("loadtxt", "invalid-utf8.txt", "#a\nA\xFF\n");
    put("loadtxt", "cut-utf8-sequence.txt", "#a\nA\xC3");
    put("loadtxt", "surrogate-utf8.txt", "#a\n\xED\xA0\x80\n");
    {
        static constexpr char nulcr[] = "#a\0b\r\rx\0\r\n#\r";
        put("loadtxt", "nul-and-cr.txt", std::string(nulcr, sizeof nulcr - 1));
    }
    put("loadjson", "bom.json", "\xEF\xBB\xBF{\"a\": \"b\"}");
    put("loadjson", "array.json", "[\"a\"]");
    put("loadjson", "number-member.json", "{\"a\": 1}");
    put("loadjson", "invalid-utf8.json", "{\"a\": \"\xC3\x28\"}");
    put("loadjson", "duplicate-key.json", "{\"a\": \"first\", \"a\": \"last\"}");
    put("loadjson", "deep-nesting.json", "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}");
    put("loadjson", "lone-surrogate-escape.json", "{\"a\": \"\\ud800\"}");
}

}  // namespace

int main(int argc, char** argv) {
    const bool only_hostile = argc == 3 && std::string(argv[1]) == "--hostile";
    if (argc != 2 && !only_hostile) {
        std::cerr << "usage: makeseeds [--hostile] <folder>\n";
        return 2;
    }
    root = argv[argc - 1];
    try {
        hostile();
        if (only_hostile) return 0;
        cia_seeds();
        romfs_seeds();
        bspatch_seeds();
        qmpatch_seeds();
        bz2par_seeds();
        catalogue_seeds();
    } catch (const std::exception& e) {
        std::cerr << "makeseeds: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
