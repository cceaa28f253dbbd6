#include "engine/cia.hpp"

#include <algorithm>
#include <vector>

#include "core/digest.hpp"
#include "dump/dumplayout.hpp"
#include "engine/error.hpp"
#include "platform/largebuffer.hpp"
#include "platform/platform.hpp"

namespace engine {

// The layouts, and the walk from a file's start to its RomFS, are in
// dumplayout.hpp / .cpp, the engine's one reader of CIA, NCCH and NCSD
// headers.

namespace {

constexpr std::size_t chunk = std::size_t{1} << 20;

// The bytes the extent covers that the file holds, read from f.
bytes read_extent(detail::dump_file& f, const romfs_extent& e) {
    const std::uint64_t present = e.offset >= f.size() ? 0 : std::min(e.size, f.size() - e.offset);
    bytes out;
    try {
        out = detail::large_buffer(static_cast<std::size_t>(present));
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

}  // namespace

std::uint64_t blocksround(std::uint64_t n) { return detail::round64(n); }

romfs_extent locate_romfs(const std::string& path, target t) {
    detail::dump_file f(path);
    return detail::walk_to_romfs(path, f, t);
}

bytes extract_romfs(const std::string& path, target t) {
    detail::dump_file f(path);
    const romfs_extent e = detail::walk_to_romfs(path, f, t);
    return read_extent(f, e);
}

bytes getromfs(const std::string& path) { return extract_romfs(path, target::game); }

bytes getdlcromfs(const std::string& path) { return extract_romfs(path, target::dlc); }

std::string md5_hex(const std::uint8_t* data, std::size_t size) { return detail::to_hex(detail::md5_of(data, size)); }

bool check_digest(const bytes& romfs, const std::string& expected) {
    return md5_hex(romfs.data(), romfs.size()) == expected;
}

std::string romfs_digest(const std::string& path, target t, progress& p) {
    p.begin(stage::digest, 0);
    detail::dump_file f(path);
    const romfs_extent e = detail::walk_to_romfs(path, f, t);
    // what the file holds of the RomFS (its header may claim more), read a
    // chunk at a time into a buffer no larger than that
    const std::uint64_t held = e.offset >= f.size() ? 0 : std::min(e.size, f.size() - e.offset);
    p.set_total(held);
    f.sequential();
    detail::md5 md5;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(held, chunk)));
    for (std::uint64_t left = held; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
        const std::size_t got = f.read(buffer.data(), n);
        md5.update(buffer.data(), got);
        p.advance(got);
        if (got < n) break;
        left -= n;
    }
    return detail::to_hex(md5.finish());
}

}  // namespace engine
