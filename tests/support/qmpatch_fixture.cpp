/*
 * Builds patch files from pieces in memory. The pieces are appended to one plaintext while their
 * offsets and sizes are noted in two sections; the plaintext is then encrypted and put behind a
 * header holding those sections. The offsets count from the start of the plaintext, not of the
 * file.
 */
#include "qmpatch_fixture.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tools.hpp"

namespace test_support {

bytes from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

engine::aes_key make_key(const std::string& key_hex, const std::string& iv_hex) {
    const bytes key = from_hex(key_hex), iv = from_hex(iv_hex);
    // std::copy does not check the room in the key's arrays, so the lengths are checked first.
    if (key.size() != 16 || iv.size() != 16) throw std::invalid_argument("key and IV are 16 bytes");
    engine::aes_key k;
    std::copy(key.begin(), key.end(), k.key.begin());
    std::copy(iv.begin(), iv.end(), k.iv.begin());
    return k;
}

bytes openssl_encrypt(std::span<const std::uint8_t> plain, const engine::aes_key& k, bool pad) {
    auto cipher = aes128_cbc(plain, k.key, k.iv, pad);
    if (!cipher) throw std::runtime_error("openssl enc failed");
    return std::move(*cipher);
}

namespace {

void putu32(bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_section(bytes& out, const section& s) {
    // This order is the order in the file; six fields of four bytes make 24 bytes a section.
    for (std::uint32_t v : {s.headoff, s.headsize, s.romfsoff, s.romfssize, s.footoff, s.footsize}) putu32(out, v);
}

// Returns where the piece starts, so the size is taken before the insert.
std::uint32_t append(bytes& to, const bytes& piece) {
    const auto at = static_cast<std::uint32_t>(to.size());
    to.insert(to.end(), piece.begin(), piece.end());
    return at;
}

// With a head of 8 bytes, a patch of 100 and a foot of 8, an empty plaintext gives the offsets 0,
// 8 and 108, and the next target starts at 116.
section place(bytes& plaintext, const target_pieces& p) {
    section s;
    s.headoff = append(plaintext, p.head);
    s.headsize = static_cast<std::uint32_t>(p.head.size());
    s.romfsoff = append(plaintext, p.romfs_patch);
    s.romfssize = static_cast<std::uint32_t>(p.romfs_patch.size());
    s.footoff = append(plaintext, p.foot);
    s.footsize = static_cast<std::uint32_t>(p.foot.size());
    return s;
}

}  // namespace

bytes patch_file(const section& game, const section& dlc, std::span<const std::uint8_t> payload) {
    // 6 bytes here, 10 reserved and two sections of 24 make the 64 of the header.
    bytes out = {'Q', 'M', 'P', 0, 0, 6};
    // The ten reserved bytes: anything; readers must not care.
    for (std::uint8_t b : {0xde, 0xad, 0xbe, 0xef, 0x00, 0xff, 0x51, 0x4d, 0x50, 0x06}) out.push_back(b);
    put_section(out, game);
    put_section(out, dlc);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

layout lay(const target_pieces& game, const target_pieces& dlc) {
    layout l;
    // Both calls append to the same plaintext, so their order decides the offsets.
    l.game = place(l.plaintext, game);
    l.dlc = place(l.plaintext, dlc);
    return l;
}

bytes patch_file(const target_pieces& game, const target_pieces& dlc, const engine::aes_key& k) {
    const layout l = lay(game, dlc);
    return patch_file(l.game, l.dlc, openssl_encrypt(l.plaintext, k));
}

}  // namespace test_support
