// One block of a bzip2 stream decoded on its own: its bits copied out and
// wrapped as a one-block stream, decoded by the engine's block decoder or by
// libbz2.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bzip2/bz2blockdecoder.hpp"

namespace engine::detail::bz2par {

// The bits [begin, end) of stream as a one-block stream of the given level
// whose combined CRC is crc.
std::vector<std::uint8_t> wrap_block(std::span<const std::uint8_t> stream, char level, std::uint64_t begin,
                                     std::uint64_t end, std::uint32_t crc);

// Longest a block can be: at most level * 100000 + 1 symbols of up to 20
// bits, 32767 selectors of up to 7 bits, 6 tables of 258 lengths of up to 46
// bits, and headers.
inline std::uint64_t max_block_bits(char level) { return std::uint64_t(level - '0') * 2000000 + 400000; }

// A block's decoder: bz2_block_decoder where it takes the block, libbz2
// where it declines (the same bytes and failures either way).
class bz_decoder {
public:
    bz_decoder() = default;
    ~bz_decoder();
    bz_decoder(const bz_decoder&) = delete;
    bz_decoder& operator=(const bz_decoder&) = delete;

    // Starts on a wrapped block, which must outlive the decoder.
    void input(const std::vector<std::uint8_t>& in);

    enum class outcome { more, end, bad };
    // Decodes into [dst, dst + n) (n fits an unsigned); produced tells how
    // many bytes. A one-block stream ends at its end marker: a lack of input
    // before that is as bad as corrupt data.
    outcome step(std::uint8_t* dst, std::size_t n, std::size_t& produced);

    // Input bytes read so far.
    std::uint64_t consumed() const;

private:
    bz2_block_decoder fast_;
    bool plain_ = false;
    bz_stream z_{};
};

}  // namespace engine::detail::bz2par
