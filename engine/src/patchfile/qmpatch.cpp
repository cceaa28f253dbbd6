// .qmpatch patch files.
//
// Layout (all integers u32 little-endian, offsets from the start of the file):
//
//   offset  size  field
//   ------  ----  ---------------------------------------------------------
//        0     4  magic "QMP\0"
//        4     2  format version: bytes 0, 6
//        6    10  reserved, never interpreted
//       16    24  game section: headoff, headsize, romfsoff, romfssize,
//                 footoff, footsize
//       40    24  dlc section, same six fields
//       64   ...  payload to the end of the file: AES-128-CBC, PKCS#7 padded
//
// Section offsets count from the first byte of the decrypted, unpadded
// payload. The header is checked only by header_test(); reading pieces trusts
// the section fields, clamps every range to the plaintext and never lets a
// header field size an allocation (the payload is read by the file's size).

#include "engine/qmpatch.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "build_settings.hpp"
#include "core/byteorder.hpp"
#include "engine/error.hpp"
#include "platform/largebuffer.hpp"
#include "platform/platform.hpp"

namespace engine {

namespace {

constexpr std::size_t header_size = 64;
constexpr std::size_t section_size = 24;
constexpr std::size_t game_section_offset = 16;
constexpr std::size_t dlc_section_offset = game_section_offset + section_size;
constexpr std::size_t block_size = 16;

struct patchsection {
    std::uint32_t headoff = 0, headsize = 0;
    std::uint32_t romfsoff = 0, romfssize = 0;
    std::uint32_t footoff = 0, footsize = 0;
};

// The six fields at p. The header buffer is zero-filled past the end of a
// short file, so a field the file ends inside is formed from the bytes that
// are there, and is 0 when there are none.
patchsection read_section(const std::uint8_t* p) {
    patchsection s;
    s.headoff = detail::le32(p);
    s.headsize = detail::le32(p + 4);
    s.romfsoff = detail::le32(p + 8);
    s.romfssize = detail::le32(p + 12);
    s.footoff = detail::le32(p + 16);
    s.footsize = detail::le32(p + 20);
    return s;
}

// [off, off + size) clamped to [0, total), in 64-bit arithmetic: a range that
// runs past the end is cut short, one that starts past it is empty.
struct span64 {
    std::size_t begin;
    std::size_t end;
};

span64 clamp(std::uint32_t off, std::uint32_t size, std::size_t total) {
    const std::uint64_t t = total;
    const std::uint64_t b = std::min<std::uint64_t>(off, t);
    const std::uint64_t e = std::min<std::uint64_t>(std::uint64_t{off} + size, t);
    return {static_cast<std::size_t>(b), static_cast<std::size_t>(e)};
}

bytes copy_range(const bytes& from, span64 r) {
    return bytes(from.begin() + static_cast<std::ptrdiff_t>(r.begin),
                 from.begin() + static_cast<std::ptrdiff_t>(r.end));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::array<std::uint8_t, 16> parse_hex16(const char* hex, const char* what) {
    std::array<std::uint8_t, 16> out{};
    if (std::strlen(hex) != 2 * out.size()) fail(std::string(what) + " is not 32 hex digits");
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) fail(std::string(what) + " is not 32 hex digits");
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

struct ctx_deleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-CBC decryption of data in place; size is a multiple of 16.
void cbcdecrypt(std::uint8_t* data, std::size_t size, const aes_key& k, progress& p) {
    std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("cannot create cipher context");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.key.data(), k.iv.data()) != 1)
        fail("cannot initialise AES-128-CBC");
    // The caller strips the padding; EVP must neither hold back the last
    // block nor check it.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

