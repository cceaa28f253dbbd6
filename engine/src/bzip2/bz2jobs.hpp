// Jobs of the parallel bzip2 reader: the decoding of one segment of a stream
// (a block, or blocks joined where a false marker cut one), on a thread of
// the shared pool or on the reader's own, and the one rule that bounds how
// far ahead of its reader a block decodes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "bzip2/bz2pieces.hpp"
#include "bzip2/bz2segment.hpp"
#include "core/cancel_wait.hpp"
#include "workers/worker_pool.hpp"

namespace engine::detail::bz2par {

// Decoded bytes waiting to be handed out, every reader together: past this
// (unless a reader asks for another budget), a block decoded ahead waits for
// room.
constexpr std::size_t held_budget = std::size_t{24} << 20;
// The block being handed out decodes up to this far ahead of its reader.
constexpr std::size_t head_ahead = std::size_t{2} << 20;
// A block decoded ahead waits once it holds this much, so that one stream's
// large blocks leave room for the others'...
constexpr std::size_t job_ahead = std::size_t{8} << 20;
// ...and so do a reader's blocks decoded ahead once they hold this much
// together.
constexpr std::size_t reader_ahead = std::size_t{10} << 20;

// Where a job is. It changes only under its reader's lock, along these
// transitions:
//   queued    -> submitted  handed to the pool
//             -> decoding   run by the reader
//   submitted -> decoding   run by a pool thread or by the reader
//             -> queued     a pool thread found no room for it
//   decoding  -> trusted    its bytes may go out
//             -> ended, unfit, broken, dropped
//   trusted   -> paused     no room for more
//             -> ended, damaged, broken, dropped
//   paused    -> resumed    handed to the pool again
//             -> trusted    run by the reader
//   resumed   -> trusted    run by a pool thread or by the reader
//             -> paused     a pool thread found no room for it
// ended, unfit, damaged, broken and dropped are final.
enum class job_state {
    queued,     // not started, no pool task pending
    submitted,  // not started, a pool task pending
    decoding,   // being decoded; its bytes may not go out yet
    // being decoded, and its bytes may go out: it decoded to its wrapper's
    // end marker with a matching CRC, or produced keep bytes, which libbz2
    // does only once it has read the whole block
    trusted,
    paused,   // trusted, waiting for room, no pool task pending
    resumed,  // trusted, waiting for room, a pool task pending
    ended,    // decoded to its wrapper's end marker with a matching CRC
    unfit,    // failed before it was trusted: the segment is not one block
    damaged,  // failed after it was trusted: damage the plain reader reports
    broken,   // could not be decoded at all (memory, ...)
    dropped,  // stopped because its reader closed
};

// Final: nothing more comes of the job.
bool finished(job_state s);
// Not running, and may be run: by the reader at any time, by a pool thread
// when there is room.
bool runnable(job_state s);
// Its bytes may be handed out.
bool trusted(job_state s);

struct job {
    std::uint64_t begin = 0, end = 0;  // bits of the stream
    std::size_t end_marker = 0;        // index of the marker at end
    std::uint32_t crc = 0;             // the block's stored CRC
    job_state state = job_state::queued;
    std::deque<piece> ready;     // decoded, not yet handed out
    std::size_t ready_cost = 0;  // what they hold
    // what the pieces of every job of its reader hold together
    std::shared_ptr<std::atomic<std::size_t>> reader_held;

    // the runner's own
    std::size_t produced = 0;
    std::vector<std::uint8_t> wrapped;
    std::unique_ptr<bz_decoder> dec;
    piece filling;

    job() = default;
    job(const job&) = delete;
    job& operator=(const job&) = delete;
    ~job();
};

// What a reader shares with the pool's threads.
struct reader_state {
    std::span<const std::uint8_t> stream;
    char level = '9';
    std::size_t keep = 0;
    std::size_t budget = 0;
    std::atomic<bool> closing{false};
    std::mutex m;
    condition_with_cancel cv;  // a wait for a block hears a cancel
    unsigned reading = 0;      // jobs still copying their bits out of stream
    // the block whose bytes the reader hands out now
    std::shared_ptr<const job> head;
};

// What every reader shares: the store of pieces, and the decoding threads,
// so that the three streams of a delta read side by side do not ask for
// three times the processors. Made at the first use and kept to the end of
// the program (the threads wait idle between deltas): a reader that closes
// does not wait for the blocks its threads still decode. Members end in
// reverse order: the pool first (its threads joined, its tasks not started
// dropped with their jobs, which give their pieces back), then the store.
struct shared_decoding {
    piece_store store;
    worker_pool pool;
};
shared_decoding& shared();

// Whether j, decoded ahead on a pool thread, may decode further (under the
// lock): the block being handed out while it holds less than head_ahead; any
// other while it holds less than job_ahead, its reader's blocks less than
// reader_ahead, and every reader's less than the budget.
bool may_decode_further(const reader_state& st, const job& j);

// Who runs a job: a thread of the pool decodes until it has to wait for
// room; the reader, when the job it needs has no thread, until it has one
// piece to hand out.
enum class runner { pool, reader };

// Runs j unless it is running or finished, the reader is closing, or (on a
// pool thread) there is no room for it; false when it was not run here.
bool run_job(reader_state& st, job& j, runner who);

}  // namespace engine::detail::bz2par
