#include <stdexcept>

#include "systemfeatures.hpp"

namespace testsupport {

// Windows files carry access lists, not permission bits.
std::optional<unsigned> permissionbits(const std::string&) { return std::nullopt; }

std::optional<unsigned> newfilebits() { return std::nullopt; }

// Windows has no per-process cap on file sizes.
bool filesizelimit::available() { return false; }

filesizelimit::filesizelimit(std::uint64_t) { throw std::logic_error("no file size limit on Windows"); }

filesizelimit::~filesizelimit() = default;

}  // namespace testsupport
