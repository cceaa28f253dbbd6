#include "qmpatch_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace qmfixture {

namespace fs = std::filesystem;

tempdir::tempdir() {
    std::string pattern = (fs::temp_directory_path() / "qmpatch-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

tempdir::~tempdir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void writefile(const std::string& path, std::span<const std::uint8_t> data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bytes readfile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string tohex(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : data) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

bytes fromhex(const std::string& hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

engine::aes_key makekey(const std::string& keyhex, const std::string& ivhex) {
    engine::aes_key k;
    const bytes key = fromhex(keyhex), iv = fromhex(ivhex);
    if (key.size() != 16 || iv.size() != 16) throw std::runtime_error("key and IV are 16 bytes");
    std::copy(key.begin(), key.end(), k.key.begin());
    std::copy(iv.begin(), iv.end(), k.iv.begin());
    return k;
}

namespace {

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

bytes opensslencrypt(std::span<const std::uint8_t> plain, const engine::aes_key& k, bool pad) {
    tempdir dir;
    writefile(dir.file("plain"), plain);
    run("openssl enc -aes-128-cbc" + std::string(pad ? "" : " -nopad") + " -K " + tohex(k.key) +
        " -iv " + tohex(k.iv) + " -in " + quoted(dir.file("plain")) + " -out " +
        quoted(dir.file("cipher")));
    return readfile(dir.file("cipher"));
}

bytes makebsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated) {
    tempdir dir;
    writefile(dir.file("old"), old);
    writefile(dir.file("new"), updated);
    run("bsdiff " + quoted(dir.file("old")) + " " + quoted(dir.file("new")) + " " +
        quoted(dir.file("delta")));
    return readfile(dir.file("delta"));
}

namespace {

void putu32(bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putsection(bytes& out, const section& s) {
    for (std::uint32_t v : {s.headoff, s.headsize, s.romfsoff, s.romfssize, s.footoff, s.footsize})
        putu32(out, v);
}

std::uint32_t append(bytes& to, const bytes& piece) {
    const auto at = static_cast<std::uint32_t>(to.size());
    to.insert(to.end(), piece.begin(), piece.end());
    return at;
}

section place(bytes& plaintext, const targetpieces& p) {
    section s;
    s.headoff = append(plaintext, p.head);
    s.headsize = static_cast<std::uint32_t>(p.head.size());
    s.romfsoff = append(plaintext, p.romfspatch);
    s.romfssize = static_cast<std::uint32_t>(p.romfspatch.size());
    s.footoff = append(plaintext, p.foot);
    s.footsize = static_cast<std::uint32_t>(p.foot.size());
    return s;
}

}  // namespace

bytes patchfile(const section& game, const section& dlc, std::span<const std::uint8_t> payload) {
    bytes out = {'Q', 'M', 'P', 0, 0, 6};
    // The ten reserved bytes: anything; the reader must not care.
    for (std::uint8_t b : {0xde, 0xad, 0xbe, 0xef, 0x00, 0xff, 0x51, 0x4d, 0x50, 0x06})
        out.push_back(b);
    putsection(out, game);
    putsection(out, dlc);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

layout lay(const targetpieces& game, const targetpieces& dlc) {
    layout l;
    l.game = place(l.plaintext, game);
    l.dlc = place(l.plaintext, dlc);
    return l;
}

bytes patchfile(const targetpieces& game, const targetpieces& dlc, const engine::aes_key& k) {
    const layout l = lay(game, dlc);
    return patchfile(l.game, l.dlc, opensslencrypt(l.plaintext, k));
}

bytes noise(std::size_t n, std::uint32_t seed) {
    bytes out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

}  // namespace qmfixture
