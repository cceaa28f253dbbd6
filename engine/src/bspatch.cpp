#include "engine/bspatch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bspatchstreams.hpp"
#include "bz2par.hpp"
#include "engine/error.hpp"

namespace engine {
namespace {

// BSDIFF40 delta layout. Every integer is 8 bytes, little-endian magnitude in
// the low 63 bits with the sign in the top bit (so -0 reads as 0).
//
//   offset              size      contents
//   0                   8         "BSDIFF40"
//   8                   8         C: length of the control block
//   16                  8         D: length of the diff block
//   24                  8         N: size of the new data
//   32                  C         control block: bzip2 stream of triples
//                                   (x, y, z), 24 bytes each
//   32+C                D         diff block: bzip2 stream of diff bytes
//   32+C+D              to end    extra block: bzip2 stream of extra bytes
//
// The new data are built by repeating, while fewer than N bytes exist:
//   - read a triple (x, y, z);
//   - take x diff bytes and add to each, modulo 256, the old byte at the same
//     position (counted from oldpos); old positions outside the old data add
//     nothing; oldpos and the new position advance by x;
//   - take y extra bytes as they are; the new position advances by y;
//   - move oldpos by z (which may be negative).
// x and y are never negative and never run past N. Anything a stream holds
// beyond what the triples consume, and any bytes after a stream's end marker
// within its block, are ignored.

constexpr std::size_t headersize = 32;
constexpr std::size_t chunk = olddata::piecelimit;
constexpr std::size_t firstbuffer = std::size_t{64} << 10;

// Old data held in memory.
class heldold : public olddata {
public:
    explicit heldold(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint64_t size() const override { return data_.size(); }
    const std::uint8_t* at(std::uint64_t pos, std::size_t) override { return data_.data() + pos; }

private:
    std::span<const std::uint8_t> data_;
};

std::int64_t offtin(const std::uint8_t* p) {
    std::uint64_t y = 0;
    for (int i = 7; i >= 0; --i) y = (y << 8) | p[i];
    const auto magnitude = static_cast<std::int64_t>(y & ~(std::uint64_t{1} << 63));
    return (y >> 63) != 0 ? -magnitude : magnitude;
}

// The one place the applier creates its stream readers: control, diff and
// extra each decode ahead on the shared pool, one thread per processor; a
// cancel stops a wait for a block. What the three readers hold decoded
// ahead together is bounded (large blocks, runs of zeros in the diff block
// mostly, wait for room), well within the apply's memory budget beside the
// delta. The sequential reader decodes one block at a time on the caller's
// thread.
std::unique_ptr<detail::bz2reader> openblock(std::span<const std::uint8_t> block, const progress& p,
                                             detail::streamdecoding decoding) {
    if (decoding == detail::streamdecoding::sequential) return detail::openbz2(block);
    detail::bz2partuning tuning;
    tuning.watch = &p;
    return detail::openbz2parallel(block, tuning);
}

void readexactly(detail::bz2reader& r, std::uint8_t* dst, std::size_t n, const char* what) {
    if (r.read(dst, n) != n) fail(std::string("bsdiff: ") + what + " block ends early");
}

// The header's new size and the three blocks it delimits.
struct blocks {
    std::int64_t newsize = 0;
    std::span<const std::uint8_t> ctrl, diff, extra;
};

blocks readheader(std::span<const std::uint8_t> patch) {
    if (patch.size() < headersize) fail("bsdiff: delta shorter than its header");
    if (std::memcmp(patch.data(), "BSDIFF40", 8) != 0) fail("bsdiff: not a BSDIFF40 delta");
    const std::int64_t ctrllen = offtin(patch.data() + 8);
    const std::int64_t difflen = offtin(patch.data() + 16);
    const std::int64_t newsize = offtin(patch.data() + 24);
    if (ctrllen < 0 || difflen < 0 || newsize < 0) fail("bsdiff: negative length in header");
    const std::uint64_t body = patch.size() - headersize;
    const auto uctrl = static_cast<std::uint64_t>(ctrllen);
    const auto udiff = static_cast<std::uint64_t>(difflen);
    if (uctrl > body || udiff > body - uctrl) fail("bsdiff: block lengths run past the end of the delta");
    return {newsize, patch.subspan(headersize, uctrl), patch.subspan(headersize + uctrl, udiff),
            patch.subspan(headersize + uctrl + udiff)};
}

// Thrown on the builder thread when the caller's thread has stopped taking
// buffers; never seen outside.
struct stopped {};

// Full buffers on their way from the builder thread to the caller's thread,
// and emptied ones on their way back. At most two wait, so the builder runs
// at most that far ahead of the sink.
class conveyor {
public:
    // Builder side. Passes on the full buffer (the last one may be partly
    // full); unless it is the last, buffer becomes an empty one of the same
    // size. Waits for room; throws stopped once the caller has stopped.
    void put(bytes& buffer, std::size_t fill, bool last) {
        const std::size_t size = buffer.size();
        bool fresh = false;
        {
            std::unique_lock lock(m_);
            roomcv_.wait(lock, [this] { return stopping() || waiting_.size() < depth; });
            if (stopping()) throw stopped{};
            waiting_.push_back({std::move(buffer), fill});
            if (!last && !spare_.empty() && spare_.back().size() == size) {
                buffer = std::move(spare_.back());
                spare_.pop_back();
            } else {
                fresh = !last;
            }
        }
        datacv_.notify_one();
        if (fresh) buffer = bytes(size);
    }
    // The builder is done, having failed with failure (or not).
    void finish(std::exception_ptr failure) {
        {
            const std::lock_guard lock(m_);
            done_ = true;
            failure_ = std::move(failure);
        }
        datacv_.notify_one();
    }
    // True once the caller has stopped taking buffers.
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }

