// .qmpatch reading: the header test, the pieces of both targets under the
// build key, and the RomFS patch applied to the head as old data.
//
// Mutated ciphertext almost never keeps valid padding, so bit 0 of byte 6 (a
// reserved byte the patcher never interprets) switches the input's meaning:
// when set, the bytes after offset 64 are plaintext, and the harness encrypts
// them under the build key with PKCS#7 padding before the file is read. The
// pieces must then be exactly the section ranges clamped to the plaintext.
// The RomFS patch is decoded by the plain sequential reader, as in fuzz_bspatch.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "bzip2/bz2memory.hpp"
#include "delta/bspatchstreams.hpp"
#include "engine/error.hpp"
#include "engine/qmpatch.hpp"
#include "memfile.hpp"

namespace {

constexpr std::uint64_t cap = std::uint64_t{8} << 20;
struct capped {};

// the decoders' memory, kept from one input to the next (under
// AddressSanitizer every large allocation is a fresh mapping)
const engine::detail::bz2_memory_hold kept;

engine::bytes encrypt(std::span<const std::uint8_t> plain) {
    const engine::aes_key& k = engine::build_key();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    engine::bytes out(plain.size() + 16);
    int n = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.key.data(), k.iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1)
        std::abort();
    out.resize(static_cast<std::size_t>(n + fin));
    return out;
}

std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// [off, off + size) of plain, clamped.
engine::bytes range(std::span<const std::uint8_t> plain, std::uint32_t off, std::uint32_t size) {
    const std::uint64_t b = std::min<std::uint64_t>(off, plain.size());
    const std::uint64_t e = std::min<std::uint64_t>(std::uint64_t{off} + size, plain.size());
    return engine::bytes(plain.begin() + static_cast<std::ptrdiff_t>(b),
                         plain.begin() + static_cast<std::ptrdiff_t>(e));
}

void apply(const engine::patch_pieces& p) {
    std::uint64_t produced = 0;
    try {
        engine::detail::apply_bsdiff(
            p.head, p.romfs_patch,
            [&](const std::uint8_t*, std::size_t n) {
                produced += n;
                if (produced > cap) throw capped{};
            },
            engine::detail::stream_decoding::sequential);
    } catch (const engine::error&) {
    } catch (const capped&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool plain_mode = size >= 64 && (data[6] & 1) != 0;
    engine::bytes file(data, data + size);
    if (plain_mode) {
        const engine::bytes cipher = encrypt(std::span<const std::uint8_t>(data + 64, size - 64));
        file.resize(64);
        file.insert(file.end(), cipher.begin(), cipher.end());
    }
    const fuzz::memfile f(file.data(), file.size());

    static constexpr std::uint8_t magic[6] = {'Q', 'M', 'P', 0, 0, 6};
    if (engine::header_test(f.path()) != (size >= 6 && std::memcmp(data, magic, 6) == 0)) std::abort();

    for (const engine::target t : {engine::target::game, engine::target::dlc}) {
        engine::patch_pieces p;
        try {
            p = engine::pieces(f.path(), t);
        } catch (const engine::error&) {
            if (plain_mode) std::abort();  // correctly padded: must decrypt
            continue;
        }
        const std::size_t payload = file.size() > 64 ? file.size() - 64 : 0;
        if (p.head.size() + p.romfs_patch.size() + p.foot.size() > 3 * payload) std::abort();
        if (plain_mode) {
            const std::span<const std::uint8_t> plain(data + 64, size - 64);
            const std::uint8_t* s = data + (t == engine::target::game ? 16 : 40);
            if (p.head != range(plain, u32(s), u32(s + 4)) || p.romfs_patch != range(plain, u32(s + 8), u32(s + 12)) ||
                p.foot != range(plain, u32(s + 16), u32(s + 20)))
                std::abort();
        }
        apply(p);
    }
    return 0;
}
