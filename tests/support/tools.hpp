// The tools the tests make their inputs with and check the engine against:
// bsdiff, bspatch, bzip2 and openssl enc. On Linux these are Debian's
// commands (tools_posix.cpp); on Windows, where the tests cannot start them,
// the same work done in the test program (tools_win.cpp, inprocess_tools).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/types.hpp"

namespace test_support {

using engine::bytes;

// Linux only (tests that Windows builds leave out): runs a shell command and
// gives its exit status, or -1 if it did not exit.
int run(const std::string& command);

// A BSDIFF40 delta from old to updated.
bytes bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated);

// What bspatch makes of patch applied to old; nothing when it refuses.
std::optional<bytes> bspatch(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch);

// `bzip2 -<level> -c` of data.
bytes bzip2(std::span<const std::uint8_t> data, int level = 9);

// `bzip2 -dc` of stream; nothing when it fails.
std::optional<bytes> bunzip2(std::span<const std::uint8_t> stream);

// `openssl enc -aes-128-cbc -K key -iv iv` of plain, with -nopad when pad is
// false; nothing when it fails.
std::optional<bytes> aes128_cbc(std::span<const std::uint8_t> plain, const std::array<std::uint8_t, 16>& key,
                                const std::array<std::uint8_t, 16>& iv, bool pad = true);

}  // namespace test_support
