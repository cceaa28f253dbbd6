// Compression of one bzip2 stream in independent pieces: the input is cut
// where each piece compresses, with libbz2 at level 9, into exactly one
// block; pieces are compressed on any thread, and their blocks are then laid
// end to end in one stream, which decodes as if it had been compressed in
// one go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/types.hpp"

namespace engine::detail {

// Largest piece of input the delta maker compresses as one block: above the
// most a block holds (900,000 bytes after the run-length stage, which turns
// each run of 255 equal bytes into 5: about 46 MB), so that the blocks fall
// where bzip2's own do and a sparse diff block compresses as well as
// bzip2's. The maker bounds the bytes of pieces in flight instead.
constexpr std::size_t writer_raw_limit = std::size_t{64} << 20;

// One compressed block as it stands in a stream: from its 48-bit marker up to
// (not including) the end-of-stream marker, starting at bit 0 of bits.
struct bz2_block {
    bytes bits;
    std::uint64_t bit_count = 0;
    std::uint32_t crc = 0;
};

// Compresses piece at level 9; fails unless libbz2 made it one block (the
// cutter below guarantees that). An empty piece is no block: do not pass one.
bz2_block compress_block(std::span<const std::uint8_t> piece);

// Cuts a byte sequence into pieces of one block each. libbz2 fills a block
// with the input after its first run-length stage (runs of 4 to 255 equal
// bytes become 4 bytes and a count): the cutter follows that stage and ends a
// piece before a block would overflow, or at raw_limit input bytes, whichever
// comes first (raw_limit bounds the memory a piece of long runs takes).
class bz2_cutter {
public:
    using piece_handler = std::function<void(bytes&& piece)>;

    bz2_cutter(std::size_t raw_limit, piece_handler full);
    void write(const std::uint8_t* data, std::size_t n);
    // Hands over the last, partial piece, if any.
    void finish();

private:
    void cut();

    std::size_t raw_limit_;
    piece_handler full_;
    bytes piece_;
    std::uint64_t committed_ = 0;  // run-length output of the finished runs
    int run_byte_ = -1;
    std::uint32_t run_length_ = 0;
};

// The whole stream: "BZh9", the blocks in order, the end-of-stream marker and
// the combined CRC, appended to out.
void bz2_stream(const std::vector<const bz2_block*>& blocks, bytes& out);

}  // namespace engine::detail
