#include "engine/bspatch.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bzip2/bz2par.hpp"
#include "delta/bspatchstreams.hpp"
#include "engine/error.hpp"
#include "platform/platform.hpp"
#include "workers/worker_pool.hpp"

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
//     position (counted from old_pos); old positions outside the old data add
//     nothing; old_pos and the new position advance by x;
//   - take y extra bytes as they are; the new position advances by y;
//   - move old_pos by z (which may be negative).
// x and y are never negative and never run past N. Anything a stream holds
// beyond what the triples consume, and any bytes after a stream's end marker
// within its block, are ignored.

constexpr std::size_t header_size = 32;
constexpr std::size_t chunk = old_data::piece_limit;
constexpr std::size_t first_buffer = std::size_t{64} << 10;

// Old data held in memory.
class held_old : public old_data {
public:
    explicit held_old(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint64_t size() const override { return data_.size(); }
    const std::uint8_t* at(std::uint64_t pos, std::size_t) override { return data_.data() + pos; }
    bool concurrent_adds() const override { return true; }

private:
    std::span<const std::uint8_t> data_;
};

std::int64_t offt_in(const std::uint8_t* p) {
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
std::unique_ptr<detail::bz2_reader> open_block(std::span<const std::uint8_t> block, const progress& p,
                                               detail::stream_decoding decoding) {
    if (decoding == detail::stream_decoding::sequential) return detail::open_bz2(block);
    detail::bz2par_tuning tuning;
    tuning.watch = &p;
    return detail::open_bz2_parallel(block, tuning);
}

void read_exactly(detail::bz2_reader& r, std::uint8_t* dst, std::size_t n, const char* what) {
    if (r.read(dst, n) != n) fail(std::string("bsdiff: ") + what + " block ends early");
}

}  // namespace

namespace detail {
// The adds of old bytes onto each buffer of new data, done off the
// applier's thread where the process has more than one processor and the
// old data may be read from several threads at once: the applier fills a
// buffer with diff and extra bytes and notes where its adds go; once full,
// the buffer's adds are split over the shared workers while the applier
// fills the next one, and the buffer goes to the sink once they are done.
// Buffers reach the sink in order; a failed add fails the apply before any
// byte of its buffer, or of a later one, is handed on.
class buffer_adds {
public:
    using buffer_sink = opened_delta::buffer_sink;

    buffer_adds(old_data& old, const buffer_sink& sink, unsigned cores)
        : old_(old), sink_(sink), workers_(shared_workers()), helpers_(cores - 1), parts_(2 * cores) {}

    // Notes the adding of the n old bytes at pos to the n bytes at at of the
    // buffer being filled.
    void note(std::size_t at, std::uint64_t pos, std::size_t n) {
        // long adds are cut, so that a buffer of a few of them splits too
        for (std::size_t done = 0; done < n; done += add_piece) {
            const std::size_t k = std::min(add_piece, n - done);
            adds_.push_back({static_cast<std::uint32_t>(at + done), static_cast<std::uint32_t>(k), pos + done});
        }
    }
    // Enough adds noted that the buffer should go now, filled or not (a
    // delta of tiny runs would otherwise note several times its new bytes).
    bool full() const { return adds_.size() >= max_adds; }

    // Starts the adds of the first n bytes of buffer and hands on the buffer
    // before it once its adds are done; buffer becomes the one to fill next
    // (empty at first).
    void hand_on(bytes& buffer, std::size_t n) {
        finish_prior();
        std::swap(prior_, buffer);
        prior_fill_ = n;
        std::swap(prior_adds_, adds_);
        adds_.clear();
        cut_into_parts();
        work_.emplace(
            workers_, cuts_.size() - 1, [this](std::size_t k) { add_part(k); }, helpers_);
    }

    // Hands on the last buffer once its adds are done.
    void finish() { finish_prior(); }

    // The applier failed (a malformed delta, a cancel): if an add of the
    // buffer before failed, that failure came first.
    [[noreturn]] void fail_with(std::exception_ptr e) {
        if (work_) work_->finish();
        std::rethrow_exception(e);
    }

private:
    struct add {
        std::uint32_t at;
        std::uint32_t n;
        std::uint64_t pos;
    };
    static constexpr std::size_t add_piece = std::size_t{64} << 10;
    static constexpr std::size_t max_adds = std::size_t{1} << 16;

    void finish_prior() {
        if (!work_) return;
        work_->finish();
        work_.reset();
        sink_(prior_, prior_fill_);
    }

