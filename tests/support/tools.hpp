// Running Debian's bsdiff, bspatch and bzip2 on byte strings.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "engine/types.hpp"

namespace testsupport {

using engine::bytes;

// Runs a shell command; returns its exit status (-1 if it did not exit).
int run(const std::string& command);

// The BSDIFF40 delta from old to updated, made by `bsdiff`.
bytes bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated);

// What `bspatch` makes of patch applied to old; nothing when it refuses.
std::optional<bytes> bspatch(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch);

// `bzip2 -c` of data.
bytes bzip2(std::span<const std::uint8_t> data);

}  // namespace testsupport
