// Parallel decoding of one bzip2 stream.
//
// A bzip2 stream, bit by bit (most significant bit of each byte first):
//
//   bits   contents
//   32     "BZh" and the level '1'..'9' (blocks of at most level * 100000
//          bytes before the final run-length stage)
//   then, for each block:
//   48     block marker 0x314159265359, at any bit offset
//   32     CRC of the block's decoded bytes
//   ...    the block: 1 bit randomised, 24 bits origin pointer, symbol map,
//          Huffman tables and selectors, then the coded symbols up to the
//          end-of-block symbol; nothing records its length
//   then:
//   48     end-of-stream marker 0x177245385090
//   32     combined CRC: c = (c << 1 | c >> 31) ^ block CRC, over the blocks
//   0..7   zero bits up to a byte
//
// A block can be decoded on its own: its bits copied out to a byte boundary
// and wrapped as a one-block stream (same level, the block, the end marker,
// the block's CRC as the combined CRC) decode with libbz2 exactly as they do
// in place. The scan finds every marker pattern; two patterns in a row bound
// a segment. Compressed bits may hold a marker pattern by chance: the block
// it cuts then fails to decode, and the reader retries it as one segment with
// the next one. A segment that decodes to the end marker of its wrapper with
// a matching CRC ended exactly where the next pattern starts (had the block
// ended earlier, the bits after it would be a marker the scan had found).
//
// Blocks are decoded on a pool of threads shared by every reader, in pieces
// handed out as they come (once a block has produced keep bytes, it has read
// all its bits), so a block of long runs is read while it still decodes.
// What waits to be handed out is bounded per block, per reader and for every
// reader together; a block at a bound stops, keeps its decoder, and goes on
// when its reader has taken some. The reader decodes the block it needs
// itself when no thread has it.
//
// Anything else (a header that is not bzip2, a block that fails however it is
// bounded, a stream cut short, a combined CRC that does not match) hands the
// rest of the stream to the plain reader: it decodes again from the start,
// skips what was already handed out, and then fails or ends exactly where
// plain decoding does.
//
// The units: the marker scan (bz2markers), a block wrapped and decoded on its
// own (bz2segment), the pieces of decoded bytes and their store
// (bz2pieces), the jobs that decode segments and the rule that bounds them
// (bz2jobs), and here the reader, which queues the jobs and hands out their
// bytes in order.
#include "bzip2/bz2par.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "bzip2/bz2jobs.hpp"
#include "bzip2/bz2memory.hpp"
#include "engine/error.hpp"
#include "platform/platform.hpp"