    // Cuts the prior buffer's adds into parts of about the same bytes.
    void cut_into_parts() {
        std::size_t total = 0;
        for (const add& a : prior_adds_) total += a.n;
        const std::size_t share = std::max<std::size_t>(total / parts_, 1);
        cuts_.assign(1, 0);
        std::size_t since = 0;
        for (std::size_t i = 0; i < prior_adds_.size(); ++i) {
            since += prior_adds_[i].n;
            if (since >= share && i + 1 < prior_adds_.size()) {
                cuts_.push_back(i + 1);
                since = 0;
            }
        }
        cuts_.push_back(prior_adds_.size());
    }

    void add_part(std::size_t k) {
        for (std::size_t i = cuts_[k]; i < cuts_[k + 1]; ++i) {
            const add& a = prior_adds_[i];
            old_.add_to(a.pos, prior_.data() + a.at, a.n);
        }
    }

    old_data& old_;
    const buffer_sink& sink_;
    worker_pool& workers_;
    unsigned helpers_;
    std::size_t parts_;
    std::vector<add> adds_;  // of the buffer being filled
    // the buffer handed on last, its bytes, adds and their parts
    bytes prior_;
    std::size_t prior_fill_ = 0;
    std::vector<add> prior_adds_;
    std::vector<std::size_t> cuts_;
    // last: ends (waiting for the parts running) before what they use
    std::optional<split_work> work_;
};

}  // namespace detail

void old_data::add_to(std::uint64_t pos, std::uint8_t* out, std::size_t n) {
    const std::uint8_t* const in = at(pos, n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(out[i] + in[i]);
}

std::uint64_t apply_bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                           const byte_sink& sink) {
    return detail::apply_bsdiff(old, patch, sink, detail::stream_decoding::parallel);
}

std::uint64_t apply_bsdiff(old_data& old, std::span<const std::uint8_t> patch, const byte_sink& sink, progress& p) {
    return detail::apply_bsdiff(old, patch, sink, p, detail::stream_decoding::parallel);
}

std::uint64_t detail::apply_bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                                   const byte_sink& sink, stream_decoding decoding) {
    held_old held(old);
    return apply_bsdiff(held, patch, sink, no_progress(), decoding);
}

detail::opened_delta::opened_delta(std::span<const std::uint8_t> patch, const progress& p, stream_decoding decoding) {
    if (patch.size() < header_size) fail("bsdiff: delta shorter than its header");
    if (std::memcmp(patch.data(), "BSDIFF40", 8) != 0) fail("bsdiff: not a BSDIFF40 delta");
    const std::int64_t ctrllen = offt_in(patch.data() + 8);
    const std::int64_t diff_len = offt_in(patch.data() + 16);
    const std::int64_t new_size = offt_in(patch.data() + 24);
    if (ctrllen < 0 || diff_len < 0 || new_size < 0) fail("bsdiff: negative length in header");
    const std::uint64_t body = patch.size() - header_size;
    const auto uctrl = static_cast<std::uint64_t>(ctrllen);
    const auto udiff = static_cast<std::uint64_t>(diff_len);
    if (uctrl > body || udiff > body - uctrl) fail("bsdiff: block lengths run past the end of the delta");
    new_size_ = static_cast<std::uint64_t>(new_size);

    ctrl_ = open_block(patch.subspan(header_size, uctrl), p, decoding);
    diff_ = open_block(patch.subspan(header_size + uctrl, udiff), p, decoding);
    extra_ = open_block(patch.subspan(header_size + uctrl + udiff), p, decoding);
}

detail::opened_delta::~opened_delta() = default;

std::uint64_t detail::opened_delta::apply(old_data& old, const byte_sink& sink) {
    return apply(old, [&sink](bytes& buffer, std::size_t n) { sink(buffer.data(), n); });
}

std::uint64_t detail::opened_delta::apply(old_data& old, const buffer_sink& sink) {
    if (std::exchange(applied_, true)) fail("bsdiff: the delta is applied already");
    // on one processor, or old data read through one buffer, the applier
    // adds as it goes
    const unsigned cores = platform::usable_cores();
    std::optional<buffer_adds> later;
    if (cores > 1 && old.concurrent_adds()) later.emplace(old, sink, cores);
    try {
        fill(old, sink, later ? &*later : nullptr);
    } catch (...) {
        if (later) later->fail_with(std::current_exception());
        throw;
    }
    if (later) later->finish();
    return new_size_;
}

