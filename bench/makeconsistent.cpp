// makeconsistent LEVEL3 OUTDIR: a large consistent dump for the figures of
// the hash checks (bench/bench_hashes.sh). LEVEL3 (a RomFS's file data, such
// as makedelta's old.romfs) becomes the level 3 of an IVFC image
// (testkit::ivfc_image) in one NCCH content of a CIA whose every hash holds
// (testkit::seal_cia). Writes OUTDIR/game.cia; OUTDIR/checked/ and
// OUTDIR/unchecked/ hold pieces (head.bin, gameromfs.bsdiff, foot.bin) that
// rebuild that CIA from itself through a delta that copies the RomFS
// unchanged: the head of checked/ presents itself as a CIA (its output is
// checked), that of unchecked/ has its content size field zeroed (the same
// output bytes but for those 8, not checked). Holds everything in memory.
#include <bzlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/consoledump.hpp"

namespace {

using bytes = testkit::bytes;

bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::filesystem::path& path, const std::uint8_t* data, std::size_t n) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void le(bytes& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void be(bytes& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

// bzip2 of n zero bytes, at level 9.
bytes zeros(std::uint64_t n) {
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK) throw std::runtime_error("bzip2");
    static char in[1 << 20];
    bytes out(1 << 20);
    std::size_t used = 0;
    for (;;) {
        if (s.avail_in == 0 && n > 0) {
            const auto take = static_cast<unsigned>(n < sizeof in ? n : sizeof in);
            s.next_in = in;
            s.avail_in = take;
            n -= take;
        }
        if (out.size() - used < (1 << 16)) out.resize(out.size() * 2);
        s.next_out = reinterpret_cast<char*>(out.data() + used);
        s.avail_out = static_cast<unsigned>(out.size() - used);
        const int rc = BZ2_bzCompress(&s, n == 0 && s.avail_in == 0 ? BZ_FINISH : BZ_RUN);
        used = out.size() - s.avail_out;
        if (rc == BZ_STREAM_END) break;
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) throw std::runtime_error("bzip2");
    }
    BZ2_bzCompressEnd(&s);
    out.resize(used);
    return out;
}

// BSDIFF40 offsets: sign and magnitude, little-endian.
void off(bytes& b, std::size_t at, std::uint64_t v) { le(b, at, v, 8); }

// A delta that turns n bytes into the same n bytes.
bytes identity(std::uint64_t n) {
    bytes ctrl(24, 0);
    off(ctrl, 0, n);  // diff n, extra 0, seek 0
    bytes ctrlbz(1024);
    unsigned len = static_cast<unsigned>(ctrlbz.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(ctrlbz.data()), &len, reinterpret_cast<char*>(ctrl.data()), 24,
                                 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    ctrlbz.resize(len);
    const bytes diff = zeros(n);
    const bytes extra = zeros(0);
    bytes out(32, 0);
    std::memcpy(out.data(), "BSDIFF40", 8);
    off(out, 8, ctrlbz.size());
    off(out, 16, diff.size());
    off(out, 24, n);
    out.insert(out.end(), ctrlbz.begin(), ctrlbz.end());
    out.insert(out.end(), diff.begin(), diff.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: makeconsistent LEVEL3 OUTDIR\n", stderr);
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[2];
        std::filesystem::create_directories(dir / "checked");
        std::filesystem::create_directories(dir / "unchecked");
        const bytes romfs = testkit::ivfc_image(read_all(argv[1]));

        // header 0x2020, certificate chain 0xA00, ticket 0x350, TMD (RSA-2048,
        // one content), then the NCCH: header, RomFS one media unit in
        const std::size_t tmdsize = 0xB04 + 0x30;
        const std::size_t tmd_at = 0x2040 + 0xA00 + 0x380;
        const std::size_t ncch_at = tmd_at + (tmdsize + 63) / 64 * 64;
        const std::uint64_t ncch_size = 0x200 + romfs.size();
        bytes cia(ncch_at + 0x200, 0);
        le(cia, 0, 0x2020, 4);
        le(cia, 8, 0xA00, 4);
        le(cia, 12, 0x350, 4);
        le(cia, 16, tmdsize, 4);
        cia[0x20] = 0x80;
        be(cia, tmd_at, 0x10004, 4);
        be(cia, tmd_at + 0x140 + 0x9E, 1, 2);
        be(cia, tmd_at + 0xB04 + 8, ncch_size, 8);
        std::memcpy(cia.data() + ncch_at + 0x100, "NCCH", 4);
        le(cia, ncch_at + 0x104, ncch_size / 0x200, 4);
        le(cia, ncch_at + 0x118, 0x00040000000F7C40ull, 8);
        cia[ncch_at + 0x18F] = 0x04;
        le(cia, ncch_at + 0x1B0, 1, 4);
        le(cia, ncch_at + 0x1B4, romfs.size() / 0x200, 4);
        cia.insert(cia.end(), romfs.begin(), romfs.end());
        testkit::seal_cia(cia);
        write_all(dir / "game.cia", cia.data(), cia.size());

        const std::size_t headsize = ncch_at + 0x200;
        const bytes delta = identity(romfs.size());
        for (const char* which : {"checked", "unchecked"}) {
            bytes head(cia.begin(), cia.begin() + static_cast<std::ptrdiff_t>(headsize));
            if (std::string(which) == "unchecked") std::memset(head.data() + 0x18, 0, 8);
            write_all(dir / which / "head.bin", head.data(), head.size());
            write_all(dir / which / "gameromfs.bsdiff", delta.data(), delta.size());
            write_all(dir / which / "foot.bin", nullptr, 0);
        }
        std::printf("game.cia %zu bytes, RomFS %zu bytes\n", cia.size(), romfs.size());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "makeconsistent: %s\n", e.what());
        return 1;
    }
}
