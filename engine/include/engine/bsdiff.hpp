// BSDIFF40 delta making (the applier is in bspatch.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "engine/types.hpp"

namespace engine {

// What a long operation reports while it runs: the step ("sorting",
// "scanning", "compressing", "verifying", ...), how much of it is done and
// the total, in bytes (0 of 0 when there is nothing to count). Called on the
// thread that started the operation only.
using progress_report = std::function<void(const char* step, std::uint64_t done, std::uint64_t total)>;

struct bsdiff_options {
    // Threads for scanning and compressing; 0: one per hardware thread.
    unsigned threads = 0;
    // Independent slices of the new data scanned side by side; 0: chosen
    // from the size and the threads.
    std::size_t slices = 0;
    // Index the old data with 64-bit suffix positions even below 2 GiB.
    bool wide = false;
    progress_report progress;
    // Bytes of new data read from a bsdiff_source that each scanning thread
    // (and the compression) holds at once; 0: 256 KiB.
    std::size_t window = 0;
};

// New data read a window at a time rather than held whole.
struct bsdiff_source {
    std::uint64_t size = 0;
    // Fills dst with the n bytes at offset (offset + n <= size), or fails.
    // Called from several threads at once.
    std::function<void(std::uint64_t offset, std::uint8_t* dst, std::size_t n)> read;
};

// The BSDIFF40 delta from old to updated: suffix sorting of old, the usual
// extension scan, the three blocks compressed by bzip2 at level 9. The same
// bytes make the same delta whether they are held whole or read from a
// source.
bytes make_bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated,
                  const bsdiff_options& options = {});
bytes make_bsdiff(std::span<const std::uint8_t> old, const bsdiff_source& updated, const bsdiff_options& options = {});

}  // namespace engine
