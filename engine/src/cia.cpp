#include "engine/cia.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "byteorder.hpp"
#include "engine/error.hpp"
#include "largebuffer.hpp"
#include "layouts.hpp"
#include "platform.hpp"

namespace engine {

// CIA layout, as far as it is read here. All integers are u32 little-endian;
// every region starts on a 64-byte boundary.
//
//   offset  field                 use
//   0       header size           header region = blocksround(header size)
//   4       type, version         skipped
//   8       certificate size      skipped, rounded up to 64
//   12      ticket size           skipped, rounded up to 64
//   16      TMD size              skipped, rounded up to 64
//   20      meta size             read, ignored
//
// The contents follow the TMD, NCCH containers back to back:
//
//   offset  field
//   0       signature, 256 bytes
//   0x100   magic "NCCH"
//   0x104   content size, media units (512 bytes)
//   0x1B0   RomFS offset from the start of the content, media units
//   0x1B4   RomFS size, media units
//
// The file is read as a stream with two primitives: read n (short at the end
// of the file) and skip n (a skip past the end stops at the end). A u32 cut
// short by the end of the file is formed from the bytes present, 0 if none.
// A negative skip can only come from a zero header size, content size or
// RomFS offset, and fails.
//
// A decrypted cartridge image (NCSD, "NCSD" at 0x100) is read for the base
// game only: its partition 0 is an NCCH container like a CIA's first content,
// at the offset the partition table gives (layouts.hpp); its RomFS is found
// from the NCCH header there exactly as in a CIA. The copy of that header
// at 0x1100 is not read. An NCSD image has no DLC: the DLC walk fails on it.

namespace {

constexpr std::uint64_t mediaunit = 512;
constexpr std::size_t chunk = std::size_t{1} << 20;

class ciafile {
public:
    explicit ciafile(const std::string& path) : file_(platform::file::openread(path, "cia")), size_(file_.size()) {}

    std::uint64_t size() const { return size_; }
    std::uint64_t pos() const { return pos_; }

    // Reads up to n bytes at the current position; fewer only at the end.
    std::size_t read(std::uint8_t* dst, std::size_t n) {
        const std::size_t done = file_.readat(pos_, dst, n);
        pos_ += done;
        return done;
    }

    std::uint32_t u32() {
        std::uint8_t b[4] = {0, 0, 0, 0};
        read(b, 4);
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }

    void seek(std::uint64_t pos) { pos_ = std::min(pos, size_); }

    void skip(std::int64_t n) {
        if (n < 0) fail("cia: negative skip");
        const auto u = static_cast<std::uint64_t>(n);
        if (pos_ < size_) pos_ = u >= size_ - pos_ ? size_ : pos_ + u;
    }

    void sequential() { file_.sequential(); }