namespace engine::detail {
namespace {

using namespace bz2par;

// Upper bound on threads a reader asks for.
constexpr unsigned max_threads = 64;
// Blocks queued ahead of a reader. Each block started holds a decoder until
// it ends (its inverse transform's table alone takes 4 bytes per byte of
// block, 3.6 MB at level 9), also while it waits for room, so the three
// streams of a delta keep about a dozen at most, whatever the number of
// threads: enough to keep the reader fed, which takes a block at a time.
constexpr std::size_t default_window = 3;
// A stream of dense blocks (its first compressed to two thirds of the
// level's block size or more: pictures, packed data) decodes several times
// slower per byte handed out, and gets a wider window: more threads for
// it, and a delta with much such data is large, which its memory allowance
// follows.
constexpr std::size_t dense_window = 5;
// A block decodes to at most about 46 MB (level 9, runs of one byte).
constexpr std::size_t keep_max = std::size_t{64} << 20;
// How many times a failing segment is joined with the next one before the
// plain reader takes over.
constexpr int max_joins = 16;

// ------------------------------------------------------------------ reader

class parallel_bz2 final : public bz2_reader {
public:
    parallel_bz2(std::span<const std::uint8_t> stream, const bz2par_tuning& tuning)
        : st_(std::make_shared<reader_state>()),
          scan_(stream, 32),
          decoys_(tuning.decoys),
          stats_(tuning.stats != nullptr ? tuning.stats : &own_stats_),
          watch_(tuning.watch) {
        const unsigned hw = platform::usable_cores();
        const unsigned threads = std::min(tuning.threads != 0 ? tuning.threads : hw, max_threads);
        window_max_ = tuning.window != 0 ? tuning.window : default_window;
        st_->stream = stream;
        st_->keep = tuning.keep != 0 ? std::min(tuning.keep, keep_max) : piece_size;
        st_->budget = tuning.budget != 0 ? tuning.budget : held_budget;
        std::sort(decoys_.begin(), decoys_.end(),
                  [](const bz2_marker& a, const bz2_marker& b) { return a.bit < b.bit; });

        const bool header = stream.size() >= 4 && stream[0] == 'B' && stream[1] == 'Z' && stream[2] == 'h' &&
                            stream[3] >= '1' && stream[3] <= '9';
        const bz2_marker* first = header ? marker(0) : nullptr;
        if (first == nullptr || first->bit != 32) {
            stats_->plain = true;
            fallback_ = open_bz2(stream);
            return;
        }
        st_->level = static_cast<char>(stream[3]);
        if (tuning.window == 0) {
            const std::uint64_t first_bit = first->bit;
            const bz2_marker* const second = marker(1);
            const std::uint64_t dense = std::uint64_t{100000} * static_cast<std::uint64_t>(stream[3] - '0') * 2 / 3;
            if (second != nullptr && (second->bit - first_bit) / 8 >= dense)
                window_max_ = std::min<std::size_t>(dense_window, std::size_t{4} * threads);
        }
        shared().pool.grow(threads);
        refill();
    }

    // Waits only for the jobs still reading the stream, which may go away
    // with the reader; the others stop on their own and are dropped.
    ~parallel_bz2() override {
        st_->closing = true;
        {
            std::unique_lock lock(st_->m);
            st_->cv.wait(lock, [this] { return st_->reading == 0; });
        }
        shared().store.give(std::move(cur_.data));
    }

    parallel_bz2(const parallel_bz2&) = delete;
    parallel_bz2& operator=(const parallel_bz2&) = delete;

    std::size_t read(std::uint8_t* dst, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            if (fallback_) return done + fallback_->read(dst + done, n - done);
            if (cur_pos_ < cur_.size) {
                const std::size_t k = std::min(n - done, cur_.size - cur_pos_);
                copy_from(cur_, cur_pos_, k, dst + done, cur_word_);
                cur_pos_ += k;
                done += k;
                delivered_ += k;
            } else if (curj_) {
                if (!next_piece()) end_block();
            } else if (ended_) {
                break;
            } else {
                advance();
            }
        }
        // Filling the caller's buffer with the last byte of a block, libbz2
        // goes on at once to the next block's header and coded symbols, or to
        // the end marker and combined CRC, and fails there if they are bad:
        // so does this reader.
        if (!fallback_ && !ended_ && cur_pos_ == cur_.size && n > 0) {
            if (curj_ && !next_piece()) end_block();
            if (!fallback_ && !curj_ && !ended_) advance();
        }
        return done;
    }

private:
    // The i-th marker pattern of the stream (scan and decoys merged), or none.
    const bz2_marker* marker(std::size_t i) {
        while (markers_.size() <= i) {
            if (!scanned_ && !scan_head_) {
                scan_head_ = scan_.next();
                if (!scan_head_) scanned_ = true;
            }
            const bz2_marker* decoy = next_decoy_ < decoys_.size() ? &decoys_[next_decoy_] : nullptr;
            if (decoy != nullptr && decoy->bit < 32) {
                ++next_decoy_;
                continue;
            }
            if (!scan_head_ && decoy == nullptr) return nullptr;
            if (scan_head_ && (decoy == nullptr || scan_head_->bit <= decoy->bit)) {
                if (decoy != nullptr && decoy->bit == scan_head_->bit) ++next_decoy_;
                markers_.push_back(*scan_head_);
                scan_head_.reset();
            } else {
                if (markers_.empty() || markers_.back().bit != decoy->bit) markers_.push_back(*decoy);
                ++next_decoy_;
            }
        }
        return &markers_[i];
    }

