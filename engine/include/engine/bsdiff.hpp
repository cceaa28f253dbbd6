// BSDIFF40 delta making (the applier is in bspatch.hpp).
#pragma once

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
    // Told, from any thread, that the scan is done with the new data in
    // [from, to) for now: a caller that maps the new data from a file can let
    // those pages go. (The scan may read a stretch once more as it extends a
    // match over it, and tells it again; the blocks' compression reads them
    // all once more, in order.)
    std::function<void(std::uint64_t from, std::uint64_t to)> released;
};

// The BSDIFF40 delta from old to updated: suffix sorting of old, the usual
// extension scan, the three blocks compressed by bzip2 at level 9.
bytes make_bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated,
                  const bsdiff_options& options = {});

}  // namespace engine
