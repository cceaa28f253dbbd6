#include "dump/dump_romfs.hpp"

#include <algorithm>

#include "engine/cia.hpp"
#include "engine/error.hpp"

namespace engine::detail {

dump_romfs::dump_romfs(const std::string& path, target t, dump_access access)
    : file_(platform::file::open_read(path, "cia")) {
    const romfs_extent e = locate_romfs(path, t);
    const std::uint64_t held = file_.size();
    offset_ = e.offset;
    size_ = e.offset >= held ? 0 : std::min(e.size, held - e.offset);
    if (access == dump_access::automatic && size_ != 0) {
        // Some file systems (FUSE ones among them) cannot map files: those
        // are read piece by piece instead.
        try {
            view_ = file_.map(offset_, size_);
        } catch (const error&) {
        }
    }
}

const std::uint8_t* dump_romfs::at(std::uint64_t pos, std::size_t n) {
    if (piece_.size() < n) piece_.resize(std::max(n, std::min(piece_.size() * 2, old_data::piece_limit)));
    const bool whole =
        mapped() ? view_.copy(pos, piece_.data(), n) : file_.read_at(offset_ + pos, piece_.data(), n) == n;
    if (!whole) fail("cia: the dump changed while it was read");
    return piece_.data();
}

void dump_romfs::add_to(std::uint64_t pos, std::uint8_t* out, std::size_t n) {
    if (!mapped()) return old_data::add_to(pos, out, n);
    if (!view_.add_to(pos, out, n)) fail("cia: the dump changed while it was read");
}

void dump_romfs::check_unchanged() const {
    if (file_.size() < offset_ + size_) fail("cia: the dump changed while it was read");
}

}  // namespace engine::detail
