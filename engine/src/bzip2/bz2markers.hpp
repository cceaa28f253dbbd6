// The markers of a bzip2 stream: where its blocks and its end may start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace engine::detail {

constexpr std::uint64_t bz2_block_magic = 0x314159265359;
constexpr std::uint64_t bz2_end_magic = 0x177245385090;

// Where a block marker (0x314159265359) or the end-of-stream marker
// (0x177245385090) starts, counted in bits from the stream's first byte (the
// most significant bit of a byte comes first).
struct bz2_marker {
    std::uint64_t bit = 0;
    bool end = false;
    friend bool operator==(const bz2_marker&, const bz2_marker&) = default;
};

// Finds, in order, every place where one of the two 48-bit markers appears at
// any bit offset, starting at from_bit. Compressed data may contain a marker by
// chance: only decoding tells a real block from a false one.
class bz2_marker_scan {
public:
    explicit bz2_marker_scan(std::span<const std::uint8_t> data, std::uint64_t from_bit = 0);
    std::optional<bz2_marker> next();

private:
    std::span<const std::uint8_t> data_;
    std::uint64_t from_bit_;
    std::size_t pos_;            // next byte whose window is examined
    std::uint16_t pending_ = 0;  // hits at byte pos_ - 1 not yet reported
};

// count (at most 56) bits of d starting at bit, zeros past the end.
std::uint64_t bz2_bits_at(std::span<const std::uint8_t> d, std::uint64_t bit, unsigned count);

}  // namespace engine::detail
