// BSDIFF40 delta making (the format is described in bspatch.cpp).
//
// The old data are indexed by their suffix array (libdivsufsort: 32-bit
// positions below 2 GiB, 64-bit above), with a table of where the suffixes
// of each two-byte prefix start. The new data are then scanned from the
// front: at each position the longest match in the old data is found by
// binary search over the suffixes of its prefix; a match is taken when it is
// long and differs from simply going on with the old data at the current
// offset by more than a few bytes. Between two taken matches, the stretch
// that follows the previous match is extended forward and the one before the
// new match backward, as long as at least half of their bytes agree with the
// old data (their overlap is split where the agreement is best); what the
// extensions cover becomes diff bytes (new minus old, mostly zeros), what lies
// between them becomes extra bytes, and a control triple records the three
// lengths.
//
// The new data may be cut into slices scanned on their own, side by side:
// each slice starts with a fresh scan state at old position 0, so the last
// triple of every slice but the last is given the old-position move that
// brings the applier back to 0. The scan only records triples. Once it is
// over and the index is gone, the diff and extra bytes are produced from the
// triples in order and compressed in pieces of one bzip2 block each, on all
// threads, then laid end to end in one stream per block (bz2writer.hpp): the
// blocks fall where they would for one sequential scan of the same triples.
//
// The new data are either held whole or read from a source: then every
// thread holds a window of them, read again where a scan looks elsewhere,
// and every loop over them goes a window at a time, so that the same bytes
// give the same delta either way.
#include "engine/bsdiff.hpp"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bzip2/bz2writer.hpp"
#include "engine/error.hpp"
#include "platform/platform.hpp"
#include "workers/worker_pool.hpp"

namespace engine {
namespace {

using i64 = std::int64_t;

// Slices are at least this large...
constexpr i64 min_slice = i64{4} << 20;
// ...and there are this many per thread, so that threads finish together.
constexpr i64 slices_per_thread = 4;
// How far past its end a slice's last extension looks.
constexpr i64 max_reach = min_slice;
// Progress is counted in steps of this many bytes.
constexpr i64 step = i64{1} << 20;
// The new data a window holds when the options do not say.
constexpr i64 default_window = i64{256} << 10;

// Length of the common prefix of a[0, an) and b[0, bn), known to be at least from.
i64 match_len(const std::uint8_t* a, i64 an, const std::uint8_t* b, i64 bn, i64 from) {
    const i64 n = std::min(an, bn);
    i64 i = from;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
            const std::uint64_t d = x ^ y;
            const int bit = std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d);
            return i + bit / 8;
        }
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// The new data from origin on, as one thread reads them: all at hand, or a
// window of a source's bytes, read again wherever a read falls outside it.
class new_window {
public:
    new_window(const std::uint8_t* whole, i64 size) : data_(whole), hi_(size), size_(size) {}
    new_window(const bsdiff_source& source, i64 origin, i64 size, i64 capacity)
        : source_(&source), origin_(origin), size_(size), capacity_(std::min(capacity, size)) {}

