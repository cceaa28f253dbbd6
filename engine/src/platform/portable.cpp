// What every system's files and mappings share: moving them and a copy by
// reading and writing. The rest is in platform_<system>.cpp (and, for the
// desktop systems, native_folders.cpp).
#include <algorithm>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace engine::platform {

file::file(file&& other) noexcept
    : path_(std::move(other.path_)),
      native_(std::exchange(other.native_, -1)),
      bytes_read_(other.bytes_read_.exchange(0)) {}

file& file::operator=(file&& other) noexcept {
    if (this != &other) {
        file closing(std::move(*this));  // closed as it goes, on any system
        path_ = std::move(other.path_);
        native_ = std::exchange(other.native_, -1);
        bytes_read_ = other.bytes_read_.exchange(0);
    }
    return *this;
}

void file::copy_by_reading(const file& from, std::uint64_t from_offset, std::uint64_t to_offset, std::uint64_t n) {
    std::vector<std::uint8_t> buffer(n > 0 ? std::size_t{1} << 20 : 0);
    while (n > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer.size()));
        const std::size_t got = from.read_at(from_offset, buffer.data(), want);
        if (got == 0) fail("copy: source ended early");
        write_at(to_offset, buffer.data(), got);
        from_offset += got;
        to_offset += got;
        n -= got;
    }
}

mapping::~mapping() { unmap(); }

mapping::mapping(mapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      skew_(std::exchange(other.skew_, 0)),
      size_(std::exchange(other.size_, 0)),
      native_(std::exchange(other.native_, 0)),
      bytes_read_(other.bytes_read_.exchange(0)) {}

mapping& mapping::operator=(mapping&& other) noexcept {
    if (this != &other) {
        mapping unmapping(std::move(*this));  // unmapped as it goes, on any system
        base_ = std::exchange(other.base_, nullptr);
        skew_ = std::exchange(other.skew_, 0);
        size_ = std::exchange(other.size_, 0);
        native_ = std::exchange(other.native_, 0);
        bytes_read_ = other.bytes_read_.exchange(0);
    }
    return *this;
}

}  // namespace engine::platform
