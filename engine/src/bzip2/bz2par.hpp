// Decompression of one bzip2 stream held in memory with several threads: the
// stream's blocks are found by their markers, decoded side by side and handed
// out in order through the same interface as the plain reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bzip2/bz2markers.hpp"
#include "bzip2/bz2reader.hpp"
#include "engine/progress.hpp"

namespace engine::detail {

class worker_pool;

// What a reader did, for tests and measurements.
struct bz2par_stats {
    std::size_t blocks = 0;  // blocks decoded on the threads and handed out
    std::size_t joins = 0;   // segments joined because a false marker cut a block
    bool plain = false;      // the plain reader took over
};

struct bz2par_tuning {
    // decoding threads, shared with the other readers open at the same time;
    // 0: one per hardware thread
    unsigned threads = 0;
    // blocks decoded ahead of the reader; 0: three, five for a stream of
    // dense blocks (each holds a decoder's memory, some 5 MB, while it is
    // started and not ended)
    std::size_t window = 0;
    // decoded bytes a block must have produced before they are handed out
    // while it still decodes (libbz2 produces none before it has read the
    // whole block); 0: 1 MiB
    std::size_t keep = 0;
    // decoded bytes waiting to be handed out, this reader's and every other
    // reader's together, past which this reader's blocks decoded ahead wait
    // for room (the block being handed out goes on a few MiB ahead of its
    // reader); 0: 24 MiB
    std::size_t budget = 0;
    // further marker positions to treat as found by the scan (false markers)
    std::vector<bz2_marker> decoys;
    // kept up to date while the reader lives
    bz2par_stats* stats = nullptr;
    // a cancel of this stops a read that waits for a block (engine::error,
    // cancelled); must outlive the reader
    const progress* watch = nullptr;
};

// Decoded bytes every reader holds and has not handed out yet (pieces of
// blocks decoded ahead, including readers being closed whose threads have
// not yet let go of them).
std::size_t bz2_held_bytes();

// The threads the parallel readers decode on, one per processor the process
// may use: the one pool of the apply, which the applier's adds share.
worker_pool& shared_workers();

// Reads the same bytes as open_bz2 and fails at the same point: blocks are
// decoded ahead on a pool of threads, and any stream that does not decode
// cleanly block after block (corrupt, cut short) is read from there on by the
// plain reader. stream must stay valid as long as the reader; read() and the
// destructor are called from one thread.
std::unique_ptr<bz2_reader> open_bz2_parallel(std::span<const std::uint8_t> stream, unsigned threads);
std::unique_ptr<bz2_reader> open_bz2_parallel(std::span<const std::uint8_t> stream, const bz2par_tuning& tuning);

}  // namespace engine::detail
