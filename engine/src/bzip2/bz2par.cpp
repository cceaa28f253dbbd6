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
#include "bzip2/bz2par.hpp"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "bzip2/bz2blockdecoder.hpp"
#include "bzip2/bz2memory.hpp"
#include "engine/error.hpp"

namespace engine::detail {
namespace {

constexpr std::uint64_t blockmagic = 0x314159265359;
constexpr std::uint64_t endmagic = 0x177245385090;
constexpr std::uint64_t mask48 = (std::uint64_t{1} << 48) - 1;

// Upper bound on threads a reader asks for.
constexpr unsigned maxthreads = 64;
// Decoded bytes are collected in pieces of this size.
constexpr std::size_t piece = std::size_t{1} << 20;
// Decoded bytes waiting to be handed out, every reader together: past this
// (unless a reader asks for another budget), a block decoded ahead waits for
// room; a block handed out now goes on up to headahead beyond its reader.
constexpr std::size_t heldbudget = std::size_t{24} << 20;
constexpr std::size_t headahead = std::size_t{2} << 20;
// A block decoded ahead waits too once it holds this much, so that one
// stream's large blocks leave room for the others'.
constexpr std::size_t jobahead = std::size_t{8} << 20;
// and so do a reader's blocks decoded ahead once they hold this much together.
constexpr std::size_t readerahead = std::size_t{10} << 20;
// Spare pieces kept for the next blocks.
constexpr std::size_t sparemax = 4;
// A block decodes to at most about 46 MB (level 9, runs of one byte).
constexpr std::size_t keepmax = std::size_t{64} << 20;
// How many times a failing segment is joined with the next one before the
// plain reader takes over.
constexpr int maxjoins = 16;

// 64 bits starting at byte p, big-endian, zeros past the end.
std::uint64_t window64(std::span<const std::uint8_t> d, std::size_t p) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < 8; ++i) w = (w << 8) | (p + i < d.size() ? d[p + i] : 0);
    return w;
}

// count (at most 56) bits starting at bit, zeros past the end.
std::uint64_t bitsat(std::span<const std::uint8_t> d, std::uint64_t bit, unsigned count) {
    const std::uint64_t w = window64(d, static_cast<std::size_t>(bit / 8));
    return (w << (bit % 8)) >> (64 - count);
}

// Where a marker starts r bits into byte p, that byte's two successors hold
// bits 8..23 of a 64-bit window at p whatever r is: a 16-bit filter with 16
// values (2 markers, 8 offsets) lets almost every byte pass at one look-up.
using filterbits = std::array<std::uint64_t, 1024>;

const filterbits& markerfilter() {
    static const filterbits table = [] {
        filterbits t{};
        for (const std::uint64_t magic : {blockmagic, endmagic}) {
            for (unsigned r = 0; r < 8; ++r) {
                const auto key = static_cast<std::uint16_t>(((magic << (16 - r)) >> 40) & 0xFFFF);
                t[key >> 6] |= std::uint64_t{1} << (key & 63);
            }
        }
        return t;
    }();
    return table;
}

}  // namespace

bz2markerscan::bz2markerscan(std::span<const std::uint8_t> data, std::uint64_t frombit)
    : data_(data), frombit_(frombit), pos_(static_cast<std::size_t>(std::min<std::uint64_t>(frombit / 8, data.size()))) {}

