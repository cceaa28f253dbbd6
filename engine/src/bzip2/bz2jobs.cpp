#include "bzip2/bz2jobs.hpp"

#include <algorithm>
#include <exception>

namespace engine::detail::bz2par {
namespace {

// How one run of a job's decoding stopped.
enum class run_end { paused, ended, failed, dropped };

// Copies j's bits out of the stream; false when they cannot be a block.
bool wrap_job(const reader_state& st, job& j) {
    if (j.end - j.begin < 80 || j.end - j.begin > max_block_bits(st.level)) return false;
    j.wrapped = wrap_block(st.stream, st.level, j.begin, j.end, j.crc);
    return true;
}

// Whether j's decoder has read its segment to the last byte, the wrapper's
// end marker aside.
bool whole_block(const job& j) { return j.dec->consumed() == (32 + (j.end - j.begin) + 7) / 8; }

// Decodes j's copy (it no longer touches the stream) until it ends, fails or
// must wait for room.
run_end decode_job(reader_state& st, job& j, runner who) {
    piece_store& store = shared().store;
    if (!j.dec) {
        j.dec = std::make_unique<bz_decoder>();
        j.dec->input(j.wrapped);
    }
    for (;;) {
        if (st.closing.load(std::memory_order_relaxed)) return run_end::dropped;
        if (!j.filling.data) {
            j.filling.data = store.take();
            j.filling.size = 0;
        }
        std::size_t produced = 0;
        const auto o = j.dec->step(j.filling.data.get() + j.filling.size, piece_size - j.filling.size, produced);
        j.filling.size += produced;
        j.produced += produced;
        if (o == bz_decoder::outcome::bad) return run_end::failed;
        if (o == bz_decoder::outcome::more && j.filling.size < piece_size) continue;
        const bool end = o == bz_decoder::outcome::end;
        piece done;
        if (j.filling.size > 0) {
            done.size = j.filling.size;
            if (sparsen(j.filling.data.get(), j.filling.size, done.words)) {
                done.cost = std::max<std::size_t>(done.words.size() * sizeof(done.words[0]), 64);
                j.filling.size = 0;  // the buffer goes on with the next piece
            } else {
                done.words = {};
                done.data = std::move(j.filling.data);
                done.cost = piece_size;
                j.filling = piece();
            }
        }
        bool wait = false;
        {
            const std::lock_guard lock(st.m);
            if (done.size > 0) {
                store.held += done.cost;
                *j.reader_held += done.cost;
                j.ready_cost += done.cost;
                j.ready.push_back(std::move(done));
            }
            // Bytes go out before the block's CRC is checked only when the
            // segment is known to be one whole block: libbz2 produces bytes
            // once it has read a block's symbols up to its end-of-block
            // symbol, taking its input a byte at a time as it needs bits, so
            // that symbol ends in the segment's last byte, or the segment is
            // not one block (a false marker cut it short and the wrapper's end
            // marker was read as coded symbols).
            if (end || (j.produced >= st.keep && whole_block(j))) j.state = job_state::trusted;
            wait = !end && j.state == job_state::trusted && (who == runner::reader || !may_decode_further(st, j));
        }
        st.cv.notify_all();
        if (end) return run_end::ended;
        if (wait) return run_end::paused;
    }
}

}  // namespace

bool finished(job_state s) {
    switch (s) {
        case job_state::ended:
        case job_state::unfit:
        case job_state::damaged:
        case job_state::broken:
        case job_state::dropped:
            return true;
        default:
            return false;
    }
}

bool runnable(job_state s) {
    return s == job_state::queued || s == job_state::submitted || s == job_state::paused || s == job_state::resumed;
}

bool trusted(job_state s) {
    return s == job_state::trusted || s == job_state::paused || s == job_state::resumed || s == job_state::ended ||
           s == job_state::damaged;
}

job::~job() {
    piece_store& s = shared().store;
    s.held -= ready_cost;
    if (reader_held) *reader_held -= ready_cost;
    for (piece& p : ready) s.give(std::move(p.data));
    s.give(std::move(filling.data));
}

shared_decoding& shared() {
    static shared_decoding s;
    return s;
}

bool may_decode_further(const reader_state& st, const job& j) {
    if (st.head.get() == &j) return j.ready_cost < head_ahead;
    return j.ready_cost < job_ahead && *j.reader_held < reader_ahead && !shared().store.full(st.budget);
}

bool run_job(reader_state& st, job& j, runner who) {
    bool first = false;
    {
        const std::lock_guard lock(st.m);
        if (!runnable(j.state) || st.closing) return false;
        if (who == runner::pool && !may_decode_further(st, j)) {
            // left for later: resume() hands it to the pool again
            if (j.state == job_state::submitted) j.state = job_state::queued;
            if (j.state == job_state::resumed) j.state = job_state::paused;
            return false;
        }
        first = j.state == job_state::queued || j.state == job_state::submitted;
        j.state = first ? job_state::decoding : job_state::trusted;
        if (first) ++st.reading;
    }
    bool go = !first;
    bool broken = false;
    if (first) {
        try {
            go = wrap_job(st, j);
        } catch (const std::exception&) {
            broken = true;
        }
        {
            const std::lock_guard lock(st.m);
            --st.reading;
        }
        st.cv.notify_all();
    }
    run_end end = run_end::failed;
    try {
        if (go) end = decode_job(st, j, who);
    } catch (const std::exception&) {
        broken = true;
    }
    {
        const std::lock_guard lock(st.m);
        job_state next = job_state::broken;
        if (!broken) {
            switch (end) {
                case run_end::paused:
                    next = job_state::paused;
                    break;
                case run_end::ended:
                    next = job_state::ended;
                    break;
                case run_end::failed:
                    next = trusted(j.state) ? job_state::damaged : job_state::unfit;
                    break;
                case run_end::dropped:
                    next = job_state::dropped;
                    break;
            }
        }
        if (finished(next)) {
            j.dec.reset();
            std::vector<std::uint8_t>().swap(j.wrapped);
            shared().store.give(std::move(j.filling.data));
            j.filling = piece();
        }
        j.state = next;
    }
    st.cv.notify_all();
    return true;
}

}  // namespace engine::detail::bz2par