    // EVP lengths are int: feed whole blocks in chunks below INT_MAX. With
    // padding off and whole blocks, CBC decryption with out == in exactly is
    // supported and writes each chunk back where it was read.
    constexpr std::size_t chunk = (std::size_t{16} << 20);
    static_assert(chunk % block_size == 0 && chunk <= INT_MAX);
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(chunk, size - done);
        int outl = 0;
        if (EVP_DecryptUpdate(ctx.get(), data + done, &outl, data + done, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(outl) != n)
            fail("AES-128-CBC decryption failed");
        done += n;
        p.checkpoint();
    }
    int finl = 0;
    std::uint8_t tail[block_size];
    if (EVP_DecryptFinal_ex(ctx.get(), tail, &finl) != 1 || finl != 0) fail("AES-128-CBC decryption failed");
}

// AES-128-CBC encryption of data in place; size is a multiple of 16.
void cbc_encrypt(std::uint8_t* data, std::size_t size, const aes_key& k) {
    std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("cannot create cipher context");
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.key.data(), k.iv.data()) != 1)
        fail("cannot initialise AES-128-CBC");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);  // padded by the caller
    constexpr std::size_t chunk = (std::size_t{1} << 30);
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(chunk, size - done);
        int outl = 0;
        if (EVP_EncryptUpdate(ctx.get(), data + done, &outl, data + done, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(outl) != n)
            fail("AES-128-CBC encryption failed");
        done += n;
    }
    int finl = 0;
    std::uint8_t tail[block_size];
    if (EVP_EncryptFinal_ex(ctx.get(), tail, &finl) != 1 || finl != 0) fail("AES-128-CBC encryption failed");
}

// A buffer of front bytes and room for size bytes of plaintext with their
// PKCS#7 padding.
bytes padded(std::size_t size, std::size_t front) {
    try {
        return detail::large_buffer(front + size + (block_size - size % block_size));
    } catch (const std::exception&) {  // bad_alloc, length_error
        fail("payload too large to hold in memory");
    }
}

// Pads the size plaintext bytes at from in out (which has room for the
// padding, to its end) and encrypts them there.
void seal_payload(bytes& out, std::size_t from, std::size_t size, const aes_key& k) {
    const std::size_t pad = out.size() - from - size;  // 1..16
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(from + size), out.end(), static_cast<std::uint8_t>(pad));
    cbc_encrypt(out.data() + from, out.size() - from, k);
}

void putu32(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 4; ++i, v >>= 8) p[i] = static_cast<std::uint8_t>(v & 0xFF);
}

}  // namespace

bool header_test(const std::string& path) noexcept {
    try {
        if (path.empty()) return false;
        const platform::file in = platform::file::open_read(path, "patch file");
        std::uint8_t h[6] = {};
        if (in.read_at(0, h, sizeof h) != sizeof h) return false;
        static constexpr std::uint8_t expected[6] = {'Q', 'M', 'P', '\0', 0, 6};
        return std::memcmp(h, expected, sizeof h) == 0;
    } catch (...) {
        return false;
    }
}

const aes_key& build_key() {
    static const aes_key k{parse_hex16(settings::qmpatch_key_hex, "patch file key"),
                           parse_hex16(settings::qmpatch_iv_hex, "patch file IV")};
    return k;
}

namespace {

void decrypt(bytes& payload, const aes_key& k, progress& p) {
    if (payload.empty()) fail("empty payload");
    if (payload.size() % block_size != 0) fail("payload is not a whole number of AES blocks");
    cbcdecrypt(payload.data(), payload.size(), k, p);

    // PKCS#7, block size 16: the last byte n is 1..16 and the last n bytes all
    // equal n.
    const std::uint8_t n = payload.back();
    if (n < 1 || n > block_size) fail("bad padding");
    const auto pad = payload.end() - n;
    if (!std::all_of(pad, payload.end(), [n](std::uint8_t b) { return b == n; })) fail("bad padding");
    payload.erase(pad, payload.end());
}

}  // namespace

void decrypt(bytes& payload, const aes_key& k) { decrypt(payload, k, no_progress()); }

namespace {

// The bytes [from, from + n) of the plaintext, decrypted from the blocks that
// hold them (and the cipher block before them, the CBC chaining value) read
// from the file; the payload starts at header_size and has cipher bytes.
bytes decryptrange(const platform::file& in, std::uint64_t cipher, std::uint64_t from, std::size_t n,
                   const aes_key& k) {
    const std::uint64_t first = from / block_size;
    const std::uint64_t last = (from + n - 1) / block_size;
    if ((last + 1) * block_size > cipher) fail("range past the payload");
    aes_key chained = k;
    if (first > 0 && in.read_at(header_size + (first - 1) * block_size, chained.iv.data(), block_size) != block_size)
        fail("patch file cut short");
    bytes blocks(static_cast<std::size_t>((last - first + 1) * block_size));
    if (in.read_at(header_size + first * block_size, blocks.data(), blocks.size()) != blocks.size())
        fail("patch file cut short");
    cbcdecrypt(blocks.data(), blocks.size(), chained, no_progress());
    const auto skip = static_cast<std::ptrdiff_t>(from - first * block_size);
    return bytes(blocks.begin() + skip, blocks.begin() + skip + static_cast<std::ptrdiff_t>(n));
}

// The length of a BSDIFF40 block field: 8 bytes, magnitude then sign bit.
std::uint64_t block_length(const std::uint8_t* p, bool& negative) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    negative = (v >> 63) != 0;
    return v & ~(std::uint64_t{1} << 63);
}

