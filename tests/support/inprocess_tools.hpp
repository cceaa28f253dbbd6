// The tools the tests lean on, done inside the test program with libbz2 and
// OpenSSL: where no bsdiff, bspatch, bzip2 or openssl command can be run
// (Windows), these stand in for them. They build on every platform, so that
// they can be checked against the commands where those exist.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace test_support::in_process {

using bytes = std::vector<std::uint8_t>;

// A BSDIFF40 delta from old to updated: exact matches found through a hash of
// short windows, the bytes between them carried in the extra block. Larger
// than what bsdiff makes, but any applier turns it into updated.
bytes bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated);

// A plain reference applier of BSDIFF40 deltas, one control triple after the
// other, that accepts and refuses what bspatch does: nothing when it refuses.
std::optional<bytes> bspatch(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch);

// `bzip2 -<level> -c`: the same bytes as the command, from the same library.
bytes bzip2(std::span<const std::uint8_t> data, int level = 9);

// `bzip2 -dc`: every stream one after the other, garbage after a complete
// stream ignored; nothing where the command fails.
std::optional<bytes> bunzip2(std::span<const std::uint8_t> stream);

// `openssl enc -aes-128-cbc -K key -iv iv`, with -nopad when pad is false;
// nothing where the command fails (-nopad on a plaintext that is not whole
// blocks).
std::optional<bytes> aes128_cbc(std::span<const std::uint8_t> plain, const std::array<std::uint8_t, 16>& key,
                                const std::array<std::uint8_t, 16>& iv, bool pad = true);

}  // namespace test_support::in_process