    // Reads up to n bytes at offset; fewer only at the end.
    std::size_t readat(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
        return file_.readat(offset, dst, n);
    }

private:
    platform::file file_;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
};

std::int64_t sgn(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Steps 1 to 3: from the start of the file to the first content.
void tofirstcontent(ciafile& f) {
    const std::uint64_t headsize = f.u32();
    f.skip(4);
    const std::uint64_t certsize = f.u32();
    const std::uint64_t ticketsize = f.u32();
    const std::uint64_t tmdsize = f.u32();
    (void)f.u32();  // meta size
    f.skip(sgn(blocksround(headsize)) - 24);
    f.skip(sgn(blocksround(certsize)));
    f.skip(sgn(blocksround(ticketsize)));
    f.skip(sgn(blocksround(tmdsize)));
}

// Steps 4 and 5: from the start of a content to its RomFS; returns the byte
// count its header gives.
std::uint64_t toromfs(ciafile& f) {
    f.skip(432);
    const std::uint64_t romfsoff = std::uint64_t{f.u32()} * mediaunit;
    const std::uint64_t romfssize = std::uint64_t{f.u32()} * mediaunit;
    f.skip(sgn(romfsoff) - 440);
    return romfssize;
}

romfs_extent extent(ciafile& f, std::uint64_t size) { return {f.pos(), size}; }

romfs_extent locategame(ciafile& f) {
    tofirstcontent(f);
    const std::uint64_t size = toromfs(f);
    return extent(f, size);
}

romfs_extent locatedlc(const std::string& path, ciafile& second) {
    std::vector<std::uint64_t> sizelist;
    {
        ciafile f(path);
        tofirstcontent(f);
        for (;;) {
            f.skip(256);
            std::uint8_t magic[4] = {0, 0, 0, 0};
            if (f.read(magic, 4) != 4 || std::memcmp(magic, "NCCH", 4) != 0) break;
            const std::uint64_t size = std::uint64_t{f.u32()} * mediaunit;
            sizelist.push_back(size);
            f.skip(sgn(size) - 264);
        }
    }
    if (sizelist.empty()) fail("cia: no NCCH content");
    const std::uint64_t casesize = *std::max_element(sizelist.begin(), sizelist.end());
    tofirstcontent(second);
    for (const std::uint64_t size : sizelist) {
        if (size != casesize) {
            second.skip(sgn(size));
            continue;
        }
        const std::uint64_t romfssize = toromfs(second);
        return extent(second, romfssize);
    }
    fail("cia: no NCCH content");  // unreachable: casesize is in sizelist
}

bool isncsd(const ciafile& f) {
    std::uint8_t magic[4] = {0, 0, 0, 0};
    return f.readat(detail::layout::ncsdmagic, magic, 4) == 4 && std::memcmp(magic, "NCSD", 4) == 0;
}

// The RomFS of partition 0 of an NCSD image; leaves f at its start.
romfs_extent locatencsd(ciafile& f) {
    namespace l = detail::layout;
    std::uint8_t header[l::ncsdheader] = {};
    if (f.readat(0, header, sizeof header) != sizeof header) fail("ncsd: the header is cut short");
    const unsigned shift = header[l::ncsdunitshift];
    if (shift > l::ncsdmaxunitshift) fail("ncsd: media unit out of range");
    const std::uint64_t at = std::uint64_t{detail::le32(header + l::ncsdpartitions)} * (l::mediaunit << shift);
    if (at < l::ncsdheader) fail("ncsd: no first partition");
    std::uint8_t ncch[l::ncchheader] = {};
    if (f.readat(at, ncch, sizeof ncch) != sizeof ncch) fail("ncsd: the first partition lies past the end of the file");
    if (std::memcmp(ncch + l::ncchmagic, "NCCH", 4) != 0) fail("ncsd: the first partition is no NCCH container");
    const std::uint64_t romfsoff = std::uint64_t{detail::le32(ncch + l::ncchromfsoff)} * l::mediaunit;
    const std::uint64_t romfssize = std::uint64_t{detail::le32(ncch + l::ncchromfssize)} * l::mediaunit;
    if (romfsoff == 0) fail("ncsd: no RomFS in the first partition");
    f.seek(at + romfsoff);
    return {at + romfsoff, romfssize};
}

romfs_extent locate(const std::string& path, ciafile& f, target t) {
    if (isncsd(f)) {
        if (t == target::dlc) fail("cia: a cartridge image (NCSD) holds no DLC");
        return locatencsd(f);
    }
    return t == target::game ? locategame(f) : locatedlc(path, f);
}

// The bytes the extent covers that the file holds, read from f.
bytes readextent(ciafile& f, const romfs_extent& e) {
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

std::uint64_t blocksround(std::uint64_t n) { return n % 64 == 0 ? n : n + 64 - n % 64; }

romfs_extent locateromfs(const std::string& path, target t) {
    ciafile f(path);
    return locate(path, f, t);
}

bytes extractromfs(const std::string& path, target t) {
    ciafile f(path);
    const romfs_extent e = locate(path, f, t);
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
    ciafile f(path);
    const romfs_extent e = locate(path, f, t);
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