void detail::opened_delta::fill(old_data& old, const buffer_sink& sink, buffer_adds* later) {
    bz2_reader& ctrl = *ctrl_;
    bz2_reader& diff = *diff_;
    bz2_reader& extra = *extra_;
    const auto new_size = static_cast<std::int64_t>(new_size_);
    const auto old_size = static_cast<std::int64_t>(old.size());
    // new bytes collect here and go to the sink a whole buffer at a time; the
    // buffer grows to its full size as new bytes come, so that a header
    // announcing a large new size costs nothing before the data bear it out
    const auto buffer_limit = static_cast<std::size_t>(std::min<std::int64_t>(new_size, chunk));
    bytes buffer(std::min(buffer_limit, first_buffer));
    std::size_t fill = 0;
    const auto hand_on = [&] {
        if (later != nullptr)
            later->hand_on(buffer, fill);
        else
            sink(buffer, fill);
        fill = 0;
    };
    auto room = [&](std::int64_t left) {
        if (buffer.empty()) buffer.resize(buffer_limit);  // the buffer handed on first comes back empty
        if (fill == buffer.size()) {
            if (buffer.size() < buffer_limit)
                buffer.resize(std::min(buffer_limit, std::max(first_buffer, buffer.size() * 2)));
            else
                hand_on();
            if (buffer.empty()) buffer.resize(buffer_limit);
        }
        return static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size() - fill)));
    };

    std::int64_t new_pos = 0;
    std::int64_t old_pos = 0;
    while (new_pos < new_size) {
        std::array<std::uint8_t, 24> triple{};
        read_exactly(ctrl, triple.data(), triple.size(), "control");
        const std::int64_t x = offt_in(triple.data());
        const std::int64_t y = offt_in(triple.data() + 8);
        const std::int64_t z = offt_in(triple.data() + 16);
        if (x < 0 || y < 0) fail("bsdiff: negative run length in control block");
        if (x > new_size - new_pos) fail("bsdiff: diff run past the new size");

        for (std::int64_t left = x; left > 0;) {
            const std::size_t n = room(left);
            std::uint8_t* const out = buffer.data() + fill;
            read_exactly(diff, out, n, "diff");
            const auto sn = static_cast<std::int64_t>(n);
            // positions [lo, hi) of this piece have old bytes: old_pos + i in [0, old_size)
            if (old_pos < old_size && old_pos > -sn) {
                const std::int64_t lo = old_pos < 0 ? -old_pos : 0;
                const std::int64_t hi = std::min(sn, old_size - old_pos);
                const auto pos = static_cast<std::uint64_t>(old_pos + lo);
                const auto count = static_cast<std::size_t>(hi - lo);
                if (later != nullptr)
                    later->note(fill + static_cast<std::size_t>(lo), pos, count);
                else
                    old.add_to(pos, out + lo, count);
            }
            fill += n;
            left -= sn;
            new_pos += sn;
            if (__builtin_add_overflow(old_pos, sn, &old_pos)) fail("bsdiff: old position overflows");
            if (later != nullptr && later->full()) hand_on();
        }

        if (y > new_size - new_pos) fail("bsdiff: extra run past the new size");
        for (std::int64_t left = y; left > 0;) {
            const std::size_t n = room(left);
            read_exactly(extra, buffer.data() + fill, n, "extra");
            fill += n;
            left -= static_cast<std::int64_t>(n);
            new_pos += static_cast<std::int64_t>(n);
        }

        if (__builtin_add_overflow(old_pos, z, &old_pos)) fail("bsdiff: old position overflows");
    }
    if (fill > 0) hand_on();
}

std::uint64_t detail::apply_bsdiff(old_data& old, std::span<const std::uint8_t> patch, const byte_sink& sink,
                                   progress& p, stream_decoding decoding) {
    opened_delta delta(patch, p, decoding);
    return delta.apply(old, sink);
}

std::uint64_t delta_new_size(std::span<const std::uint8_t> patch) {
    if (patch.size() < header_size || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) return 0;
    const std::int64_t new_size = offt_in(patch.data() + 24);
    return new_size < 0 ? 0 : static_cast<std::uint64_t>(new_size);
}

bytes apply_bsdiff(const bytes& old, const bytes& patch) {
    bytes out;
    apply_bsdiff(std::span<const std::uint8_t>(old), std::span<const std::uint8_t>(patch),
                 [&out](const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); });
    return out;
}

}  // namespace engine