    // The bytes from at (< size) on: where they are, and how many are held
    // (at least one).
    const std::uint8_t* ahead(i64 at, i64& held) {
        if (at < lo_ || at >= hi_) fill(at - std::min(at, capacity_ / 8));
        held = hi_ - at;
        return data_ + (at - lo_);
    }
    // As ahead(), with a quarter of the window held where the data go on:
    // for a search, whose comparisons mostly end close to where it starts.
    const std::uint8_t* ahead_plenty(i64 at, i64& held) {
        if (at >= lo_ && at < hi_ && hi_ - at < std::min(capacity_ / 4, size_ - at))
            fill(at - std::min(at, capacity_ / 8));
        return ahead(at, held);
    }
    // The bytes before to (> 0): where they end, and how many are held (at
    // least one).
    const std::uint8_t* behind(i64 to, i64& held) {
        if (to <= lo_ || to > hi_) fill(std::max<i64>(0, std::min(to + capacity_ / 8, size_) - capacity_));
        held = to - lo_;
        return data_ + (to - lo_);
    }
    std::uint8_t operator[](i64 at) {
        i64 held = 0;
        return *ahead(at, held);
    }
    // The bytes from at on if the window holds at, without reading: where
    // they are and how many (0 when it does not).
    const std::uint8_t* held_from(i64 at, i64& held) const {
        const bool in = at >= lo_ && at < hi_;
        held = in ? hi_ - at : 0;
        return in ? data_ + (at - lo_) : nullptr;
    }

private:
    // Read forward for the most part: a window keeps a little of what lies
    // behind where it was asked for, and ahead for the backward reads.
    void fill(i64 from) {
        if (buffer_.empty()) buffer_.resize(static_cast<std::size_t>(capacity_));
        lo_ = from;
        hi_ = std::min(size_, from + capacity_);
        source_->read(static_cast<std::uint64_t>(origin_ + lo_), buffer_.data(), static_cast<std::size_t>(hi_ - lo_));
        data_ = buffer_.data();
    }

    const bsdiff_source* source_ = nullptr;
    i64 origin_ = 0;
    const std::uint8_t* data_ = nullptr;  // the byte at lo_
    i64 lo_ = 0;
    i64 hi_ = 0;
    i64 size_;
    i64 capacity_ = 0;
    bytes buffer_;
};

// Where the scan finds the new data: the span held whole, or a source read
// in windows of the given size.
struct new_data {
    const std::uint8_t* whole = nullptr;
    const bsdiff_source* source = nullptr;
    i64 size = 0;
    i64 window = default_window;

    // The bytes from origin to the end.
    new_window from(i64 origin) const {
        return source != nullptr ? new_window(*source, origin, size - origin, window)
                                 : new_window(whole + origin, size - origin);
    }
};

// The len bytes of new data at at that a search looks for: what the window
// holds of them is read where it lies, anything further through the window.
class pattern {
public:
    pattern(new_window& data, i64 at, i64 len) : data_(data), at_(at), len_(len) {
        if (len_ > 0) p_ = data_.ahead_plenty(at_, held_);
        held_ = std::min(held_, len_);
    }

    i64 size() const { return len_; }
    std::uint8_t operator[](i64 k) {
        if (k < held_) return p_[k];
        const std::uint8_t b = data_[at_ + k];
        hold();
        return b;
    }
    // The length of the common prefix of a[0, an) and the pattern, known to
    // be at least from.
    i64 common(const std::uint8_t* a, i64 an, i64 from) {
        const i64 n = std::min(an, len_);
        const i64 here = std::min(n, held_);
        i64 k = match_len(a, here, p_, here, from);
        if (k < here || here == n) return k;
        while (k < n) {
            i64 held = 0;
            const std::uint8_t* const p = data_.ahead(at_ + k, held);
            held = std::min(held, n - k);
            const i64 same = match_len(a + k, held, p, held, 0);
            k += same;
            if (same < held) break;
        }
        hold();
        return k;
    }

private:
    // After the window moved: what it holds of the pattern now. Nothing is
    // read back, so that the next comparison of a long match goes on where
    // this one left the window.
    void hold() {
        p_ = data_.held_from(at_, held_);
        held_ = std::min(held_, len_);
    }

