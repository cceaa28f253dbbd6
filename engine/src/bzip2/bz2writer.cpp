// Stream layout: see bz2par.cpp. A one-block stream from libbz2 is "BZh9",
// the block, the end-of-stream marker, the combined CRC (for one block, the
// block's own CRC) and zero bits up to a byte: the block is everything
// between the 4-byte header and the last 80 bits before the padding.
#include "bzip2/bz2writer.hpp"

#include <bzlib.h>

#include <climits>
#include <cstring>
#include <string>

#include "engine/error.hpp"

namespace engine::detail {
namespace {

constexpr std::uint64_t block_magic = 0x314159265359;
constexpr std::uint64_t end_magic = 0x177245385090;
// libbz2 at level 9 closes a block once 900000 - 19 bytes of run-length
// output are in it; stop well short of that.
constexpr std::uint64_t block_room = 900000 - 19 - 16;

// n bits (n <= 57) of data starting at bit, most significant bit first.
std::uint64_t bits_at(const bytes& data, std::uint64_t bit, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint64_t b = bit + i;
        v = (v << 1) | ((data[static_cast<std::size_t>(b / 8)] >> (7 - b % 8)) & 1u);
    }
    return v;
}

// Run-length output of a run of len equal bytes (len <= 255).
std::uint64_t run_cost(std::uint32_t len) { return len < 4 ? len : 5; }

class bit_writer {
public:
    explicit bit_writer(bytes& out) : out_(out) {}

    void put(std::uint64_t value, unsigned n) {  // n <= 32
        acc_ = (acc_ << n) | (value & ((std::uint64_t{1} << n) - 1));
        held_ += n;
        while (held_ >= 8) {
            held_ -= 8;
            out_.push_back(static_cast<std::uint8_t>(acc_ >> held_));
        }
    }

    // The first n bits of data.
    void put_bits(const bytes& data, std::uint64_t n) {
        const std::uint64_t whole = n / 8;
        if (held_ == 0) {
            out_.insert(out_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(whole));
        } else {
            for (std::uint64_t i = 0; i < whole; ++i) put(data[static_cast<std::size_t>(i)], 8);
        }
        const auto rest = static_cast<unsigned>(n % 8);
        if (rest != 0) put(static_cast<std::uint64_t>(data[static_cast<std::size_t>(whole)] >> (8 - rest)), rest);
    }

    void pad() {
        if (held_ != 0) put(0, 8 - held_);
    }

private:
    bytes& out_;
    std::uint64_t acc_ = 0;
    unsigned held_ = 0;
};

}  // namespace

bz2_block compress_block(std::span<const std::uint8_t> piece) {
    if (piece.empty() || piece.size() > UINT_MAX / 2) fail("bzip2: bad piece size");
    auto room = static_cast<unsigned int>(piece.size() + piece.size() / 100 + 600);
    bytes out(room);
    const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &room,
                                            const_cast<char*>(reinterpret_cast<const char*>(piece.data())),
                                            static_cast<unsigned int>(piece.size()), 9, 0, 0);
    if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
    if (rc != BZ_OK) fail("bzip2: compression failed (" + std::to_string(rc) + ")");
    out.resize(room);
    // "BZh9", the block marker and CRC, and at least the end marker and CRC
    if (out.size() < 4 + 10 + 10 || std::memcmp(out.data(), "BZh9", 4) != 0 || bits_at(out, 32, 48) != block_magic)
        fail("bzip2: unexpected compressed stream");
    bz2_block b;
    b.crc = static_cast<std::uint32_t>(bits_at(out, 80, 32));
    const std::uint64_t total = std::uint64_t{out.size()} * 8;
    for (unsigned pad = 0; pad < 8; ++pad) {
        const std::uint64_t end = total - pad;
        if (bits_at(out, end, pad) != 0 || bits_at(out, end - 80, 48) != end_magic ||
            bits_at(out, end - 32, 32) != b.crc)
            continue;
        b.bit_count = end - 80 - 32;
        out.erase(out.begin(), out.begin() + 4);
        out.resize(static_cast<std::size_t>((b.bit_count + 7) / 8));
        b.bits = std::move(out);
        return b;
    }
    fail("bzip2: a piece did not compress into one block");
}

bz2_cutter::bz2_cutter(std::size_t raw_limit, piece_handler full) : raw_limit_(raw_limit), full_(std::move(full)) {}

void bz2_cutter::write(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        if (piece_.capacity() == 0) piece_.reserve(std::min<std::size_t>(raw_limit_, std::size_t{1} << 20));
        // Up to the raw limit, follow the run-length stage byte by byte and
        // stop where one more run could overflow the block.
        const std::size_t room = raw_limit_ - piece_.size();
        const std::size_t take = std::min(n, room);
        std::size_t i = 0;
        for (; i < take; ++i) {
            const std::uint8_t c = data[i];
            if (c == run_byte_ && run_length_ < 255) {
                ++run_length_;
                continue;
            }
            committed_ += run_cost(run_length_);
            run_byte_ = c;
            run_length_ = 1;
            if (committed_ + 5 >= block_room) {
                ++i;
                break;
            }
        }
        piece_.insert(piece_.end(), data, data + i);
        data += i;
        n -= i;
        if (piece_.size() >= raw_limit_ || committed_ + 5 >= block_room) cut();
    }
}

void bz2_cutter::finish() {
    if (!piece_.empty()) cut();
}

void bz2_cutter::cut() {
    bytes full;
    full.swap(piece_);
    committed_ = 0;
    run_byte_ = -1;
    run_length_ = 0;
    full_(std::move(full));
}

void bz2_stream(const std::vector<const bz2_block*>& blocks, bytes& out) {
    std::uint64_t bits = 32 + 80;
    for (const bz2_block* b : blocks) bits += b->bit_count;
    out.reserve(out.size() + static_cast<std::size_t>((bits + 7) / 8));
    bit_writer w(out);
    for (const char c : {'B', 'Z', 'h', '9'}) w.put(static_cast<std::uint8_t>(c), 8);
    std::uint32_t combined = 0;
    for (const bz2_block* b : blocks) {
        w.put_bits(b->bits, b->bit_count);
        combined = ((combined << 1) | (combined >> 31)) ^ b->crc;
    }
    w.put(end_magic >> 24, 24);
    w.put(end_magic & 0xFFFFFF, 24);
    w.put(combined, 32);
    w.pad();
}

}  // namespace engine::detail
