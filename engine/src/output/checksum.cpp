/*
 * Computes XXH64 with seed 0 over data that arrives in pieces. Feeding mixes whole 32-byte stripes
 * into four lanes and keeps the 0 to 31 bytes left over in pending_, which the next piece tops up
 * first. Reading the value folds lanes, total length and leftover bytes together on local copies,
 * so feeding can go on afterwards.
 */
#include "output/checksum.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace engine::detail {
namespace {

constexpr std::uint64_t p1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t p2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t p3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t p4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t p5 = 0x27D4EB2F165667C5ULL;

// r must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// little-endian loads, whatever the host
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // memcpy because p may have any alignment.
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

std::uint32_t load32(const std::uint8_t* p) {
    // Widened before shifting, since a byte of 128 or more shifted by 24 would not fit a signed
    // int.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
    acc += input * p2;
    acc = rotl(acc, 31);
    return acc * p1;
}

std::uint64_t merge(std::uint64_t acc, std::uint64_t lane) {
    acc ^= round(0, lane);
    return acc * p1 + p4;
}

// Whole 32-byte stripes; returns the bytes consumed.
std::size_t stripes(std::array<std::uint64_t, 4>& v, const std::uint8_t* p, std::size_t n) {
    std::uint64_t v1 = v[0], v2 = v[1], v3 = v[2], v4 = v[3];
    const std::size_t whole = n - n % 32;
    for (std::size_t i = 0; i < whole; i += 32) {
        v1 = round(v1, load64(p + i));
        v2 = round(v2, load64(p + i + 8));
        v3 = round(v3, load64(p + i + 16));
        v4 = round(v4, load64(p + i + 24));
    }
    v = {v1, v2, v3, v4};
    return whole;
}

}  // namespace

// Unsigned arithmetic wraps modulo 2^64, so 0 - p1 is well defined.
std::array<std::uint64_t, 4> checksum::initial() { return {p1 + p2, p2, 0, 0 - p1}; }

void checksum::update(const std::uint8_t* data, std::size_t n) {
    total_ += n;
    if (pending_size_ > 0) {
        // With 20 bytes pending and n = 50, take is 12; of the other 38, 32 are mixed straight
        // from data and 6 are kept.
        const std::size_t take = std::min(n, pending_.size() - pending_size_);
        std::memcpy(pending_.data() + pending_size_, data, take);
        pending_size_ += take;
        data += take;
        n -= take;
        // Going on with n at 0 would reset pending_size_ and lose the bytes gathered so far.
        if (pending_size_ < pending_.size()) return;
        stripes(lanes_, pending_.data(), pending_.size());
        pending_size_ = 0;
    }
    const std::size_t used = stripes(lanes_, data, n);
    pending_size_ = n - used;
    if (pending_size_ > 0) std::memcpy(pending_.data(), data + used, pending_size_);
}

std::uint64_t checksum::value() const {
    std::uint64_t h = 0;
    // Below 32 bytes no stripe has been mixed, so the lanes hold nothing of the data.
    if (total_ >= 32) {
        const auto& v = lanes_;
        h = rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18);
        for (const std::uint64_t lane : v) h = merge(h, lane);
    } else {
        h = p5;  // seed 0
    }
    h += total_;
    const std::uint8_t* p = pending_.data();
    std::size_t left = pending_size_;
    // 31 leftover bytes go as three eights, one four and three single bytes.
    for (; left >= 8; left -= 8, p += 8) {
        h ^= round(0, load64(p));
        h = rotl(h, 27) * p1 + p4;
    }
    if (left >= 4) {
        h ^= static_cast<std::uint64_t>(load32(p)) * p1;
        h = rotl(h, 23) * p2 + p3;
        left -= 4;
        p += 4;
    }
    for (; left > 0; --left, ++p) {
        h ^= static_cast<std::uint64_t>(*p) * p5;
        h = rotl(h, 11) * p1;
    }
    h ^= h >> 33;
    h *= p2;
    h ^= h >> 29;
    h *= p3;
    h ^= h >> 32;
    return h;
}

std::uint64_t checksum_of(const std::uint8_t* data, std::size_t n) {
    checksum c;
    c.update(data, n);
    return c.value();
}

}  // namespace engine::detail
