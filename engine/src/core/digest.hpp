// The digests the engine computes, MD5 (a RomFS's identity) and SHA-256 (the
// console's own hashes), and their text form: lowercase hexadecimal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace engine::detail {

using md5_digest = std::array<std::uint8_t, 16>;
using sha256_digest = std::array<std::uint8_t, 32>;

// A digest over bytes given in as many pieces as the caller likes:
// update() each piece in order, then finish() once; restart() begins
// another. Every call fails (engine::error) only where the library fails.
template <class Digest>
class running_digest {
public:
    running_digest();
    ~running_digest();
    running_digest(running_digest&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
    running_digest& operator=(running_digest&&) = delete;
    running_digest(const running_digest&) = delete;
    running_digest& operator=(const running_digest&) = delete;

    void restart();
    void update(const std::uint8_t* data, std::size_t n);
    Digest finish();

private:
    void* ctx_;  // the library's context
};

using md5 = running_digest<md5_digest>;
using sha256 = running_digest<sha256_digest>;

md5_digest md5_of(const std::uint8_t* data, std::size_t n);
sha256_digest sha256_of(const std::uint8_t* data, std::size_t n);

// "00ff...": two lowercase hexadecimal digits a byte.
std::string to_hex(std::span<const std::uint8_t> data);

}  // namespace engine::detail