bool all_zero(const patchsection& s) {
    return (s.headoff | s.headsize | s.romfsoff | s.romfssize | s.footoff | s.footsize) == 0;
}

}  // namespace

patch_verdict check_patch(const std::string& path, target t, const aes_key& k) noexcept {
    try {
        if (!header_test(path)) return patch_verdict::damaged;
        const platform::file in = platform::file::open_read(path, "patch file");
        const std::uint64_t size = in.size();
        if (size <= header_size || (size - header_size) % block_size != 0) return patch_verdict::damaged;
        const std::uint64_t cipher = size - header_size;
        std::uint8_t header[header_size] = {};
        if (in.read_at(0, header, header_size) != header_size) return patch_verdict::damaged;
        const patchsection sections[2] = {read_section(header + game_section_offset),
                                          read_section(header + dlc_section_offset)};
        const patchsection& wanted = sections[t == target::game ? 0 : 1];
        if (wanted.romfssize == 0) return patch_verdict::damaged;

        // The key: each RomFS patch starts with "BSDIFF40" once decrypted.
        constexpr std::size_t bsdiff_header = 32;
        for (const patchsection& s : sections) {
            if (all_zero(s)) continue;
            if (s.romfssize < bsdiff_header || std::uint64_t{s.romfsoff} + bsdiff_header > cipher)
                return patch_verdict::damaged;
            const bytes h = decryptrange(in, cipher, s.romfsoff, bsdiff_header, k);
            if (std::memcmp(h.data(), "BSDIFF40", 8) != 0) return patch_verdict::other_key;
            bool negctrl = false;
            bool neg_diff = false;
            const std::uint64_t ctrl = block_length(h.data() + 8, negctrl);
            const std::uint64_t diff = block_length(h.data() + 16, neg_diff);
            if (negctrl || neg_diff || ctrl > s.romfssize || diff > s.romfssize ||
                bsdiff_header + ctrl + diff > s.romfssize)
                return patch_verdict::damaged;
        }

        // The end: the last block carries the PKCS#7 padding.
        const bytes tail = decryptrange(in, cipher, cipher - block_size, block_size, k);
        const std::uint8_t pad = tail.back();
        if (pad < 1 || pad > block_size ||
            !std::all_of(tail.end() - pad, tail.end(), [pad](std::uint8_t b) { return b == pad; }))
            return patch_verdict::damaged;
        const std::uint64_t plain = cipher - pad;

        // The piece list: every range of a section in use within the plaintext.
        for (const patchsection& s : sections) {
            if (all_zero(s)) continue;
            for (const auto& [off, len] : {std::pair{s.headoff, s.headsize}, std::pair{s.romfsoff, s.romfssize},
                                           std::pair{s.footoff, s.footsize}})
                if (std::uint64_t{off} + len > plain) return patch_verdict::damaged;
        }
        return patch_verdict::sound;
    } catch (...) {
        return patch_verdict::damaged;
    }
}

patch_verdict check_patch(const std::string& path, target t) noexcept { return check_patch(path, t, build_key()); }

void decrypt(bytes& payload) { decrypt(payload, build_key()); }

aes_key parse_key(const std::string& key_hex, const std::string& iv_hex) {
    return aes_key{parse_hex16(key_hex.c_str(), "key"), parse_hex16(iv_hex.c_str(), "IV")};
}

bytes encrypt(const bytes& plain, const aes_key& k) {
    bytes out = padded(plain.size(), 0);
    std::copy(plain.begin(), plain.end(), out.begin());
    seal_payload(out, 0, plain.size(), k);
    return out;
}

