// Windows: the tests cannot start Debian's commands there; the same work is
// done inside the test program.
#include "inprocess_tools.hpp"
#include "tools.hpp"

namespace test_support {

bytes bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated) {
    return in_process::bsdiff(old, updated);
}

std::optional<bytes> bspatch(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch) {
    return in_process::bspatch(old, patch);
}

bytes bzip2(std::span<const std::uint8_t> data, int level) { return in_process::bzip2(data, level); }

std::optional<bytes> bunzip2(std::span<const std::uint8_t> stream) { return in_process::bunzip2(stream); }

std::optional<bytes> aes128_cbc(std::span<const std::uint8_t> plain, const std::array<std::uint8_t, 16>& key,
                                const std::array<std::uint8_t, 16>& iv, bool pad) {
    return in_process::aes128_cbc(plain, key, iv, pad);
}

}  // namespace test_support