    new_window& data_;
    i64 at_;
    i64 len_;
    const std::uint8_t* p_ = nullptr;
    i64 held_ = 0;
};

// The old data, their sorted suffixes, and where the suffixes that start
// with each two-byte value lie among them.
template <class I>
class suffix_index {
public:
    explicit suffix_index(std::span<const std::uint8_t> old) : old_(old.data()), n_(static_cast<i64>(old.size())) {
        if (n_ == 0) return;
        try {
            sa_ = std::make_unique_for_overwrite<I[]>(static_cast<std::size_t>(n_));
            buckets_.assign(65537, 0);
        } catch (const std::bad_alloc&) {
            fail("not enough memory to index " + std::to_string(n_) + " bytes of old data");
        }
        platform::huge_pages(sa_.get(), static_cast<std::size_t>(n_) * sizeof(I));
        int rc = 0;
        if constexpr (sizeof(I) == 4)
            rc = divsufsort(old_, sa_.get(), static_cast<saidx_t>(n_));
        else
            rc = divsufsort64(old_, sa_.get(), static_cast<saidx64_t>(n_));
        if (rc != 0) fail("suffix sorting failed (" + std::to_string(rc) + ")");

        // Suffixes starting with byte c: the one-byte suffix c (the last
        // one, if it is c) first, then those starting with c0, c1, ... c255.
        std::vector<i64> count(65536, 0);
        for (i64 i = 0; i + 1 < n_; ++i) ++count[static_cast<std::size_t>(old_[i] << 8 | old_[i + 1])];
        i64 at = 0;
        for (std::size_t c = 0; c < 256; ++c) {
            if (old_[n_ - 1] == c) ++at;
            for (std::size_t d = 0; d < 256; ++d) {
                buckets_[c << 8 | d] = at;
                at += count[c << 8 | d];
            }
        }
        buckets_[65536] = at;
    }

    const std::uint8_t* old() const { return old_; }
    i64 size() const { return n_; }

    // The longest prefix of p found in the old data: its length, and where
    // it starts in pos (0 when nothing matches at all).
    i64 search(pattern& p, i64& pos) const {
        const i64 plen = p.size();
        pos = 0;
        if (n_ == 0) return 0;
        i64 lo = 0;
        i64 hi = n_ - 1;
        i64 known = 0;
        if (plen >= 2) {
            // the suffixes sharing p's first two bytes, when there are any
            const std::size_t v = static_cast<std::size_t>(p[0] << 8 | p[1]);
            const i64 first = buckets_[v];
            const i64 end = first + bucket_size(v);
            if (end > first) {
                lo = first;
                hi = end - 1;
                known = 2;
            }
        }
        i64 lolen = common(sa_[lo], p, known);
        i64 hilen = hi == lo ? lolen : common(sa_[hi], p, known);
        // Every suffix between lo and hi shares at least min(lolen, hilen)
        // bytes with p, so comparisons start there.
        while (hi - lo >= 2) {
            const i64 mid = lo + (hi - lo) / 2;
            // the next step reads one of these: fetch both while this one
            // waits for the old data
            __builtin_prefetch(&sa_[lo + (mid - lo) / 2]);
            __builtin_prefetch(&sa_[mid + (hi - mid) / 2]);
            const i64 s = sa_[mid];
            const i64 k = common(s, p, std::min(lolen, hilen));
            const bool less = k < plen && (k == n_ - s || old_[s + k] < p[k]);
            if (less) {
                lo = mid;
                lolen = k;
            } else {
                hi = mid;
                hilen = k;
            }
        }
        if (lolen > hilen) {
            pos = sa_[lo];
            return lolen;
        }
        pos = sa_[hi];
        return hilen;
    }

private:
    i64 common(i64 s, pattern& p, i64 from) const { return p.common(old_ + s, n_ - s, from); }

    // Suffixes starting with the two bytes v: up to the next bucket, less
    // the one-byte suffix that opens the next first byte's range.
    i64 bucket_size(std::size_t v) const {
        const bool last_of_byte = (v & 0xFF) == 0xFF;
        return buckets_[v + 1] - buckets_[v] - (last_of_byte && old_[n_ - 1] == (v >> 8) + 1 ? 1 : 0);
    }

