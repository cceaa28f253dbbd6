// The marker scan of a bzip2 stream: a 16-bit filter passes almost every
// byte at one look-up, and the few left are checked at their 8 bit offsets.
#include "bzip2/bz2markers.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace engine::detail {
namespace {

constexpr std::uint64_t mask48 = (std::uint64_t{1} << 48) - 1;
constexpr std::uint64_t block_magic = bz2_block_magic;
constexpr std::uint64_t end_magic = bz2_end_magic;

// 64 bits starting at byte p, big-endian, zeros past the end.
std::uint64_t window64(std::span<const std::uint8_t> d, std::size_t p) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < 8; ++i) w = (w << 8) | (p + i < d.size() ? d[p + i] : 0);
    return w;
}

// Where a marker starts r bits into byte p, that byte's two successors hold
// bits 8..23 of a 64-bit window at p whatever r is: a 16-bit filter with 16
// values (2 markers, 8 offsets) lets almost every byte pass at one look-up.
using filter_bits = std::array<std::uint64_t, 1024>;

const filter_bits& marker_filter() {
    static const filter_bits table = [] {
        filter_bits t{};
        for (const std::uint64_t magic : {block_magic, end_magic}) {
            for (unsigned r = 0; r < 8; ++r) {
                const auto key = static_cast<std::uint16_t>(((magic << (16 - r)) >> 40) & 0xFFFF);
                t[key >> 6] |= std::uint64_t{1} << (key & 63);
            }
        }
        return t;
    }();
    return table;
}

}  // namespace

std::uint64_t bz2_bits_at(std::span<const std::uint8_t> d, std::uint64_t bit, unsigned count) {
    const std::uint64_t w = window64(d, static_cast<std::size_t>(bit / 8));
    return (w << (bit % 8)) >> (64 - count);
}

bz2_marker_scan::bz2_marker_scan(std::span<const std::uint8_t> data, std::uint64_t from_bit)
    : data_(data),
      from_bit_(from_bit),
      pos_(static_cast<std::size_t>(std::min<std::uint64_t>(from_bit / 8, data.size()))) {}

std::optional<bz2_marker> bz2_marker_scan::next() {
    const filter_bits& filter = marker_filter();
    const std::uint8_t* d = data_.data();
    const std::size_t n = data_.size();
    const std::uint64_t total_bits = std::uint64_t{n} * 8;
    for (;;) {
        if (pending_ != 0) {
            const auto offsets = static_cast<std::uint8_t>(pending_ | (pending_ >> 8));
            const int r = std::countr_zero(offsets);
            const bool end = (pending_ >> (8 + r) & 1) != 0;
            pending_ = static_cast<std::uint16_t>(pending_ & ~((1u << r) | (1u << (8 + r))));
            return bz2_marker{std::uint64_t{pos_ - 1} * 8 + static_cast<unsigned>(r), end};
        }
        // a whole marker needs 48 bits from bit 8p + r: p + 6 <= n
        for (;;) {
            std::size_t p = pos_;
            const std::size_t last = n >= 6 ? n - 6 : 0;
            if (n < 6 || p > last) {
                pos_ = n;
                return std::nullopt;
            }
            for (; p <= last; ++p) {
                const unsigned key = (unsigned{d[p + 1]} << 8) | d[p + 2];
                if ((filter[key >> 6] >> (key & 63) & 1) != 0) break;
            }
            pos_ = p + 1;
            if (p > last) continue;
            const std::uint64_t w = window64(data_, p);
            std::uint16_t hits = 0;
            for (unsigned r = 0; r < 8; ++r) {
                const std::uint64_t bit = std::uint64_t{p} * 8 + r;
                if (bit < from_bit_ || bit + 48 > total_bits) continue;
                const std::uint64_t v = (w >> (16 - r)) & mask48;
                if (v == block_magic) hits = static_cast<std::uint16_t>(hits | (1u << r));
                if (v == end_magic) hits = static_cast<std::uint16_t>(hits | (1u << (8 + r)));
            }
            if (hits != 0) {
                pending_ = hits;
                break;
            }
        }
    }
}

}  // namespace engine::detail
