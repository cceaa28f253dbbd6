// Decompression of one bzip2 stream held in memory (the blocks of a BSDIFF40
// delta), read in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace engine::detail {

class bz2_reader {
public:
    virtual ~bz2_reader() = default;
    // Fills dst with up to n decompressed bytes and returns how many; fewer
    // than n only at the end of the stream. Fails through engine::fail on
    // corrupt data.
    virtual std::size_t read(std::uint8_t* dst, std::size_t n) = 0;
};

// Plain libbz2 decoding, one block after the other.
std::unique_ptr<bz2_reader> open_bz2(std::span<const std::uint8_t> stream);

}  // namespace engine::detail