    // Caller side. The next full buffer, in order; false once the builder is
    // done and every buffer it built has been taken.
    bool take(bytes& buffer, std::size_t& fill) {
        std::unique_lock lock(m_);
        datacv_.wait(lock, [this] { return done_ || !waiting_.empty(); });
        if (waiting_.empty()) return false;
        buffer = std::move(waiting_.front().data);
        fill = waiting_.front().fill;
        waiting_.pop_front();
        lock.unlock();
        roomcv_.notify_one();
        return true;
    }
    void giveback(bytes&& buffer) {
        const std::lock_guard lock(m_);
        if (spare_.size() < depth) spare_.push_back(std::move(buffer));
    }
    // The caller takes no more: the builder stops at its next buffer.
    void stop() {
        {
            // under the lock, so that a builder about to wait sees it
            const std::lock_guard lock(m_);
            stop_.store(true, std::memory_order_relaxed);
        }
        roomcv_.notify_one();
    }
    // After the last take: the builder's failure, if any.
    void rethrow() {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    static constexpr std::size_t depth = 2;
    struct full {
        bytes data;
        std::size_t fill;
    };
    std::mutex m_;
    std::condition_variable roomcv_, datacv_;
    std::deque<full> waiting_;
    std::vector<bytes> spare_;
    bool done_ = false;
    std::atomic<bool> stop_{false};
    std::exception_ptr failure_;
};

// Where build hands each full buffer, and the last one.
using handout = std::function<void(bytes& buffer, std::size_t fill, bool last)>;

// Builds the new data from the delta's blocks and old, a buffer at a time.
// belt, when given, is watched for a caller that stopped taking buffers.
void build(olddata& old, const blocks& b, const progress& p, detail::streamdecoding decoding, const conveyor* belt,
           const handout& handover) {
    const auto ctrl = openblock(b.ctrl, p, decoding);
    const auto diff = openblock(b.diff, p, decoding);
    const auto extra = openblock(b.extra, p, decoding);
    const std::int64_t newsize = b.newsize;

    const auto oldsize = static_cast<std::int64_t>(old.size());
    // new bytes collect here and go out a whole buffer at a time; the buffer
    // grows to its full size as new bytes come, so that a header announcing
    // a large new size costs nothing before the data bear it out
    const auto bufferlimit = static_cast<std::size_t>(std::min<std::int64_t>(newsize, chunk));
    bytes buffer(std::min(bufferlimit, firstbuffer));
    std::size_t fill = 0;
    auto room = [&](std::int64_t left) {
        if (belt != nullptr && belt->stopping()) throw stopped{};
        if (fill == buffer.size()) {
            if (buffer.size() < bufferlimit) {
                buffer.resize(std::min(bufferlimit, buffer.size() * 2));
            } else {
                handover(buffer, fill, false);
                fill = 0;
            }
        }
        return static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size() - fill)));
    };

