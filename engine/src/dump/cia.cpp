#include "engine/cia.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/byteorder.hpp"
#include "engine/error.hpp"
#include "platform/largebuffer.hpp"
#include "dump/dumplayout.hpp"
#include "platform/platform.hpp"

namespace engine {

// The layouts, and the walk from a file's start to its RomFS, are in
// dumplayout.hpp / .cpp, the engine's one reader of CIA, NCCH and NCSD
// headers.

namespace {

constexpr std::size_t chunk = std::size_t{1} << 20;

// The bytes the extent covers that the file holds, read from f.
bytes readextent(detail::dumpfile& f, const romfs_extent& e) {
    const std::uint64_t present = e.offset >= f.size() ? 0 : std::min(e.size, f.size() - e.offset);
    bytes out;
    try {
        out = detail::largebuffer(static_cast<std::size_t>(present));
    } catch (const std::exception&) {  // bad_alloc, length_error
        fail("cia: RomFS too large to hold in memory");
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = std::min(chunk, out.size() - done);
        const std::size_t got = f.read(out.data() + done, n);
        done += got;
        if (got < n) break;  // the file shrank meanwhile
    }
    out.resize(done);
    return out;
}

struct mdctx_deleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using mdctx = std::unique_ptr<EVP_MD_CTX, mdctx_deleter>;

mdctx md5start() {
    mdctx c(EVP_MD_CTX_new());
    if (!c || EVP_DigestInit_ex(c.get(), EVP_md5(), nullptr) != 1) fail("md5: cannot start digest");
    return c;
}

void md5update(EVP_MD_CTX* c, const std::uint8_t* data, std::size_t size) {
    if (size != 0 && EVP_DigestUpdate(c, data, size) != 1) fail("md5: digest failed");
}

std::string md5finish(EVP_MD_CTX* c) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(c, digest, &len) != 1 || len != 16) fail("md5: digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (unsigned i = 0; i < 16; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace

std::uint64_t blocksround(std::uint64_t n) { return detail::round64(n); }

romfs_extent locateromfs(const std::string& path, target t) {
    detail::dumpfile f(path);
    return detail::walktoromfs(path, f, t);
}

bytes extractromfs(const std::string& path, target t) {
    detail::dumpfile f(path);
    const romfs_extent e = detail::walktoromfs(path, f, t);
    return readextent(f, e);
}

bytes getromfs(const std::string& path) { return extractromfs(path, target::game); }

bytes getdlcromfs(const std::string& path) { return extractromfs(path, target::dlc); }

std::string md5hex(const std::uint8_t* data, std::size_t size) {
    const mdctx c = md5start();
    md5update(c.get(), data, size);
    return md5finish(c.get());
}

bool checkdigest(const bytes& romfs, const std::string& expected) {
    return md5hex(romfs.data(), romfs.size()) == expected;
}

std::string romfsdigest(const std::string& path, target t, progress& p) {
    p.begin(stage::digest, 0);
    detail::dumpfile f(path);
    const romfs_extent e = detail::walktoromfs(path, f, t);
    // what the file holds of the RomFS (its header may claim more), read a
    // chunk at a time into a buffer no larger than that
    const std::uint64_t held = e.offset >= f.size() ? 0 : std::min(e.size, f.size() - e.offset);
    p.settotal(held);
    f.sequential();
    const mdctx c = md5start();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(held, chunk)));
    for (std::uint64_t left = held; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
        const std::size_t got = f.read(buffer.data(), n);
        md5update(c.get(), buffer.data(), got);
        p.advance(got);
        if (got < n) break;
        left -= n;
    }
    return md5finish(c.get());
}

}  // namespace engine
