// makefolders SIZE_MIB PERCENT OUTDIR: a large base-game dump whose RomFS
// holds a real file tree, and the pieces of a translation that changes
// PERCENT % of its files in place and the ExeFS code, for the figures of the
// game's folder forms (bench/bench_forms.sh). Writes OUTDIR/game.cia and
// OUTDIR/pieces/ (head.bin, gameromfs.bsdiff, foot.bin). The files are
// noise, from 16 KiB to 1 MiB, in a few folders; the delta is the new RomFS
// as one "add" over the old (diff bytes zero where nothing changed), which
// is what a delta of changes in place comes to. Holds a few times SIZE_MIB
// in memory.
#include <bzlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cia.hpp"
#include "testkit/ciafixture.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// The one check after the write also catches a failed open, because writing to a stream that never
// opened leaves it in a failed state.
void write_all(const std::filesystem::path& path, const std::uint8_t* data, std::size_t n) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A xorshift generator: each step is reversible, so a non-zero state never becomes zero, while a
// zero state would return zero forever. Seed it with a non-zero value.
struct noise {
    std::uint64_t x;
    std::uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    // Works in whole 8-byte words, so up to 7 bytes at the end keep their old value: of 16387
    // bytes the first 16384 are filled and the last 3 stay as they were.
    void fill(bytes& b) {
        for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
            const std::uint64_t v = next();
            for (int k = 0; k < 8; ++k) b[i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
};

// Least significant byte first, so 0x0102 is stored as 02 01 and six zeros. The caller makes sure
// that at + 8 fits in the buffer.
void put64(bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Compresses in one pass through the streaming interface, whose counters are 32-bit, so both input
// and output are handed over in portions of at most 1 GiB.
bytes bzip2(const bytes& in) {
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK) throw std::runtime_error("bzip2");
    bytes out(1 << 20);
    std::size_t have = 0;
    s.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
    std::size_t left = in.size();
    for (;;) {
        if (s.avail_in == 0 && left > 0) {
            const auto take = static_cast<unsigned>(std::min<std::size_t>(left, 1u << 30));
            s.avail_in = take;
            left -= take;
        }
        // Keeps at least 1 MiB free for each call. The output pointer is set again afterwards
        // because a resize can move the buffer.
        if (out.size() - have < (1 << 20)) out.resize(out.size() * 2);
        s.next_out = reinterpret_cast<char*>(out.data() + have);
        s.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size() - have, 1u << 30));
        const unsigned room = s.avail_out;
        // left reaches zero once the last portion is handed over, and from then on every call must
        // be BZ_FINISH with no new input. Empty input finishes at once and still yields a complete
        // stream.
        const int r = BZ2_bzCompress(&s, left == 0 ? BZ_FINISH : BZ_RUN);
        if (r < 0) throw std::runtime_error("bzip2 failed");
        have += room - s.avail_out;
        if (r == BZ_STREAM_END) break;
    }
    BZ2_bzCompressEnd(&s);
    out.resize(have);
    return out;
}

