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
// Anything else (a header that is not bzip2, a block that fails however it is
// bounded, a stream cut short, a combined CRC that does not match) hands the
// rest of the stream to the plain reader: it decodes again from the start,
// skips what was already handed out, and then fails or ends exactly where
// plain decoding does.
#include "bz2par.hpp"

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

#include "engine/error.hpp"

namespace engine::detail {
namespace {

constexpr std::uint64_t blockmagic = 0x314159265359;
constexpr std::uint64_t endmagic = 0x177245385090;
constexpr std::uint64_t mask48 = (std::uint64_t{1} << 48) - 1;

// Upper bound on threads a reader asks for.
constexpr unsigned maxthreads = 64;
// Decoded bytes a reader may hold ahead of its caller, shared by its window.
// A block that decodes to more (long runs) is handed over part decoded and
// goes on decoding as it is read, so this only needs to cover ordinary blocks.
constexpr std::size_t keepbudget = std::size_t{16} << 20;
constexpr std::size_t keepmin = std::size_t{1} << 20;
// A block decodes to at most about 46 MB (level 9, runs of one byte).
constexpr std::size_t keepmax = std::size_t{64} << 20;
// Decoded bytes are collected in pieces of this size.
constexpr std::size_t piece = std::size_t{1} << 20;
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

class bzdecoder {
public:
    bzdecoder() {
        if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK) fail("bzip2: cannot start the decoder");
    }
    ~bzdecoder() { BZ2_bzDecompressEnd(&z_); }
    bzdecoder(const bzdecoder&) = delete;
    bzdecoder& operator=(const bzdecoder&) = delete;

    void input(const std::vector<std::uint8_t>& in) {
        z_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
        z_.avail_in = static_cast<unsigned>(in.size());
    }

