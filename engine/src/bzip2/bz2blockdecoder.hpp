// A decoder of one bzip2 block, for the parallel reader: it gives the same
// bytes as libbz2 and stops where libbz2 stops, but expands the block's runs
// a run at a time and checks its CRC a word at a time. libbz2 spends most of
// a delta's decoding there: a diff block of runs of zeros holds up to about
// 46 MB of output per block, written and summed a byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace engine::detail {

// The bzip2 CRC (CRC-32, polynomial 0x04C11DB7, most significant bit first)
// of data, continued from crc (start from 0xFFFFFFFF; the sum is ~crc).
std::uint32_t bz2_crc(std::uint32_t crc, const std::uint8_t* data, std::size_t n) noexcept;

class bz2_block_decoder {
public:
    bz2_block_decoder();
    ~bz2_block_decoder();
    bz2_block_decoder(const bz2_block_decoder&) = delete;
    bz2_block_decoder& operator=(const bz2_block_decoder&) = delete;

    // Decodes the coded symbols of a one-block stream (header, block, end
    // marker, combined CRC). False when it declines: anything that libbz2
    // might take otherwise than this decoder (a bad header or table, a
    // symbol past the input, a randomised block, ...): nothing has been
    // produced, and libbz2 is to decode the stream instead. It declines at
    // least every block that libbz2 refuses before producing bytes.
    bool start(std::span<const std::uint8_t> stream);

    enum class outcome { more, end, bad };
    // Produces up to n bytes into dst; produced tells how many. end: the
    // block's bytes are all out, its CRC and the stream's combined CRC
    // match, and the end marker follows; bad: libbz2 fails here too (after
    // the same bytes).
    outcome step(std::uint8_t* dst, std::size_t n, std::size_t& produced);

    // The stream's bytes libbz2 has read by now: up to the one holding the
    // end-of-block symbol while the block's bytes come out, the whole stream
    // once they all have.
    std::uint64_t consumed() const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace engine::detail