std::optional<bz2marker> bz2markerscan::next() {
    const filterbits& filter = markerfilter();
    const std::uint8_t* d = data_.data();
    const std::size_t n = data_.size();
    const std::uint64_t totalbits = std::uint64_t{n} * 8;
    for (;;) {
        if (pending_ != 0) {
            const auto offsets = static_cast<std::uint8_t>(pending_ | (pending_ >> 8));
            const int r = std::countr_zero(offsets);
            const bool end = (pending_ >> (8 + r) & 1) != 0;
            pending_ = static_cast<std::uint16_t>(pending_ & ~((1u << r) | (1u << (8 + r))));
            return bz2marker{std::uint64_t{pos_ - 1} * 8 + static_cast<unsigned>(r), end};
        }
        // a whole marker needs 48 bits from bit 8p + r: p + 6 <= n
        for (;;) {
            std::size_t p = pos_;
            const std::size_t last = n >= 6 ? n - 6 : 0;
            if (n < 6 || p > last) {
                pos_ = n;
                return std::nullopt;
            }
            for (; p <= last; ++p) {
                const unsigned key = (unsigned{d[p + 1]} << 8) | d[p + 2];
                if ((filter[key >> 6] >> (key & 63) & 1) != 0) break;
            }
            pos_ = p + 1;
            if (p > last) continue;
            const std::uint64_t w = window64(data_, p);
            std::uint16_t hits = 0;
            for (unsigned r = 0; r < 8; ++r) {
                const std::uint64_t bit = std::uint64_t{p} * 8 + r;
                if (bit < frombit_ || bit + 48 > totalbits) continue;
                const std::uint64_t v = (w >> (16 - r)) & mask48;
                if (v == blockmagic) hits = static_cast<std::uint16_t>(hits | (1u << r));
                if (v == endmagic) hits = static_cast<std::uint16_t>(hits | (1u << (8 + r)));
            }
            if (hits != 0) {
                pending_ = hits;
                break;
            }
        }
    }
}

namespace {

// ------------------------------------------------------------------ threads

// Decoding threads shared by every reader open at the same time, so that the
// three streams of a delta read side by side do not ask for three times the
// processors. Once made, the pool stays (its threads wait idle between
// deltas): a reader that closes does not wait for the blocks its threads are
// still decoding, and the pool must outlive them.
class pool {
public:
    static std::shared_ptr<pool> acquire(unsigned threads) {
        static std::mutex m;
        static std::shared_ptr<pool> current;
        const std::lock_guard lock(m);
        if (!current) current = std::make_shared<pool>();
        current->grow(threads);
        return current;
    }

