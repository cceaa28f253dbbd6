// A fast 64-bit checksum of a byte stream (the XXH64 function), to tell
// whether data read back from a device are the data written there. Not a
// protection against deliberate changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace engine::detail {

class checksum {
public:
    // Feeds the next n bytes; pieces of any size give the same result as
    // the whole at once.
    void update(const std::uint8_t* data, std::size_t n);
    // The checksum of everything fed so far.
    std::uint64_t value() const;

private:
    std::array<std::uint64_t, 4> lanes_ = initial();
    std::array<std::uint8_t, 32> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;

    static std::array<std::uint64_t, 4> initial();
};

std::uint64_t checksum_of(const std::uint8_t* data, std::size_t n);

}  // namespace engine::detail