    std::shared_ptr<job> make_job(std::size_t from, std::size_t to) {
        auto j = std::make_shared<job>();
        j->begin = markers_[from].bit;
        j->end = markers_[to].bit;
        j->end_marker = to;
        j->crc = static_cast<std::uint32_t>(bz2_bits_at(st_->stream, j->begin + 48, 32));
        j->reader_held = reader_held_;
        return j;
    }

    void submit(const std::shared_ptr<job>& j) {
        j->state = j->state == job_state::queued ? job_state::submitted : job_state::resumed;
        shared().pool.submit([st = st_, j] { run_job(*st, *j, runner::pool); });
    }

    // Queues segments until the window is full or the markers run out.
    void refill() {
        while (window_.size() < window_max_) {
            if (marker(next_job_ + 1) == nullptr) return;
            if (!markers_[next_job_].end) {
                auto j = make_job(next_job_, next_job_ + 1);
                window_.push_back(j);
                submit(j);
            }
            ++next_job_;
        }
    }

    // Under the lock: hands back to the pool the jobs of this reader that
    // wait for room and now have some.
    void resume() {
        auto wake = [this](const std::shared_ptr<job>& j) {
            const bool idle = j->state == job_state::queued || j->state == job_state::paused;
            if (idle && may_decode_further(*st_, *j)) submit(j);
        };
        if (curj_) wake(curj_);
        for (const auto& j : window_) wake(j);
    }

    // Under the lock, for the job the reader needs: decodes it here when no
    // thread has it, else waits for the next change of any job (the caller
    // looks again); a cancel ends the wait at once.
    void wait_for(job& j, std::unique_lock<std::mutex>& lock) {
        if (runnable(j.state)) {
            lock.unlock();
            run_job(*st_, j, runner::reader);
            lock.lock();
            return;
        }
        if (watch_ == nullptr) {
            st_->cv.wait(lock);
            return;
        }
        bool waited = false;  // one wake, whatever it is, ends the wait
        st_->cv.wait(lock, *watch_, [&] { return std::exchange(waited, true); });
        if (watch_->cancel_requested()) {
            lock.unlock();
            fail_cancelled();
        }
    }

    // Makes j the block handed out and waits until it has bytes to hand out
    // or is done; its state then (a thread may change it from there on).
    job_state settle(const std::shared_ptr<job>& j) {
        std::unique_lock lock(st_->m);
        st_->head = j;
        while (!finished(j->state) && !(trusted(j->state) && !j->ready.empty())) wait_for(*j, lock);
        return j->state;
    }

    // The next piece of the current block into cur_; false when the block
    // has no more.
    bool next_piece() {
        piece_store& store = shared().store;
        store.give(std::move(cur_.data));
        cur_ = piece();
        cur_pos_ = 0;
        job& j = *curj_;
        std::unique_lock lock(st_->m);
        for (;;) {
            if (!j.ready.empty()) {
                cur_ = std::move(j.ready.front());
                j.ready.pop_front();
                cur_word_ = 0;
                store.held -= cur_.cost;
                *reader_held_ -= cur_.cost;
                j.ready_cost -= cur_.cost;
                resume();
                return true;
            }
            if (finished(j.state)) return false;
            wait_for(j, lock);
        }
    }

    // The current block has handed out its last byte.
    void end_block() {
        const job_state s = curj_->state;
        if (s == job_state::damaged || s == job_state::broken)
            return takeover();  // the plain reader fails where it fails
        {
            const std::lock_guard lock(st_->m);
            st_->head.reset();
        }
        curj_.reset();
    }