    enum class outcome { more, end, bad };
    // Decodes into [dst, dst + n) (n fits an unsigned); produced tells how
    // many bytes. A one-block stream ends at its end marker: a lack of input
    // before that is as bad as corrupt data.
    outcome step(std::uint8_t* dst, std::size_t n, std::size_t& produced) {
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
    std::uint64_t consumed() const { return std::uint64_t{z_.total_in_hi32} << 32 | z_.total_in_lo32; }

private:
    bz_stream z_{};
};

struct job {
    std::uint64_t begin = 0, end = 0;  // bits of the stream
    std::size_t endmarker = 0;         // index of the marker at end
    std::uint32_t crc = 0;             // the block's stored CRC
    enum class phase { queued, running, done } at = phase::queued;
    // decoded to its wrapper's end marker with a matching CRC, or (live) far
    // enough to have produced keep bytes, which libbz2 does only once the
    // whole block has been read, its end-of-block symbol ending in the
    // segment's last byte
    bool ok = false;
    bool broken = false;  // could not be decoded at all (memory, ...)
    std::vector<std::uint8_t> data;     // the decoded bytes, or the first keep of them
    std::vector<std::uint8_t> wrapped;  // input of live
    std::unique_ptr<bzdecoder> live;    // goes on with the rest of the block
};

// What a reader shares with the pool's threads.
struct readerstate {
    std::span<const std::uint8_t> stream;
    char level = '9';
    std::size_t keep = 0;
    std::atomic<bool> closing{false};
    std::mutex m;
    std::condition_variable cv;
    unsigned running = 0;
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

// Decodes j's copy: no longer touches the stream.
void decodejob(const readerstate& st, job& j) {
    auto dec = std::make_unique<bzdecoder>();
    dec->input(j.wrapped);
    std::size_t size = 0;
    for (;;) {
        if (st.closing.load(std::memory_order_relaxed)) return;
        if (size == st.keep) {
            // The rest is decoded by the reader as it reads, from here on, and
            // its CRC checked only at its end: the segment must be known to be
            // one whole block before any of it is handed out. libbz2 hands out
            // bytes only once it has read a block's symbols up to the
            // end-of-block symbol, and takes its input a byte at a time as it
            // needs bits: that symbol ends in the segment's last byte, or the
            // segment is not one block (a false marker cut it short and the
            // wrapper's end marker was read as coded symbols).
            if (dec->consumed() != (32 + (j.end - j.begin) + 7) / 8) return;
            j.live = std::move(dec);
            j.ok = true;
            return;
        }
        if (j.data.size() == size) j.data.resize(std::min(st.keep, size + std::max(piece, size)));
        std::size_t produced = 0;
        const auto o = dec->step(j.data.data() + size, j.data.size() - size, produced);
        size += produced;
        if (o == bzdecoder::outcome::bad) return;
        if (o == bzdecoder::outcome::end) break;
    }
    j.ok = true;
    j.data.resize(size);
    std::vector<std::uint8_t>().swap(j.wrapped);
}

// Runs j unless it is taken or the reader is closing; false when it was not
// run here.
bool runjob(readerstate& st, job& j) {
    {
        const std::lock_guard lock(st.m);
        if (j.at != job::phase::queued || st.closing) return false;
        j.at = job::phase::running;
        ++st.running;
        ++st.reading;
    }
    bool wrapped = false;
    try {
        wrapped = wrapjob(st, j);
    } catch (const std::exception&) {
        j.broken = true;
    }
    {
        const std::lock_guard lock(st.m);
        --st.reading;
    }
    st.cv.notify_all();
    try {
        if (wrapped) decodejob(st, j);
    } catch (const std::exception&) {
        j.ok = false;
        j.broken = true;
    }
    {
        const std::lock_guard lock(st.m);
        j.at = job::phase::done;
        --st.running;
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
        windowmax_ = tuning.window != 0 ? tuning.window : std::size_t{2} * threads;
        st_->stream = stream;
        st_->keep = tuning.keep != 0 ? std::min(tuning.keep, keepmax) : std::clamp(keepbudget / windowmax_, keepmin, keepmax);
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
        pool_ = pool::acquire(threads);
        refill();
    }

    // Waits only for the jobs still reading the stream, which may go away
    // with the reader; the others finish on their own and are dropped.
    ~parallelbz2() override {
        st_->closing = true;
        std::unique_lock lock(st_->m);
        st_->cv.wait(lock, [this] { return st_->reading == 0; });
    }

    parallelbz2(const parallelbz2&) = delete;
    parallelbz2& operator=(const parallelbz2&) = delete;

    std::size_t read(std::uint8_t* dst, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            if (fallback_) return done + fallback_->read(dst + done, n - done);
            if (curpos_ < cur_.size()) {
                const std::size_t k = std::min(n - done, cur_.size() - curpos_);
                std::memcpy(dst + done, cur_.data() + curpos_, k);
                curpos_ += k;
                done += k;
                delivered_ += k;
            } else if (big_) {
                readbig(dst + done, n - done, done);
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
        if (!fallback_ && !ended_ && curpos_ == cur_.size() && n > 0) {
            if (big_) {
                std::size_t none = 0;
                readbig(dst + done, 0, none);  // ends the block if its bytes are all out
            }
            if (!fallback_ && !big_) advance();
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
        return j;
    }

    // Queues segments until the window is full or the markers run out.
    void refill() {
        while (window_.size() < windowmax_) {
            if (marker(nextjob_ + 1) == nullptr) return;
            if (!markers_[nextjob_].end) {
                auto j = makejob(nextjob_, nextjob_ + 1);
                window_.push_back(j);
                pool_->submit([st = st_, j] { runjob(*st, *j); });
            }
            ++nextjob_;
        }
    }

    // Waits for j, decoding it here if no thread has taken it yet; a cancel
    // stops the wait.
    void settle(job& j) {
        runjob(*st_, j);
        std::unique_lock lock(st_->m);
        const auto done = [&j] { return j.at == job::phase::done; };
        if (watch_ == nullptr) {
            st_->cv.wait(lock, done);
            return;
        }
        while (!st_->cv.wait_for(lock, std::chrono::milliseconds(5), done)) {
            if (watch_->cancelrequested()) {
                lock.unlock();
                failcancelled();
            }
        }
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
        cur_ = std::move(j->data);
        curpos_ = 0;
        if (j->live) {
            big_ = std::make_unique<bigblock>();
            big_->wrapped = std::move(j->wrapped);  // the decoder's input stays where it is
            big_->dec = std::move(j->live);
        }
    }

    void finish(const bz2marker& at) {
        if (at.bit + 80 > std::uint64_t{st_->stream.size()} * 8) return takeover();
        if (bitsat(st_->stream, at.bit + 48, 32) != combined_) return takeover();
        ended_ = true;
        window_.clear();
    }

    // The rest of a block too large to keep, decoded as it is read.
    struct bigblock {
        std::vector<std::uint8_t> wrapped;
        std::unique_ptr<bzdecoder> dec;
    };

    void readbig(std::uint8_t* dst, std::size_t n, std::size_t& done) {
        std::size_t produced = 0;
        const auto o = big_->dec->step(dst, std::min<std::size_t>(n, UINT_MAX), produced);
        done += produced;
        delivered_ += produced;
        if (o == bzdecoder::outcome::end) {
            big_.reset();
        } else if (o == bzdecoder::outcome::bad) {
            takeover();  // it decoded before; cannot happen
        }
    }

    // The plain reader goes on from delivered_.
    void takeover() {
        stats_->plain = true;
        st_->closing = true;
        window_.clear();
        big_.reset();
        cur_.clear();
        curpos_ = 0;
        fallback_ = openbz2(st_->stream);
        std::vector<std::uint8_t> skip(std::min<std::uint64_t>(delivered_, piece));
        for (std::uint64_t left = delivered_; left > 0;) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left, skip.size()));
            if (fallback_->read(skip.data(), k) != k) break;
            left -= k;
        }
    }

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

    std::vector<std::uint8_t> cur_;
    std::size_t curpos_ = 0;
    std::unique_ptr<bigblock> big_;
    std::uint64_t delivered_ = 0;
    bool ended_ = false;
    std::unique_ptr<bz2reader> fallback_;
};

}  // namespace

std::unique_ptr<bz2reader> openbz2parallel(std::span<const std::uint8_t> stream, unsigned threads) {
    bz2partuning tuning;
    tuning.threads = threads;
    return openbz2parallel(stream, tuning);
}

std::unique_ptr<bz2reader> openbz2parallel(std::span<const std::uint8_t> stream, const bz2partuning& tuning) {
    return std::make_unique<parallelbz2>(stream, tuning);
}

}  // namespace engine::detail
