// Base-game CIA extraction: getromfs, the located extent and the streamed
// digest must agree on every input, and nothing may be read that the file
// does not hold.
#include <algorithm>
#include <cstdlib>

#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "memfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::memfile file(data, size);
    engine::bytes romfs;
    try {
        romfs = engine::getromfs(file.path());
    } catch (const engine::error&) {
        // the extent and the digest must fail alike
        try {
            engine::locate_romfs(file.path(), engine::target::game);
            std::abort();
        } catch (const engine::error&) {
        }
        try {
            engine::romfs_digest(file.path(), engine::target::game);
            std::abort();
        } catch (const engine::error&) {
        }
        return 0;
    }
    const engine::romfs_extent e = engine::locate_romfs(file.path(), engine::target::game);
    if (romfs.size() > size || romfs.size() > e.size) std::abort();
    if (e.offset < size && romfs.size() != std::min<std::uint64_t>(e.size, size - e.offset)) std::abort();
    if (e.offset >= size && !romfs.empty()) std::abort();
    if (e.offset < size && !std::equal(romfs.begin(), romfs.end(), data + e.offset)) std::abort();
    if (engine::md5_hex(romfs.data(), romfs.size()) != engine::romfs_digest(file.path(), engine::target::game))
        std::abort();
    return 0;
}