    // Moves past the block or the end marker at the current boundary.
    void advance() {
        const bz2_marker at = markers_[boundary_];
        if (at.end) {
            finish(at);
            return;
        }
        while (!window_.empty() && window_.front()->begin < at.bit) window_.pop_front();
        if (window_.empty()) refill();
        if (window_.empty() || window_.front()->begin != at.bit) return takeover();
        std::shared_ptr<job> j = window_.front();
        window_.pop_front();
        refill();
        job_state state = settle(j);
        // a false marker inside the block: join the segment with the next
        for (int joins = 0; state == job_state::unfit; ++joins) {
            if (joins == max_joins || marker(j->end_marker + 1) == nullptr) return takeover();
            j = make_job(boundary_, j->end_marker + 1);
            state = settle(j);
            if (trusted(state)) ++stats_->joins;
        }
        if (state == job_state::broken) return takeover();
        ++stats_->blocks;
        combined_ = ((combined_ << 1) | (combined_ >> 31)) ^ j->crc;
        boundary_ = j->end_marker;
        curj_ = std::move(j);
    }

    void finish(const bz2_marker& at) {
        if (at.bit + 80 > std::uint64_t{st_->stream.size()} * 8) return takeover();
        // a marker handed in (not found by the scan) may stand where the
        // stream has no end pattern
        if (bz2_bits_at(st_->stream, at.bit, 48) != bz2_end_magic) return takeover();
        if (bz2_bits_at(st_->stream, at.bit + 48, 32) != combined_) return takeover();
        ended_ = true;
        window_.clear();
    }

    // The plain reader goes on from delivered_.
    void takeover() {
        stats_->plain = true;
        st_->closing = true;
        window_.clear();
        curj_.reset();
        {
            const std::lock_guard lock(st_->m);
            st_->head.reset();
        }
        shared().store.give(std::move(cur_.data));
        cur_ = piece();
        cur_pos_ = 0;
        fallback_ = open_bz2(st_->stream);
        std::vector<std::uint8_t> skip(std::min<std::uint64_t>(delivered_, piece_size));
        for (std::uint64_t left = delivered_; left > 0;) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left, skip.size()));
            if (fallback_->read(skip.data(), k) != k) break;
            left -= k;
        }
    }

    bz2_memory_hold hold_;  // decoders' memory kept from block to block
    std::shared_ptr<reader_state> st_;
    bz2_marker_scan scan_;
    std::optional<bz2_marker> scan_head_;
    bool scanned_ = false;
    std::vector<bz2_marker> decoys_;
    std::size_t next_decoy_ = 0;
    std::vector<bz2_marker> markers_;
    bz2par_stats own_stats_;
    bz2par_stats* stats_;
    const progress* watch_;

    std::size_t window_max_ = 0;
    std::deque<std::shared_ptr<job>> window_;
    std::size_t next_job_ = 0;  // marker the next queued segment starts at
    std::size_t boundary_ = 0;  // marker where the next block (or the end) starts
    std::uint32_t combined_ = 0;

    std::shared_ptr<std::atomic<std::size_t>> reader_held_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<job> curj_;  // the block being handed out
    piece cur_;                  // its piece being handed out
    std::size_t cur_pos_ = 0;
    std::size_t cur_word_ = 0;  // of a sparse piece: the next word to copy
    std::uint64_t delivered_ = 0;
    bool ended_ = false;
    std::unique_ptr<bz2_reader> fallback_;
};
}  // namespace

std::size_t bz2_held_bytes() { return shared().store.held.load(); }

worker_pool& shared_workers() {
    shared().pool.grow(std::min(platform::usable_cores(), max_threads));
    return shared().pool;
}

std::unique_ptr<bz2_reader> open_bz2_parallel(std::span<const std::uint8_t> stream, unsigned threads) {
    bz2par_tuning tuning;
    tuning.threads = threads;
    return open_bz2_parallel(stream, tuning);
}

std::unique_ptr<bz2_reader> open_bz2_parallel(std::span<const std::uint8_t> stream, const bz2par_tuning& tuning) {
    return std::make_unique<parallel_bz2>(stream, tuning);
}

}  // namespace engine::detail