// Copies the half-open range from..to; both must lie within b, with from not above to.
bytes slice(const bytes& b, std::uint64_t from, std::uint64_t to) {
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: makefolders SIZE_MIB PERCENT OUTDIR\n", stderr);
        return 2;
    }
    const std::uint64_t size = std::strtoull(argv[1], nullptr, 10) << 20;
    const double percent = std::strtod(argv[2], nullptr);
    const std::filesystem::path out = argv[3];
    std::filesystem::create_directories(out / "pieces");
    try {
        noise n{0x9E3779B97F4A7C15ull};
        std::vector<testkit::tree_file> files;
        static const char* const folders[] = {"msg", "gfx/ui", "gfx/maps", "sound", "script", "font"};
        for (std::uint64_t total = 0; total < size;) {
            // The OR sets bit 14, which gives the 16 KiB minimum without passing 1 MiB: a draw of
            // 0x2001 becomes 0x6001, or 24577 bytes.
            const std::size_t length = std::size_t{16} << 10 | (n.next() % (std::size_t{1} << 20));
            testkit::tree_file f;
            // files.size() is still this file's own index here, so names are unique and folders
            // rotate: the eighth file is gfx/ui/f7.bin.
            f.path = std::string(folders[files.size() % 6]) + "/f" + std::to_string(files.size()) + ".bin";
            f.data.resize(length);
            n.fill(f.data);
            total += length;
            files.push_back(std::move(f));
        }
        bytes code(std::size_t{1} << 20);
        for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>((i * 7 / 13) & 0x1F);
        const bytes banner(0x4000, 0x42);
        bytes old_romfs;
        {
            const bytes cia = test_support::game_cia(files, code, true, banner);
            // Written before the lookup because locate_romfs takes a path; its offsets then apply
            // equally to the copy in memory.
            write_all(out / "game.cia", cia.data(), cia.size());
            const engine::romfs_extent e = engine::locate_romfs((out / "game.cia").string(), engine::target::game);
            old_romfs = slice(cia, e.offset, e.offset + e.size);
        }
        // every 1/percent-th file changed: a stretch in its middle
        const std::size_t every = static_cast<std::size_t>(100.0 / percent);
        std::size_t changed = 0;
        // Begins at file 0 and rewrites one sixth of each chosen file: for 24577 bytes, 8192 up to
        // 12287. Lengths stay the same, which the single add depends on.
        for (std::size_t i = 0; i < files.size(); i += every, ++changed)
            for (std::size_t k = files[i].data.size() / 3; k < files[i].data.size() / 2; ++k)
                files[i].data[k] = static_cast<std::uint8_t>(n.next());
        // The pattern above only holds values up to 0x1F, so 0x20 changes every byte of this
        // stretch.
        for (std::size_t i = 4096; i < 8192; ++i) code[i] = 0x20;
        const bytes cia = test_support::game_cia(files, code, true, banner);
        files.clear();
        files.shrink_to_fit();
        write_all(out / "translated.cia", cia.data(), cia.size());
        const engine::romfs_extent e = engine::locate_romfs((out / "translated.cia").string(), engine::target::game);
        // The delta pairs old and new bytes by position, so both images must be equally long.
        if (e.size != old_romfs.size()) throw std::runtime_error("the RomFS changed size");
        // head, the patched RomFS and foot, joined in that order, give translated.cia again.
        const bytes head = slice(cia, 0, e.offset);
        const bytes foot = slice(cia, e.offset + e.size, cia.size());
        write_all(out / "pieces/head.bin", head.data(), head.size());
        write_all(out / "pieces/foot.bin", foot.data(), foot.size());
        // BSDIFF40: one control triple (add all, no extra, no seek)
        for (std::size_t i = 0; i < old_romfs.size(); ++i)
            old_romfs[i] = static_cast<std::uint8_t>(cia[e.offset + i] - old_romfs[i]);
        // Three 64-bit fields: bytes to add, extra bytes, seek. Only the first is set.
        bytes control(24, 0);
        put64(control, 0, e.size);
        // old_romfs now holds the differences modulo 256: new 0x05 over old 0x0A is stored as
        // 0xFB. The empty extra block still needs a valid bzip2 stream.
        const bytes c = bzip2(control), d = bzip2(old_romfs), x = bzip2({});
        // The header holds the magic, the compressed sizes of control and diff, and the new size.
        // The extra block has no size field, so it must come last.
        bytes delta(32, 0);
        std::copy_n("BSDIFF40", 8, delta.begin());
        put64(delta, 8, c.size());
        put64(delta, 16, d.size());
        put64(delta, 24, e.size);
        delta.insert(delta.end(), c.begin(), c.end());
        delta.insert(delta.end(), d.begin(), d.end());
        delta.insert(delta.end(), x.begin(), x.end());
        write_all(out / "pieces/gameromfs.bsdiff", delta.data(), delta.size());
        std::printf("%zu files changed, RomFS %llu bytes, delta %zu bytes\n", changed,
                    static_cast<unsigned long long>(e.size), delta.size());
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "makefolders: %s\n", ex.what());
        return 1;
    }
    return 0;
}
