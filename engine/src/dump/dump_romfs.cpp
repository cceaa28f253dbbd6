#include "dump/dump_romfs.hpp"

#include <algorithm>

#include "engine/cia.hpp"
#include "engine/error.hpp"

namespace engine::detail {

namespace {

// The dump was chosen and checked before: a dump that cannot be opened any
// more has gone (moved, deleted, its card taken out), one whose RomFS can no
// longer be found has been changed.
platform::file open_dump(const std::string& path) {
    try {
        return platform::file::open_read(path, "cia");
    } catch (const error& e) {
        if (e.cancelled()) throw;
        fail(fault::dump_unreadable, e.what());
    }
}

romfs_extent locate_again(const std::string& path, target t) {
    try {
        return locate_romfs(path, t);
    } catch (const error& e) {
        if (e.cancelled()) throw;
        fail(platform::identity(path) ? fault::dump_changed : fault::dump_unreadable, e.what());
    }
}

}  // namespace

dump_romfs::dump_romfs(const std::string& path, target t, dump_access access) : file_(open_dump(path)) {
    const romfs_extent e = locate_again(path, t);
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
    bool whole = false;
    if (mapped()) {
        whole = view_.copy(pos, piece_.data(), n);
    } else {
        try {
            whole = file_.read_at(offset_ + pos, piece_.data(), n) == n;
        } catch (const error& e) {
            fail(fault::dump_unreadable, e.what());  // its medium gone, a read error
        }
    }
    if (!whole) fail(fault::dump_changed, "cia: the dump changed while it was read");
    return piece_.data();
}

void dump_romfs::add_to(std::uint64_t pos, std::uint8_t* out, std::size_t n) {
    if (!mapped()) return old_data::add_to(pos, out, n);
    if (!view_.add_to(pos, out, n)) fail(fault::dump_changed, "cia: the dump changed while it was read");
}

void dump_romfs::check_unchanged() const {
    if (file_.size() < offset_ + size_) fail(fault::dump_changed, "cia: the dump changed while it was read");
}

}  // namespace engine::detail
