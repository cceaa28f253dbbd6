/*
 * Copies a bit range of a bzip2 stream into a byte-aligned stream of its own, and decodes such a
 * stream step by step. input() has to come before step(): it picks the engine's block decoder or,
 * when that declines, libbz2, and plain_ then steers step(), consumed() and the destructor to the
 * one chosen.
 */
#include "bzip2/bz2segment.hpp"

#include <cstring>

#include "bzip2/bz2markers.hpp"
#include "bzip2/bz2memory.hpp"
#include "engine/error.hpp"

namespace engine::detail::bz2par {

std::vector<std::uint8_t> wrap_block(std::span<const std::uint8_t> stream, char level, std::uint64_t begin,
                                     std::uint64_t end, std::uint32_t crc) {
    const std::uint64_t nbits = end - begin;
    // Header, block bits, then 80 bits of end marker and CRC, rounded up to a byte: begin 35 and
    // end 60 give nbits 25 and 18 bytes. The zero fill matters, as put only sets bits.
    std::vector<std::uint8_t> out(static_cast<std::size_t>((32 + nbits + 80 + 7) / 8), 0);
    out[0] = 'B';
    out[1] = 'Z';
    out[2] = 'h';
    out[3] = static_cast<std::uint8_t>(level);
    std::uint8_t* o = out.data() + 4;
    const std::uint8_t* s = stream.data() + begin / 8;
    const unsigned r = begin % 8;
    const auto whole = static_cast<std::size_t>(nbits / 8);
    // Aligned bits are copied apart: the shifting loop would read s[whole], which may lie past the
    // stream when r is 0.
    if (r == 0) {
        std::memcpy(o, s, whole);
    } else {
        // output byte k takes bits r.. of s[k] and the first r bits of s[k+1],
        // which lies before end
        for (std::size_t k = 0; k < whole; ++k) o[k] = static_cast<std::uint8_t>((s[k] << r) | (s[k + 1] >> (8 - r)));
    }
    std::uint64_t at = 32 + std::uint64_t{whole} * 8;
    auto put = [&out, &at](std::uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0; ++at)
            if ((value >> i & 1) != 0)
                out[static_cast<std::size_t>(at / 8)] |= static_cast<std::uint8_t>(0x80u >> (at % 8));
    };
    const auto rest = static_cast<unsigned>(nbits % 8);
    if (rest != 0) put(bz2_bits_at(stream, begin + std::uint64_t{whole} * 8, rest), rest);
    put(bz2_end_magic, 48);
    put(crc, 32);
    return out;
}

bz_decoder::~bz_decoder() {
    if (plain_) BZ2_bzDecompressEnd(&z_);
}

void bz_decoder::input(const std::vector<std::uint8_t>& in) {
    if (fast_.start(in)) return;
    use_kept_memory(z_);
    if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK) fail("bzip2: cannot start the decoder");
    plain_ = true;
    // libbz2 reads straight from this buffer, so the caller has to keep it alive and unchanged
    // until decoding ends.
    z_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    z_.avail_in = static_cast<unsigned>(in.size());
}

bz_decoder::outcome bz_decoder::step(std::uint8_t* dst, std::size_t n, std::size_t& produced) {
    if (!plain_) {
        switch (fast_.step(dst, n, produced)) {
            case bz2_block_decoder::outcome::more:
                return outcome::more;
            case bz2_block_decoder::outcome::end:
                return outcome::end;
            case bz2_block_decoder::outcome::bad:
                return outcome::bad;
        }
    }
    z_.next_out = reinterpret_cast<char*>(dst);
    z_.avail_out = static_cast<unsigned>(n);
    const int rc = BZ2_bzDecompress(&z_);
    produced = n - z_.avail_out;
    if (rc == BZ_STREAM_END) return outcome::end;
    if (rc != BZ_OK) return outcome::bad;
    // libbz2 answers BZ_OK when it merely lacks input, so without this test a segment cut short
    // would return more for ever.
    if (z_.avail_out > 0 && produced == 0) return outcome::bad;  // input used up
    return outcome::more;
}

std::uint64_t bz_decoder::consumed() const {
    if (!plain_) return fast_.consumed();
    return std::uint64_t{z_.total_in_hi32} << 32 | z_.total_in_lo32;
}

}  // namespace engine::detail::bz2par
