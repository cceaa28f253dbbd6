// Writes the fuzz targets' seed inputs: small well-formed CIA files, BSDIFF40
// deltas, patch files encrypted under the build key, and catalogues, each
// next to a few hostile variants.
//   makeseeds <folder>   creates <folder>/<target>/ for every target
#include <bzlib.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "ciafixture.hpp"
#include "engine/qmpatch.hpp"

namespace {

using engine::bytes;
namespace fs = std::filesystem;

fs::path root;

void put(const std::string& target, const std::string& name, const bytes& data) {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                      static_cast<std::streamsize>(data.size()));
}

void put(const std::string& target, const std::string& name, const std::string& text) {
    put(target, name, bytes(text.begin(), text.end()));
}

void le(bytes& b, std::size_t at, std::uint64_t v, int width) {
    if (b.size() < at + static_cast<std::size_t>(width)) b.resize(at + static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

bytes pattern(std::size_t n, std::uint8_t seed) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 5));
    return b;
}

bytes bz2(const bytes& data) {
    bytes out(data.size() + data.size() / 100 + 600);
    auto len = static_cast<unsigned>(out.size());
    std::vector<char> in(data.begin(), data.end());
    in.reserve(1);  // libbz2 refuses a null source, even of length 0
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len, in.data(),
                                 static_cast<unsigned>(in.size()), 1, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 failed");
    out.resize(len);
    return out;
}

void offout(bytes& b, std::size_t at, std::int64_t v) {
    const std::uint64_t m = v < 0 ? static_cast<std::uint64_t>(-v) | std::uint64_t{1} << 63 : static_cast<std::uint64_t>(v);
    le(b, at, m, 8);
}

// A BSDIFF40 delta from old to updated: one triple (common length as diff,
// the rest as extra), optionally with a new size other than the real one.
bytes delta(const bytes& old, const bytes& updated, std::int64_t newsize = -1) {
    const std::size_t x = std::min(old.size(), updated.size());
    bytes ctrl;
    offout(ctrl, 0, static_cast<std::int64_t>(x));
    offout(ctrl, 8, static_cast<std::int64_t>(updated.size() - x));
    offout(ctrl, 16, 0);
    bytes diff(x);
    for (std::size_t i = 0; i < x; ++i) diff[i] = static_cast<std::uint8_t>(updated[i] - old[i]);
    const bytes extra(updated.begin() + static_cast<std::ptrdiff_t>(x), updated.end());
    const bytes c = bz2(ctrl), d = bz2(diff), e = bz2(extra);
    bytes out(32);
    std::memcpy(out.data(), "BSDIFF40", 8);
    offout(out, 8, static_cast<std::int64_t>(c.size()));
    offout(out, 16, static_cast<std::int64_t>(d.size()));
    offout(out, 24, newsize < 0 ? static_cast<std::int64_t>(updated.size()) : newsize);
    out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

// Input of fuzz_bspatch: u16 old length, old, delta.
bytes bspatchinput(const bytes& old, const bytes& patch) {
    bytes out;
    le(out, 0, old.size(), 2);
    out.insert(out.end(), old.begin(), old.end());
    out.insert(out.end(), patch.begin(), patch.end());
    return out;
}

bytes encrypt(const bytes& plain) {
    const engine::aes_key& k = engine::buildkey();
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

testsupport::cia smallcia() {
    testsupport::cia c;
    c.headsize = 0x20;
    c.certsize = 0x40;
    c.ticketsize = 0x30;
    c.tmdsize = 0x44;
    c.meta = bytes(0x40, 0x4D);
    return c;
}

void ciaseeds() {
    testsupport::cia game = smallcia();
    game.contents = {testsupport::content(pattern(700, 1)), testsupport::content(pattern(300, 2))};
    put("cia_game", "two-contents.cia", game.build());
    testsupport::cia dlc = smallcia();
    for (std::uint32_t units : {2u, 7u, 7u}) {
        testsupport::ncch n = testsupport::content(pattern((units - 1) * 512, static_cast<std::uint8_t>(units)));
        dlc.contents.push_back(n);
    }
    put("cia_dlc", "sizes-2-7-7.cia", dlc.build());
    put("cia_game", "sizes-2-7-7.cia", dlc.build());
    testsupport::cia odd = smallcia();
    odd.headsize = 0x2020;
    odd.contents = {testsupport::content(pattern(100, 9))};
    odd.meta.clear();
    put("cia_dlc", "one-content-then-end.cia", odd.build());
    put("cia_game", "one-content-then-end.cia", odd.build());
}

void bspatchseeds() {
    const bytes old = pattern(600, 3);
    bytes updated = old;
    for (std::size_t i = 0; i < updated.size(); i += 37) updated[i] ^= 0x5A;
    updated.insert(updated.end(), 200, 0x42);
    put("bspatch", "grow.bin", bspatchinput(old, delta(old, updated)));
    put("bspatch", "shrink.bin", bspatchinput(old, delta(old, bytes(old.begin(), old.begin() + 100))));
    put("bspatch", "from-nothing.bin", bspatchinput({}, delta({}, pattern(300, 4))));
    put("bspatch", "empty-new.bin", bspatchinput(old, delta(old, {})));
}

void qmpatchseeds() {
    const bytes head = pattern(96, 5), foot = pattern(40, 6);
    bytes updated = head;
    updated.insert(updated.end(), 64, 0x11);
    const bytes patch = delta(head, updated);
    const bytes dlchead = pattern(33, 7), dlcfoot = pattern(17, 8);
    const bytes dlcpatch = delta(dlchead, pattern(50, 9));
    bytes plain;
    auto add = [&plain](const bytes& b) {
        const std::size_t at = plain.size();
        plain.insert(plain.end(), b.begin(), b.end());
        return at;
    };
    bytes header(64, 0);
    std::memcpy(header.data(), "QMP\0\0\6", 6);
    std::size_t field = 16;
    for (const bytes* piece : {&head, &patch, &foot, &dlchead, &dlcpatch, &dlcfoot}) {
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

void catalogueseeds() {
    put("loadtxt", "sections.txt", "#patchtitle\nTitre\n#gamename\njeu.cia\n\n#hasherror\nLigne 1\nLigne 2\n");
    put("loadtxt", "crlf.txt", "lead\r\n#a\r\nA\r\r\n#b\r\n #x\r\n#\r\nempty key\r\n#a\r\nagain");
    put("loadtxt", "bom.txt", "\xEF\xBB\xBF#cl\xC3\xA9\n\xC3\xA7\xC3\xA0 \xE2\x82\xAC \xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0\n");
    put("loadjson", "catalogue.json",
        "{\"patchtitle\": \"Titre\", \"gamename\": \"jeu (FR).cia\", \"hasherror\": \"Ligne 1\\nLigne 2\"}");
    put("loadjson", "escapes.json",
        "{\"a\": \"\\u00e9\\u30b2\\ud83d\\ude00\", \"a\": \"last\", \"\": \"\", \"cl\xC3\xA9\": \"\\\"q\\\"\\t\"}");
    put("loadjson", "not-object.json", "[\"a\", 1, null, true, {\"x\": 1.5e3}]");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: makeseeds <folder>\n";
        return 2;
    }
    root = argv[1];
    try {
        ciaseeds();
        bspatchseeds();
        qmpatchseeds();
        catalogueseeds();
    } catch (const std::exception& e) {
        std::cerr << "makeseeds: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
