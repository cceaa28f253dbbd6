// Windows: the tests cannot start Debian's commands there; the same work is
// done inside the test program.
#include "inprocess_tools.hpp"
#include "tools.hpp"

namespace testsupport {

bytes bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated) {
    return inprocess::bsdiff(old, updated);
}

std::optional<bytes> bspatch(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch) {
    return inprocess::bspatch(old, patch);
}

bytes bzip2(std::span<const std::uint8_t> data, int level) { return inprocess::bzip2(data, level); }

std::optional<bytes> bunzip2(std::span<const std::uint8_t> stream) { return inprocess::bunzip2(stream); }

std::optional<bytes> aes128cbc(std::span<const std::uint8_t> plain, const std::array<std::uint8_t, 16>& key,
                               const std::array<std::uint8_t, 16>& iv, bool pad) {
    return inprocess::aes128cbc(plain, key, iv, pad);
}

}  // namespace testsupport
