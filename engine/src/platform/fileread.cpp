/*
 * Loads a whole file or a range into a buffer sized up front from the file's reported size, then
 * cuts it to the bytes the reads delivered.
 */
#include "platform/fileread.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "engine/error.hpp"
#include "platform/largebuffer.hpp"

namespace engine::detail {
namespace {

bytes buffer(std::uint64_t n, const std::string& what) {
    try {
        // A 64-bit size may not fit size_t on a 32-bit build; the throw joins the allocation
        // failures caught below.
        if (n > SIZE_MAX) throw std::length_error("size");
        return large_buffer(static_cast<std::size_t>(n));
    } catch (const std::exception&) {  // bad_alloc, length_error
        fail(what + " is too large to hold in memory");
    }
}

}  // namespace

bytes read_whole(const std::string& path, const std::string& what, progress& p) {
    constexpr std::size_t chunk = std::size_t{16} << 20;
    const platform::file in = platform::file::open_read(path, what);
    bytes out = buffer(in.size(), path);
    std::size_t done = 0;
    for (;;) {
        if (done == out.size()) {
            // grown meanwhile? Looked at aside: making room first would copy
            // the whole buffer, and for a moment hold it twice.
            std::array<std::uint8_t, 4096> probe{};
            const std::size_t got = in.read_at(done, probe.data(), probe.size());
            if (got == 0) break;
            // Keeps out.size() equal to done, so the next turn probes again until a read gives 0.
            out.insert(out.end(), probe.begin(), probe.begin() + static_cast<std::ptrdiff_t>(got));
            done += got;
            continue;
        }
        const std::size_t got = in.read_at(done, out.data() + done, std::min(chunk, out.size() - done));
        if (got == 0) break;
        done += got;
        p.checkpoint();
    }
    // Shortens out only when the file shrank during the reading.
    out.resize(done);
    return out;
}

bytes read_range(const platform::file& f, std::uint64_t offset, std::uint64_t n) {
    const std::uint64_t size = f.size();
    // Compared before subtracting, which would otherwise wrap: with size 100 and n 20, offset 90
    // gives 10, offset 120 gives 0.
    const std::uint64_t present = offset >= size ? 0 : std::min(n, size - offset);
    bytes out = buffer(present, f.path());
    out.resize(f.read_at(offset, out.data(), out.size()));
    return out;
}

}  // namespace engine::detail