    const std::uint8_t* old_;
    i64 n_;
    std::unique_ptr<I[]> sa_;
    std::vector<i64> buckets_;
};

struct triple {
    i64 x, y, z;
};

// What one slice produced.
struct slice_result {
    std::vector<triple> triples;
    i64 old_end = 0;  // the applier's old position after the last triple
};

// Shared by the threads of one scan.
struct scan_state {
    std::atomic<std::uint64_t> scanned{0};
    std::atomic<bool> stop{false};
};

// How many of the new bytes in [from, to) agree with the old data offset
// bytes further on.
i64 agreeing(new_window& nw, const std::uint8_t* old, i64 old_size, i64 from, i64 to, i64 offset) {
    i64 count = 0;
    while (from < to) {
        i64 held = 0;
        const std::uint8_t* const p = nw.ahead(from, held);
        held = std::min(held, to - from);
        for (i64 k = 0; k < held; ++k) {
            const i64 at = from + k + offset;
            if (at >= 0 && at < old_size && old[at] == p[k]) ++count;
        }
        from += held;
    }
    return count;
}

// nw holds the slice's new_size bytes and the after bytes that follow it.
template <class I>
void scan_slice(const suffix_index<I>& index, new_window& nw, i64 new_size, i64 after, slice_result& out,
                scan_state& state) {
    const std::uint8_t* const old = index.old();
    const i64 old_size = index.size();

    i64 scan = 0;
    i64 len = 0;
    i64 pos = 0;
    i64 last_scan = 0;
    i64 last_pos = 0;
    i64 last_offset = 0;
    i64 reported = 0;
    auto old_at = [&](i64 at, i64 new_at) { return at >= 0 && at < old_size && old[at] == nw[new_at]; };

    while (scan < new_size) {
        i64 old_score = 0;
        i64 scsc = scan += len;
        for (; scan < new_size; ++scan) {
            pattern p(nw, scan, new_size - scan);
            len = index.search(p, pos);
            if (scsc < scan + len) {
                old_score += agreeing(nw, old, old_size, scsc, scan + len, last_offset);
                scsc = scan + len;
            }
            if ((len == old_score && len != 0) || len > old_score + 8) break;
            if (old_at(scan + last_offset, scan)) --old_score;
        }
        if (len == old_score && scan != new_size) continue;

        // forward from the previous match; at the slice's end through the
        // data after it as well, as a scan of the whole would go on, so that
        // a stretch that agrees again past a changed one is not cut off
        // where the slice ends (the extension itself stops there)
        i64 s = 0;
        i64 best = 0;
        i64 lenf = 0;
        const i64 reach = scan == new_size ? scan + std::min(after, max_reach) : scan;
        const i64 forward = std::min(reach - last_scan, old_size - last_pos);
        for (i64 i = 0; i < forward;) {
            i64 held = 0;
            const std::uint8_t* const p = nw.ahead(last_scan + i, held);
            const std::uint8_t* const o = old + last_pos + i;
            held = std::min(held, forward - i);
            for (i64 k = 0; k < held; ++k) {
                if (o[k] == p[k]) ++s;
                ++i;
                if (s * 2 - i > best * 2 - lenf) {
                    best = s;
                    lenf = i;
                }
            }
        }
        lenf = std::min(lenf, scan - last_scan);
        // backward from the new one
        i64 lenb = 0;
        if (scan < new_size) {
            s = 0;
            best = 0;
            const i64 backward = std::min(scan - last_scan, pos);
            for (i64 i = 1; i <= backward;) {
                i64 held = 0;
                const std::uint8_t* const end = nw.behind(scan - i + 1, held);
                held = std::min(held, backward - i + 1);
                for (i64 k = 1; k <= held; ++k) {
                    if (old[pos - i] == end[-k]) ++s;
                    if (s * 2 - i > best * 2 - lenb) {
                        best = s;
                        lenb = i;
                    }
                    ++i;
                }
            }
        }
        // where they overlap, split at the best point; both stretches cover
        // the same new bytes
        if (last_scan + lenf > scan - lenb) {
            const i64 overlap = (last_scan + lenf) - (scan - lenb);
            const i64 from = scan - lenb;
            s = 0;
            best = 0;
            i64 lens = 0;
            for (i64 i = 0; i < overlap;) {
                i64 held = 0;
                const std::uint8_t* const p = nw.ahead(from + i, held);
                held = std::min(held, overlap - i);
                for (i64 k = 0; k < held; ++k) {
                    if (p[k] == old[last_pos + lenf - overlap + i]) ++s;
                    if (p[k] == old[pos - lenb + i]) --s;
                    ++i;
                    if (s > best) {
                        best = s;
                        lens = i;
                    }
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }

        const triple t{lenf, (scan - lenb) - (last_scan + lenf), (pos - lenb) - (last_pos + lenf)};
        out.triples.push_back(t);
        out.old_end += t.x + t.z;

        last_scan = scan - lenb;
        last_pos = pos - lenb;
        last_offset = pos - scan;

        if (scan - reported >= step) {
            state.scanned += static_cast<std::uint64_t>(scan - reported);
            reported = scan;
            if (state.stop) return;
        }
    }
    state.scanned += static_cast<std::uint64_t>(new_size - reported);
}

// Runs work(k) for k in [0, count) on threads, while the calling thread
// reports progress() every so often; rethrows the first failure.
void side_by_side(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work,
                  const std::function<void()>& progress, std::atomic<bool>& stop) {
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::condition_variable cv;
    std::exception_ptr failure;
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::size_t running = workers;
    auto body = [&] {
        try {
            while (!stop) {
                const std::size_t k = next++;
                if (k >= count) break;
                work(k);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(m);
            if (!failure) failure = std::current_exception();
            stop = true;
        }
        const std::lock_guard<std::mutex> lock(m);
        --running;
        cv.notify_all();
    };
    {
        detail::worker_pool pool(workers);
        for (unsigned t = 0; t < workers; ++t) pool.submit(body);
        std::unique_lock<std::mutex> lock(m);
        while (running > 0) {
            cv.wait_for(lock, std::chrono::milliseconds(200));
            lock.unlock();
            progress();
            lock.lock();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Compresses pieces handed in order on a few threads; the blocks come out in
// the same order. At most a few pieces wait, and the pieces waiting or being
// compressed hold at most held_limit bytes (one piece of long runs may reach
// tens of MB), so memory stays bounded.
class block_pool {
public:
    static constexpr std::size_t held_limit = std::size_t{64} << 20;

    explicit block_pool(unsigned threads) : limit_(2 * std::size_t{threads}), workers_(threads) {}
    block_pool(const block_pool&) = delete;
    block_pool& operator=(const block_pool&) = delete;

    void submit(bytes&& piece) {
        std::unique_lock<std::mutex> lock(m_);
        const std::size_t size = piece.size();
        cv_.wait(lock, [this, size] {
            return failure_ || (waiting_ < limit_ && (held_ == 0 || held_ + size <= held_limit));
        });
        if (failure_) std::rethrow_exception(failure_);
        const std::size_t index = blocks_.size();
        blocks_.emplace_back();
        ++waiting_;
        held_ += size;
        lock.unlock();
        workers_.submit([this, index, piece = std::move(piece)]() mutable { compress(index, std::move(piece)); });
    }

    std::vector<detail::bz2_block> finish() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return failure_ || (waiting_ == 0 && busy_ == 0); });
        if (failure_) std::rethrow_exception(failure_);
        return std::move(blocks_);
    }

private:
    void compress(std::size_t index, bytes piece) {
        const std::size_t size = piece.size();
        {
            const std::lock_guard<std::mutex> lock(m_);
            --waiting_;
            ++busy_;
        }
        cv_.notify_all();
        detail::bz2_block b;
        std::exception_ptr failed;
        try {
            b = detail::compress_block(piece);
        } catch (...) {
            failed = std::current_exception();
        }
        piece = bytes();
        const std::lock_guard<std::mutex> lock(m_);
        --busy_;
        held_ -= size;
        if (failed && !failure_) failure_ = failed;
        if (!failed) blocks_[index] = std::move(b);
        cv_.notify_all();
    }

    std::size_t limit_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<detail::bz2_block> blocks_;
    std::size_t waiting_ = 0;  // pieces handed in, not yet taken by a thread
    std::size_t busy_ = 0;
    std::size_t held_ = 0;  // bytes of the pieces waiting or being compressed
    std::exception_ptr failure_;
    // last, so that it ends first: its threads finish the blocks they
    // compress, and the pieces not started are dropped
    detail::worker_pool workers_;
};

void offt_out(i64 v, std::uint8_t* p) {
    std::uint64_t y =
        v < 0 ? (static_cast<std::uint64_t>(-(v + 1)) + 1) | (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i, y >>= 8) p[i] = static_cast<std::uint8_t>(y & 0xFF);
}

// One block's stream: what produce() writes into the cutter it is given,
// compressed on threads and appended to out.
void compress_stream(unsigned threads, bytes& out, const std::function<void(detail::bz2_cutter&)>& produce) {
    std::vector<detail::bz2_block> blocks;
    {
        block_pool pool(threads);
        detail::bz2_cutter cutter(detail::writer_raw_limit, [&pool](bytes&& piece) { pool.submit(std::move(piece)); });
        produce(cutter);
        cutter.finish();
        blocks = pool.finish();
    }
    std::vector<const detail::bz2_block*> order;
    for (const detail::bz2_block& b : blocks) order.push_back(&b);
    detail::bz2_stream(order, out);
}

void report(const bsdiff_options& options, const char* name, std::uint64_t done, std::uint64_t total) {
    if (options.progress) options.progress(name, done, total);
}

template <class I>
std::vector<triple> scan_all(std::span<const std::uint8_t> old, const new_data& updated, unsigned threads,
                             std::size_t slices, const bsdiff_options& options) {
    const i64 new_size = updated.size;
    const auto total = static_cast<std::uint64_t>(new_size);
    report(options, "sorting", 0, old.size());
    const suffix_index<I> index(old);
    report(options, "sorting", old.size(), old.size());

    // slice k covers [bounds[k], bounds[k + 1])
    std::vector<i64> bounds(slices + 1);
    const auto count = static_cast<i64>(slices);
    for (i64 k = 0; count > 0 && k <= count; ++k)
        bounds[static_cast<std::size_t>(k)] = new_size / count * k + new_size % count * k / count;

    std::vector<slice_result> results(slices);
    scan_state state;
    report(options, "scanning", 0, total);
    side_by_side(
        slices, threads,
        [&](std::size_t k) {
            new_window nw = updated.from(bounds[k]);
            scan_slice(index, nw, bounds[k + 1] - bounds[k], new_size - bounds[k + 1], results[k], state);
        },
        [&] { report(options, "scanning", state.scanned.load(), total); }, state.stop);

    // Each slice but the last brings the old position back to 0 for the next.
    std::vector<triple> all;
    for (std::size_t k = 0; k < slices; ++k) {
        slice_result& r = results[k];
        if (k + 1 < slices && !r.triples.empty()) r.triples.back().z -= r.old_end;
        all.insert(all.end(), r.triples.begin(), r.triples.end());
        r.triples = std::vector<triple>();
    }
    return all;
}

bytes make_delta(std::span<const std::uint8_t> old, const new_data& updated, const bsdiff_options& options) {
    unsigned threads = options.threads != 0 ? options.threads : platform::usable_cores();
    threads = std::clamp(threads, 1u, 64u);
    const i64 new_size = updated.size;
    std::size_t slices = options.slices;
    if (slices == 0)
        slices = threads == 1
                     ? 1
                     : static_cast<std::size_t>(std::clamp<i64>(new_size / min_slice, 1, slices_per_thread * threads));
    slices = static_cast<std::size_t>(
        std::clamp<i64>(static_cast<i64>(slices), new_size == 0 ? 0 : 1, std::max<i64>(new_size, 1)));

    // 32-bit positions reach 2^31 - 1: the last suffix of 2 GiB of old data
    // would not fit.
    const std::vector<triple> triples = options.wide || old.size() >= (std::size_t{1} << 31) - 1
                                            ? scan_all<saidx64_t>(old, updated, threads, slices, options)
                                            : scan_all<saidx_t>(old, updated, threads, slices, options);

    // The three blocks from the triples, with the index gone.
    std::uint64_t diff_bytes = 0;
    std::uint64_t extra_bytes = 0;
    for (const triple& t : triples) {
        diff_bytes += static_cast<std::uint64_t>(t.x);
        extra_bytes += static_cast<std::uint64_t>(t.y);
    }
    const std::uint64_t total = diff_bytes + extra_bytes;
    bytes delta(32);
    std::memcpy(delta.data(), "BSDIFF40", 8);
    report(options, "compressing", 0, total);
    compress_stream(threads, delta, [&](detail::bz2_cutter& out) {
        std::uint8_t t[24];
        for (const triple& c : triples) {
            offt_out(c.x, t);
            offt_out(c.y, t + 8);
            offt_out(c.z, t + 16);
            out.write(t, sizeof t);
        }
    });
    const auto ctrllen = static_cast<i64>(delta.size() - 32);

    std::uint64_t done = 0;
    auto advance = [&](std::uint64_t n) {
        if ((done + n) / step != done / step) report(options, "compressing", done + n, total);
        done += n;
    };
    compress_stream(threads, delta, [&](detail::bz2_cutter& out) {
        new_window nw = updated.from(0);
        bytes buffer(std::size_t{1} << 16);
        i64 old_pos = 0;
        i64 new_pos = 0;
        for (const triple& c : triples) {
            for (i64 i = 0; i < c.x;) {
                i64 held = 0;
                const std::uint8_t* const a = nw.ahead(new_pos + i, held);
                const auto n = static_cast<std::size_t>(std::min({c.x - i, held, static_cast<i64>(buffer.size())}));
                const std::uint8_t* const b = old.data() + old_pos + i;
                for (std::size_t k = 0; k < n; ++k) buffer[k] = static_cast<std::uint8_t>(a[k] - b[k]);
                out.write(buffer.data(), n);
                i += static_cast<i64>(n);
                advance(n);
            }
            new_pos += c.x + c.y;
            old_pos += c.x + c.z;
        }
    });
    const auto diff_len = static_cast<i64>(delta.size() - 32) - ctrllen;

    compress_stream(threads, delta, [&](detail::bz2_cutter& out) {
        new_window nw = updated.from(0);
        i64 new_pos = 0;
        for (const triple& c : triples) {
            for (i64 i = 0; i < c.y;) {
                i64 held = 0;
                const std::uint8_t* const p = nw.ahead(new_pos + c.x + i, held);
                held = std::min(held, c.y - i);
                out.write(p, static_cast<std::size_t>(held));
                i += held;
            }
            advance(static_cast<std::uint64_t>(c.y));
            new_pos += c.x + c.y;
        }
    });
    offt_out(ctrllen, delta.data() + 8);
    offt_out(diff_len, delta.data() + 16);
    offt_out(updated.size, delta.data() + 24);
    report(options, "compressing", total, total);
    return delta;
}

}  // namespace

bytes make_bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated,
                  const bsdiff_options& options) {
    return make_delta(old, new_data{updated.data(), nullptr, static_cast<i64>(updated.size())}, options);
}

bytes make_bsdiff(std::span<const std::uint8_t> old, const bsdiff_source& updated, const bsdiff_options& options) {
    const i64 window = options.window != 0 ? static_cast<i64>(options.window) : default_window;
    return make_delta(old, new_data{nullptr, &updated, static_cast<i64>(updated.size), window}, options);
}

}  // namespace engine