bytes build_patch_file(const patch_pieces* game, const patch_pieces* dlc, const aes_key& k) {
    std::uint64_t total = 0;
    for (const patch_pieces* p : {game, dlc})
        if (p != nullptr) total += p->head.size() + p->romfs_patch.size() + p->foot.size();
    // every offset and size, and the end of the last piece, fit in a u32
    if (total > UINT32_MAX)
        fail("the pieces take " + std::to_string(total) + " bytes; a patch file holds at most 4 GiB - 1");
    // header, then the plaintext laid out in place and encrypted there
    bytes out = padded(static_cast<std::size_t>(total), header_size);
    std::memcpy(out.data(), "QMP\0\0\x06", 6);
    std::size_t at = 0;
    const std::size_t sections[2] = {game_section_offset, dlc_section_offset};
    const patch_pieces* const which[2] = {game, dlc};
    for (int t = 0; t < 2; ++t) {
        if (which[t] == nullptr) continue;
        std::uint8_t* field = out.data() + sections[t];
        for (const bytes* piece : {&which[t]->head, &which[t]->romfs_patch, &which[t]->foot}) {
            putu32(field, at);
            putu32(field + 4, piece->size());
            field += 8;
            std::copy(piece->begin(), piece->end(), out.begin() + static_cast<std::ptrdiff_t>(header_size + at));
            at += piece->size();
        }
    }
    seal_payload(out, header_size, at, k);
    return out;
}

patch_pieces pieces(const std::string& patchpath, target t, const aes_key& k, progress& report) {
    if (patchpath.empty()) fail("cannot open patch file");
    const platform::file in = platform::file::open_read(patchpath, "patch file");
    const std::uint64_t file_size = in.size();

    // Header: whatever part of the first 64 bytes the file has, zeros after.
    std::uint8_t header[header_size] = {};
    const std::size_t header_read = in.read_at(0, header, header_size);
    const patchsection s = read_section(header + (t == target::game ? game_section_offset : dlc_section_offset));

    // Payload: the rest of the file, sized by the file, never by a field.
    bytes payload;
    if (header_read == header_size && file_size > header_size) {
        try {
            payload = detail::large_buffer(static_cast<std::size_t>(file_size - header_size));
        } catch (const std::exception&) {  // bad_alloc, length_error
            fail("patch file too large to hold in memory");
        }
        constexpr std::size_t chunk = std::size_t{16} << 20;
        std::size_t done = 0;
        while (done < payload.size()) {
            const std::size_t got =
                in.read_at(header_size + done, payload.data() + done, std::min(chunk, payload.size() - done));
            if (got == 0) break;
            done += got;
            report.checkpoint();
        }
        payload.resize(done);
    }

    decrypt(payload, k, report);

    // Head and foot are copied out; the plaintext buffer itself becomes the
    // RomFS patch, so the largest piece is never held twice.
    patch_pieces p;
    p.head = copy_range(payload, clamp(s.headoff, s.headsize, payload.size()));
    p.foot = copy_range(payload, clamp(s.footoff, s.footsize, payload.size()));
    const span64 r = clamp(s.romfsoff, s.romfssize, payload.size());
    payload.resize(r.end);
    payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(r.begin));
    p.romfs_patch = std::move(payload);
    return p;
}

patch_pieces pieces(const std::string& patchpath, target t) { return pieces(patchpath, t, build_key()); }

patch_file_pieces::patch_file_pieces(std::string patchpath, target t, const aes_key& k)
    : path_(std::move(patchpath)), target_(t), key_(k) {}

void patch_file_pieces::load() {
    if (loaded_) return;
    cut_ = pieces(path_, target_, key_, watched());
    headsize_ = cut_.head.size();
    footsize_ = cut_.foot.size();
    loaded_ = true;
}

std::optional<std::uint64_t> patch_file_pieces::head_size_hint() {
    if (!loaded_) return std::nullopt;
    return headsize_;
}

std::optional<std::uint64_t> patch_file_pieces::foot_size_hint() {
    if (!loaded_) return std::nullopt;
    return footsize_;
}

bytes patch_file_pieces::romfs_patch() {
    load();
    return std::move(cut_.romfs_patch);
}

bytes patch_file_pieces::head() {
    load();
    return std::move(cut_.head);
}

bytes patch_file_pieces::foot() {
    load();
    return std::move(cut_.foot);
}

void patchgame(const std::string& cia_path, const std::string& patchpath, const std::string& out_dir,
               const name_lookup& out_name, progress& p) {
    patch_file_pieces source(patchpath, target::game);
    produce_output(target::game, cia_path, source, out_dir, out_name, p);
}

void patchdlc(const std::string& cia_path, const std::string& patchpath, const std::string& out_dir,
              const name_lookup& out_name, progress& p) {
    patch_file_pieces source(patchpath, target::dlc);
    produce_output(target::dlc, cia_path, source, out_dir, out_name, p);
}

}  // namespace engine
