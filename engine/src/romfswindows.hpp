// A dump's RomFS read from its file a window at a time, for the delta
// applier: never held whole, whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/bspatch.hpp"
#include "engine/types.hpp"

namespace engine::detail {

class romfswindows final : public olddata {
public:
    // Memory held at most: `windows` windows of windowsize bytes, the least
    // recently used one reloaded when a piece lies in none.
    static constexpr std::size_t defaultwindowsize = std::size_t{4} << 20;
    static constexpr std::size_t windows = 3;
    // A window holds a whole piece, whatever its place.
    static constexpr std::size_t smallestwindow = olddata::piecelimit + (std::size_t{64} << 10);

    // Locates the RomFS like extractromfs (and fails where it fails); its
    // size is what the file holds of it.
    romfswindows(const std::string& path, target t, std::size_t windowsize = defaultwindowsize);
    ~romfswindows() override;
    romfswindows(const romfswindows&) = delete;
    romfswindows& operator=(const romfswindows&) = delete;

    std::uint64_t size() const override;
    // Fails when the file no longer holds the bytes (it shrank meanwhile).
    const std::uint8_t* at(std::uint64_t pos, std::size_t n) override;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace engine::detail