    std::int64_t newpos = 0;
    std::int64_t oldpos = 0;
    while (newpos < newsize) {
        std::array<std::uint8_t, 24> triple{};
        readexactly(*ctrl, triple.data(), triple.size(), "control");
        const std::int64_t x = offtin(triple.data());
        const std::int64_t y = offtin(triple.data() + 8);
        const std::int64_t z = offtin(triple.data() + 16);
        if (x < 0 || y < 0) fail("bsdiff: negative run length in control block");
        if (x > newsize - newpos) fail("bsdiff: diff run past the new size");

        for (std::int64_t left = x; left > 0;) {
            const std::size_t n = room(left);
            std::uint8_t* const out = buffer.data() + fill;
            readexactly(*diff, out, n, "diff");
            const auto sn = static_cast<std::int64_t>(n);
            // positions [lo, hi) of this piece have old bytes: oldpos + i in [0, oldsize)
            if (oldpos < oldsize && oldpos > -sn) {
                const std::int64_t lo = oldpos < 0 ? -oldpos : 0;
                const std::int64_t hi = std::min(sn, oldsize - oldpos);
                std::uint8_t* const o = out + lo;
                const std::uint8_t* const in =
                    old.at(static_cast<std::uint64_t>(oldpos + lo), static_cast<std::size_t>(hi - lo));
                for (std::int64_t i = 0; i < hi - lo; ++i) o[i] = static_cast<std::uint8_t>(o[i] + in[i]);
            }
            fill += n;
            left -= sn;
            newpos += sn;
            if (__builtin_add_overflow(oldpos, sn, &oldpos)) fail("bsdiff: old position overflows");
        }

        if (y > newsize - newpos) fail("bsdiff: extra run past the new size");
        for (std::int64_t left = y; left > 0;) {
            const std::size_t n = room(left);
            readexactly(*extra, buffer.data() + fill, n, "extra");
            fill += n;
            left -= static_cast<std::int64_t>(n);
            newpos += static_cast<std::int64_t>(n);
        }

        if (__builtin_add_overflow(oldpos, z, &oldpos)) fail("bsdiff: old position overflows");
    }
    if (fill > 0) handover(buffer, fill, true);
}

}  // namespace

std::uint64_t applybsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                          const byte_sink& sink) {
    return detail::applybsdiff(old, patch, sink, detail::streamdecoding::parallel);
}

std::uint64_t applybsdiff(olddata& old, std::span<const std::uint8_t> patch, const byte_sink& sink, progress& p) {
    return detail::applybsdiff(old, patch, sink, p, detail::streamdecoding::parallel);
}

std::uint64_t detail::applybsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                                  const byte_sink& sink, streamdecoding decoding) {
    heldold held(old);
    return applybsdiff(held, patch, sink, noprogress(), decoding);
}

std::uint64_t detail::applybsdiff(olddata& old, std::span<const std::uint8_t> patch, const byte_sink& sink,
                                  progress& p, streamdecoding decoding) {
    const blocks b = readheader(patch);
    const auto here = [&] {
        build(old, b, p, decoding, nullptr,
              [&sink](bytes& buffer, std::size_t fill, bool) { sink(buffer.data(), fill); });
        return static_cast<std::uint64_t>(b.newsize);
    };
    // sequential decoding keeps everything on the caller's thread
    if (decoding == streamdecoding::sequential) return here();

    // The builder thread reads the three streams and adds the old bytes; the
    // caller's thread hands what it built to the sink meanwhile.
    conveyor belt;
    std::thread builder;
    try {
        builder = std::thread([&] {
            try {
                build(old, b, p, decoding, &belt,
                      [&belt](bytes& buffer, std::size_t fill, bool last) { belt.put(buffer, fill, last); });
                belt.finish(nullptr);
            } catch (...) {
                belt.finish(std::current_exception());
            }
        });
    } catch (const std::system_error&) {
        return here();  // no thread to be had
    }
    try {
        bytes buffer;
        std::size_t fill = 0;
        while (belt.take(buffer, fill)) {
            sink(buffer.data(), fill);
            belt.giveback(std::move(buffer));
        }
    } catch (...) {
        belt.stop();
        builder.join();
        throw;
    }
    builder.join();
    belt.rethrow();
    return static_cast<std::uint64_t>(b.newsize);
}

std::uint64_t deltanewsize(std::span<const std::uint8_t> patch) {
    if (patch.size() < headersize || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) return 0;
    const std::int64_t newsize = offtin(patch.data() + 24);
    return newsize < 0 ? 0 : static_cast<std::uint64_t>(newsize);
}

bytes applybsdiff(const bytes& old, const bytes& patch) {
    bytes out;
    applybsdiff(std::span<const std::uint8_t>(old), std::span<const std::uint8_t>(patch),
                [&out](const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); });
    return out;
}

}  // namespace engine