    pool() = default;
    pool(const pool&) = delete;
    pool& operator=(const pool&) = delete;
    ~pool() {
        {
            const std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    void submit(std::function<void()> task) {
        {
            const std::lock_guard lock(m_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

private:
    void grow(unsigned threads) {
        const std::lock_guard lock(m_);
        try {
            while (threads_.size() < threads) threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            // fewer threads: the readers decode what no thread takes themselves
        }
    }

    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
                if (stop_) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

// ------------------------------------------------------------------ blocks

// The bits [begin, end) of stream as a one-block stream of the given level
// whose combined CRC is crc.
std::vector<std::uint8_t> wrapblock(std::span<const std::uint8_t> stream, char level, std::uint64_t begin,
                                    std::uint64_t end, std::uint32_t crc) {
    const std::uint64_t nbits = end - begin;
    std::vector<std::uint8_t> out(static_cast<std::size_t>((32 + nbits + 80 + 7) / 8), 0);
    out[0] = 'B';
    out[1] = 'Z';
    out[2] = 'h';
    out[3] = static_cast<std::uint8_t>(level);
    std::uint8_t* o = out.data() + 4;
    const std::uint8_t* s = stream.data() + begin / 8;
    const unsigned r = begin % 8;
    const auto whole = static_cast<std::size_t>(nbits / 8);
    if (r == 0) {
        std::memcpy(o, s, whole);
    } else {
        // output byte k takes bits r.. of s[k] and the first r bits of s[k+1],
        // which lies before end
        for (std::size_t k = 0; k < whole; ++k)
            o[k] = static_cast<std::uint8_t>((s[k] << r) | (s[k + 1] >> (8 - r)));
    }
    std::uint64_t at = 32 + std::uint64_t{whole} * 8;
    auto put = [&out, &at](std::uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0; ++at)
            if ((value >> i & 1) != 0) out[static_cast<std::size_t>(at / 8)] |= static_cast<std::uint8_t>(0x80u >> (at % 8));
    };
    const auto rest = static_cast<unsigned>(nbits % 8);
    if (rest != 0) put(bitsat(stream, begin + std::uint64_t{whole} * 8, rest), rest);
    put(endmagic, 48);
    put(crc, 32);
    return out;
}

// A block's decoder: bz2_block_decoder where it takes the block, libbz2
// where it declines (the same bytes and failures either way).
class bzdecoder {
public:
    bzdecoder() = default;
    ~bzdecoder() {
        if (plain_) BZ2_bzDecompressEnd(&z_);
    }
    bzdecoder(const bzdecoder&) = delete;
    bzdecoder& operator=(const bzdecoder&) = delete;

    void input(const std::vector<std::uint8_t>& in) {
        if (fast_.start(in)) return;
        usekeptmemory(z_);
        if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK) fail("bzip2: cannot start the decoder");
        plain_ = true;
        z_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
        z_.avail_in = static_cast<unsigned>(in.size());
    }

    enum class outcome { more, end, bad };
    // Decodes into [dst, dst + n) (n fits an unsigned); produced tells how
    // many bytes. A one-block stream ends at its end marker: a lack of input
    // before that is as bad as corrupt data.
    outcome step(std::uint8_t* dst, std::size_t n, std::size_t& produced) {
        if (!plain_) {
            switch (fast_.step(dst, n, produced)) {
            case bz2_block_decoder::outcome::more: return outcome::more;
            case bz2_block_decoder::outcome::end: return outcome::end;
            case bz2_block_decoder::outcome::bad: return outcome::bad;
            }
        }
        z_.next_out = reinterpret_cast<char*>(dst);
        z_.avail_out = static_cast<unsigned>(n);
        const int rc = BZ2_bzDecompress(&z_);
        produced = n - z_.avail_out;
        if (rc == BZ_STREAM_END) return outcome::end;
        if (rc != BZ_OK) return outcome::bad;
        if (z_.avail_out > 0 && produced == 0) return outcome::bad;  // input used up
        return outcome::more;
    }

    // Input bytes read so far.
    std::uint64_t consumed() const {
        if (!plain_) return fast_.consumed();
        return std::uint64_t{z_.total_in_hi32} << 32 | z_.total_in_lo32;
    }

private:
    bz2_block_decoder fast_;
    bool plain_ = false;
    bz_stream z_{};
};

// Decoded bytes travel in pieces of one size, taken from and given back to a
// store shared by every reader, which also counts the decoded bytes waiting
// to be handed out: a job stops for room when they reach the budget, so that
// a stream of large blocks (runs of zeros) is decoded ahead within bounded
// memory.
class piecestore {
public:
    static piecestore& get() {
        static piecestore s;
        return s;
    }

    std::unique_ptr<std::uint8_t[]> take() {
        {
            const std::lock_guard lock(m_);
            if (!spare_.empty()) {
                auto p = std::move(spare_.back());
                spare_.pop_back();
                return p;
            }
        }
        return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[piece]);  // left as it is: decoded over
    }

    void give(std::unique_ptr<std::uint8_t[]> p) {
        if (!p) return;
        const std::lock_guard lock(m_);
        if (spare_.size() < sparemax) spare_.push_back(std::move(p));
    }

    bool full(std::size_t budget) const { return held.load(std::memory_order_relaxed) >= budget; }

    // pieces decoded and not yet handed out, times piece
    std::atomic<std::size_t> held{0};

private:
    std::mutex m_;
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

// Decoded bytes of a block, as they are or, when nearly all of them are
// zeros (a delta's diff block mostly is), as the few 8-byte words that are
// not: a large block of runs of zeros then holds a few KiB per MiB while it
// waits to be handed out, and is decoded whole ahead of its reader.
struct chunk {
    std::unique_ptr<std::uint8_t[]> data;                      // as they are
    std::vector<std::pair<std::uint32_t, std::uint64_t>> words;  // else: offset, word
    std::size_t size = 0;
    std::size_t cost = 0;  // memory it holds, as counted against the budgets

    bool sparse() const { return !data; }
};

// Copies bytes [from, from + k) of the piece p into out, zeros between its
// words when it is sparse; next is the first word not wholly copied yet,
// kept from one call to the next (reads go forward).
void copyfrom(const chunk& p, std::size_t from, std::size_t k, std::uint8_t* out, std::size_t& next) {
    if (!p.sparse()) {
        std::memcpy(out, p.data.get() + from, k);
        return;
    }
    std::memset(out, 0, k);
    const std::size_t to = from + k;
    for (; next < p.words.size(); ++next) {
        const std::size_t off = p.words[next].first;
        if (off >= to) return;
        std::uint8_t w[8];
        std::memcpy(w, &p.words[next].second, 8);
        const std::size_t lo = std::max(off, from), hi = std::min(off + 8, to);
        if (lo < hi) std::memcpy(out + (lo - from), w + (lo - off), hi - lo);
        if (off + 8 > to) return;
    }
}

// The piece's words when fewer than one in sixteen are not zero (nothing
// when more are).
bool sparsen(const std::uint8_t* d, std::size_t size, std::vector<std::pair<std::uint32_t, std::uint64_t>>& words) {
    const std::size_t limit = size / 128;
    words.clear();
    for (std::size_t off = 0; off < size; off += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, d + off, std::min<std::size_t>(8, size - off));
        if (w == 0) continue;
        if (words.size() == limit) return false;
        words.emplace_back(static_cast<std::uint32_t>(off), w);
    }
    return true;
}

struct job {
    std::uint64_t begin = 0, end = 0;  // bits of the stream
    std::size_t endmarker = 0;         // index of the marker at end
    std::uint32_t crc = 0;             // the block's stored CRC
    // queued: not started; running: on a thread or on the reader's; paused:
    // started, waiting for room; done: decoded to its end, or failed
    enum class phase { queued, running, paused, done } at = phase::queued;
    bool submitted = false;  // a pool task for it is pending
    bool head = false;       // the reader hands out its bytes now
    // Its bytes may be handed out: it decoded to its wrapper's end marker
    // with a matching CRC, or produced keep bytes, which libbz2 does only
    // once the whole block has been read.
    bool ok = false;
    bool bad = false;     // decoding failed (after ok: damage the plain reader reports)
    bool broken = false;  // could not be decoded at all (memory, ...)
    std::deque<chunk> ready;  // decoded, not yet handed out
    std::size_t readycost = 0;  // what they hold
    // what the pieces of every job of its reader make together
    std::shared_ptr<std::atomic<std::size_t>> readerheld;

    // the runner's own
    std::size_t produced = 0;
    std::vector<std::uint8_t> wrapped;
    std::unique_ptr<bzdecoder> dec;
    chunk filling;

    job() = default;
    job(const job&) = delete;
    job& operator=(const job&) = delete;
    ~job() {
        piecestore& s = piecestore::get();
        s.held -= readycost;
        if (readerheld) *readerheld -= readycost;
        for (chunk& c : ready) s.give(std::move(c.data));
        s.give(std::move(filling.data));
    }
};

// What a reader shares with the pool's threads.
struct readerstate {
    std::span<const std::uint8_t> stream;
    char level = '9';
    std::size_t keep = 0;
    std::size_t budget = 0;
    std::atomic<bool> closing{false};
    std::mutex m;
    std::condition_variable cv;
    unsigned reading = 0;  // jobs still copying their bits out of stream
};

// Longest a block can be: at most level * 100000 + 1 symbols of up to 20
// bits, 32767 selectors of up to 7 bits, 6 tables of 258 lengths of up to 46
// bits, and headers.
std::uint64_t maxblockbits(char level) { return std::uint64_t(level - '0') * 2000000 + 400000; }

// Copies j's bits out of the stream; false when they cannot be a block.
bool wrapjob(const readerstate& st, job& j) {
    if (j.end - j.begin < 80 || j.end - j.begin > maxblockbits(st.level)) return false;
    j.wrapped = wrapblock(st.stream, st.level, j.begin, j.end, j.crc);
    return true;
}

// Whether j's decoder has read its segment to the last byte, the wrapper's
// end marker aside.
bool wholeblock(const job& j) { return j.dec->consumed() == (32 + (j.end - j.begin) + 7) / 8; }

// Who runs a job: a thread of the pool decodes until it has to wait for
// room; the reader, when the job it needs has no thread, until it has one
// piece to hand out.
enum class runner { pool, reader };

// True when j, having just handed over a piece, is to wait for room.
bool roomless(const readerstate& st, const job& j, runner who) {
    if (who == runner::reader) return true;
    if (j.head) return j.readycost >= headahead;
    return j.readycost >= jobahead || *j.readerheld >= readerahead || piecestore::get().full(st.budget);
}

// Decodes j's copy (no longer touches the stream) until it ends, fails or
// must wait for room; returns the phase j is then in.
job::phase decodejob(readerstate& st, job& j, runner who) {
    piecestore& store = piecestore::get();
    if (!j.dec) {
        j.dec = std::make_unique<bzdecoder>();
        j.dec->input(j.wrapped);
    }
    for (;;) {
        if (st.closing.load(std::memory_order_relaxed)) return job::phase::done;
        if (!j.filling.data) {
            j.filling.data = store.take();
            j.filling.size = 0;
        }
        std::size_t produced = 0;
        const auto o = j.dec->step(j.filling.data.get() + j.filling.size, piece - j.filling.size, produced);
        j.filling.size += produced;
        j.produced += produced;
        if (o == bzdecoder::outcome::bad) {
            j.bad = true;
            return job::phase::done;
        }
        if (o == bzdecoder::outcome::more && j.filling.size < piece) continue;
        const bool end = o == bzdecoder::outcome::end;
        chunk done;
        if (j.filling.size > 0) {
            done.size = j.filling.size;
            if (sparsen(j.filling.data.get(), j.filling.size, done.words)) {
                done.cost = std::max<std::size_t>(done.words.size() * sizeof(done.words[0]), 64);
                j.filling.size = 0;  // the buffer goes on with the next piece
            } else {
                done.words = {};
                done.data = std::move(j.filling.data);
                done.cost = piece;
                j.filling = chunk();
            }
        }
        bool wait = false;
        {
            const std::lock_guard lock(st.m);
            if (done.size > 0) {
                store.held += done.cost;
                *j.readerheld += done.cost;
                j.readycost += done.cost;
                j.ready.push_back(std::move(done));
            }
            // Bytes go out before the block's CRC is checked only when the
            // segment is known to be one whole block: libbz2 produces bytes
            // once it has read a block's symbols up to its end-of-block
            // symbol, taking its input a byte at a time as it needs bits, so
            // that symbol ends in the segment's last byte, or the segment is
            // not one block (a false marker cut it short and the wrapper's end
            // marker was read as coded symbols).
            if (end || (j.produced >= st.keep && wholeblock(j))) j.ok = true;
            wait = !end && j.ok && roomless(st, j, who);
        }
        st.cv.notify_all();
        if (end) return job::phase::done;
        if (wait) return job::phase::paused;
    }
}

// Runs j unless it is taken, done, or the reader is closing; false when it
// was not run here. A job not yet started is left for later when the
// decoded bytes are over budget, unless the reader waits for it.
bool runjob(readerstate& st, job& j, runner who) {
    bool first = false;
    {
        const std::lock_guard lock(st.m);
        if (who == runner::pool) j.submitted = false;
        if ((j.at != job::phase::queued && j.at != job::phase::paused) || st.closing) return false;
        if (who == runner::pool && !j.head && (piecestore::get().full(st.budget) || *j.readerheld >= readerahead))
            return false;
        first = j.at == job::phase::queued;
        j.at = job::phase::running;
        if (first) ++st.reading;
    }
    bool go = !first;
    if (first) {
        try {
            go = wrapjob(st, j);
            if (!go) j.bad = true;
        } catch (const std::exception&) {
            j.broken = true;
        }
        {
            const std::lock_guard lock(st.m);
            --st.reading;
        }
        st.cv.notify_all();
    }
    job::phase next = job::phase::done;
    try {
        if (go) next = decodejob(st, j, who);
    } catch (const std::exception&) {
        j.broken = true;
    }
    {
        const std::lock_guard lock(st.m);
        if (next == job::phase::done) {
            j.dec.reset();
            std::vector<std::uint8_t>().swap(j.wrapped);
            piecestore::get().give(std::move(j.filling.data));
            j.filling = chunk();
        }
        j.at = next;
    }
    st.cv.notify_all();
    return true;
}

// ------------------------------------------------------------------ reader

class parallelbz2 final : public bz2reader {
public:
    parallelbz2(std::span<const std::uint8_t> stream, const bz2partuning& tuning)
        : st_(std::make_shared<readerstate>()), scan_(stream, 32), decoys_(tuning.decoys),
          stats_(tuning.stats != nullptr ? tuning.stats : &ownstats_), watch_(tuning.watch) {
        const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        const unsigned threads = std::min(tuning.threads != 0 ? tuning.threads : hw, maxthreads);
        windowmax_ = tuning.window != 0 ? tuning.window : std::size_t{4} * threads;
        st_->stream = stream;
        st_->keep = tuning.keep != 0 ? std::min(tuning.keep, keepmax) : piece;
        st_->budget = tuning.budget != 0 ? tuning.budget : heldbudget;
        std::sort(decoys_.begin(), decoys_.end(), [](const bz2marker& a, const bz2marker& b) { return a.bit < b.bit; });

        const bool header = stream.size() >= 4 && stream[0] == 'B' && stream[1] == 'Z' && stream[2] == 'h' &&
                            stream[3] >= '1' && stream[3] <= '9';
        const bz2marker* first = header ? marker(0) : nullptr;
        if (first == nullptr || first->bit != 32) {
            stats_->plain = true;
            fallback_ = openbz2(stream);
            return;
        }
        st_->level = static_cast<char>(stream[3]);
        piecestore::get();  // made before the pool, so that it outlives the pool's threads
        pool_ = pool::acquire(threads);
        refill();
    }

    // Waits only for the jobs still reading the stream, which may go away
    // with the reader; the others stop on their own and are dropped.
    ~parallelbz2() override {
        st_->closing = true;
        {
            std::unique_lock lock(st_->m);
            st_->cv.wait(lock, [this] { return st_->reading == 0; });
        }
        piecestore::get().give(std::move(cur_.data));
    }

    parallelbz2(const parallelbz2&) = delete;
    parallelbz2& operator=(const parallelbz2&) = delete;

    std::size_t read(std::uint8_t* dst, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            if (fallback_) return done + fallback_->read(dst + done, n - done);
            if (curpos_ < cur_.size) {
                const std::size_t k = std::min(n - done, cur_.size - curpos_);
                copyfrom(cur_, curpos_, k, dst + done, curword_);
                curpos_ += k;
                done += k;
                delivered_ += k;
            } else if (curj_) {
                if (!nextpiece()) endblock();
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
        if (!fallback_ && !ended_ && curpos_ == cur_.size && n > 0) {
            if (curj_ && !nextpiece()) endblock();
            if (!fallback_ && !curj_ && !ended_) advance();
        }
        return done;
    }

private:
    // The i-th marker pattern of the stream (scan and decoys merged), or none.
    const bz2marker* marker(std::size_t i) {
        while (markers_.size() <= i) {
            if (!scanned_ && !scanhead_) {
                scanhead_ = scan_.next();
                if (!scanhead_) scanned_ = true;
            }
            const bz2marker* decoy = nextdecoy_ < decoys_.size() ? &decoys_[nextdecoy_] : nullptr;
            if (decoy != nullptr && decoy->bit < 32) {
                ++nextdecoy_;
                continue;
            }
            if (!scanhead_ && decoy == nullptr) return nullptr;
            if (scanhead_ && (decoy == nullptr || scanhead_->bit <= decoy->bit)) {
                if (decoy != nullptr && decoy->bit == scanhead_->bit) ++nextdecoy_;
                markers_.push_back(*scanhead_);
                scanhead_.reset();
            } else {
                if (markers_.empty() || markers_.back().bit != decoy->bit) markers_.push_back(*decoy);
                ++nextdecoy_;
            }
        }
        return &markers_[i];
    }

    std::shared_ptr<job> makejob(std::size_t from, std::size_t to) {
        auto j = std::make_shared<job>();
        j->begin = markers_[from].bit;
        j->end = markers_[to].bit;
        j->endmarker = to;
        j->crc = static_cast<std::uint32_t>(bitsat(st_->stream, j->begin + 48, 32));
        j->readerheld = readerheld_;
        return j;
    }

    void submit(const std::shared_ptr<job>& j) {
        j->submitted = true;
        pool_->submit([st = st_, j] { runjob(*st, *j, runner::pool); });
    }

    // Queues segments until the window is full or the markers run out.
    void refill() {
        while (window_.size() < windowmax_) {
            if (marker(nextjob_ + 1) == nullptr) return;
            if (!markers_[nextjob_].end) {
                auto j = makejob(nextjob_, nextjob_ + 1);
                window_.push_back(j);
                submit(j);
            }
            ++nextjob_;
        }
    }

    // Under the lock: hands back to the pool the jobs of this reader that
    // wait for room and now have some.
    void resume() {
        auto wake = [this](const std::shared_ptr<job>& j) {
            if (j->submitted || (j->at != job::phase::queued && j->at != job::phase::paused)) return;
            const std::size_t ahead = j->readycost;
            const bool room = j->head ? ahead < headahead
                                      : ahead < jobahead && *readerheld_ < readerahead &&
                                            !piecestore::get().full(st_->budget);
            if (room) submit(j);
        };
        if (curj_) wake(curj_);
        for (const auto& j : window_) wake(j);
    }

    // Under the lock, for the job the reader needs: decodes it here when no
    // thread has it, else waits a moment for its thread; a cancel stops the
    // wait.
    void waitfor(job& j, std::unique_lock<std::mutex>& lock) {
        if (j.at == job::phase::queued || j.at == job::phase::paused) {
            lock.unlock();
            runjob(*st_, j, runner::reader);
            lock.lock();
            return;
        }
        if (watch_ == nullptr) {
            st_->cv.wait(lock);
            return;
        }
        st_->cv.wait_for(lock, std::chrono::milliseconds(5));
        if (watch_->cancelrequested()) {
            lock.unlock();
            failcancelled();
        }
    }

    // Makes j the block handed out and waits until it has bytes to hand out
    // or is done.
    void settle(job& j) {
        std::unique_lock lock(st_->m);
        j.head = true;
        while (j.at != job::phase::done && !(j.ok && !j.ready.empty())) waitfor(j, lock);
    }

    // The next piece of the current block into cur_; false when the block
    // has no more.
    bool nextpiece() {
        piecestore& store = piecestore::get();
        store.give(std::move(cur_.data));
        cur_ = chunk();
        curpos_ = 0;
        job& j = *curj_;
        std::unique_lock lock(st_->m);
        for (;;) {
            if (!j.ready.empty()) {
                cur_ = std::move(j.ready.front());
                j.ready.pop_front();
                curword_ = 0;
                store.held -= cur_.cost;
                *readerheld_ -= cur_.cost;
                j.readycost -= cur_.cost;
                resume();
                return true;
            }
            if (j.at == job::phase::done) return false;
            waitfor(j, lock);
        }
    }

    // The current block has handed out its last byte.
    void endblock() {
        if (curj_->bad || curj_->broken) return takeover();  // the plain reader fails where it fails
        curj_.reset();
    }

    // Moves past the block or the end marker at the current boundary.
    void advance() {
        const bz2marker at = markers_[boundary_];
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
        settle(*j);
        // a false marker inside the block: join the segment with the next
        for (int joins = 0; !j->ok && !j->broken; ++joins) {
            if (joins == maxjoins || marker(j->endmarker + 1) == nullptr) return takeover();
            j = makejob(boundary_, j->endmarker + 1);
            settle(*j);
            if (j->ok) ++stats_->joins;
        }
        if (j->broken) return takeover();
        ++stats_->blocks;
        combined_ = ((combined_ << 1) | (combined_ >> 31)) ^ j->crc;
        boundary_ = j->endmarker;
        curj_ = std::move(j);
    }

    void finish(const bz2marker& at) {
        if (at.bit + 80 > std::uint64_t{st_->stream.size()} * 8) return takeover();
        // a marker handed in (not found by the scan) may stand where the
        // stream has no end pattern
        if (bitsat(st_->stream, at.bit, 48) != endmagic) return takeover();
        if (bitsat(st_->stream, at.bit + 48, 32) != combined_) return takeover();
        ended_ = true;
        window_.clear();
    }

    // The plain reader goes on from delivered_.
    void takeover() {
        stats_->plain = true;
        st_->closing = true;
        window_.clear();
        curj_.reset();
        piecestore::get().give(std::move(cur_.data));
        cur_ = chunk();
        curpos_ = 0;
        fallback_ = openbz2(st_->stream);
        std::vector<std::uint8_t> skip(std::min<std::uint64_t>(delivered_, piece));
        for (std::uint64_t left = delivered_; left > 0;) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left, skip.size()));
            if (fallback_->read(skip.data(), k) != k) break;
            left -= k;
        }
    }

    bz2memoryhold hold_;  // decoders' memory kept from block to block
    std::shared_ptr<readerstate> st_;
    std::shared_ptr<pool> pool_;
    bz2markerscan scan_;
    std::optional<bz2marker> scanhead_;
    bool scanned_ = false;
    std::vector<bz2marker> decoys_;
    std::size_t nextdecoy_ = 0;
    std::vector<bz2marker> markers_;
    bz2parstats ownstats_;
    bz2parstats* stats_;
    const progress* watch_;

    std::size_t windowmax_ = 0;
    std::deque<std::shared_ptr<job>> window_;
    std::size_t nextjob_ = 0;   // marker the next queued segment starts at
    std::size_t boundary_ = 0;  // marker where the next block (or the end) starts
    std::uint32_t combined_ = 0;

    std::shared_ptr<std::atomic<std::size_t>> readerheld_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<job> curj_;  // the block being handed out
    chunk cur_;                  // its piece being handed out
    std::size_t curpos_ = 0;
    std::size_t curword_ = 0;  // of a sparse piece: the next word to copy
    std::uint64_t delivered_ = 0;
    bool ended_ = false;
    std::unique_ptr<bz2reader> fallback_;
};
}  // namespace

std::size_t bz2heldbytes() { return piecestore::get().held.load(); }

std::unique_ptr<bz2reader> openbz2parallel(std::span<const std::uint8_t> stream, unsigned threads) {
    bz2partuning tuning;
    tuning.threads = threads;
    return openbz2parallel(stream, tuning);
}

std::unique_ptr<bz2reader> openbz2parallel(std::span<const std::uint8_t> stream, const bz2partuning& tuning) {
    return std::make_unique<parallelbz2>(stream, tuning);
}

}  // namespace engine::detail
