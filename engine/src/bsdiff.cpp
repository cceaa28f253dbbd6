// BSDIFF40 delta making (the format is described in bspatch.cpp).
//
// The old data are indexed by their suffix array (libdivsufsort: 32-bit
// positions below 2 GiB, 64-bit above). The new data are then scanned from
// the front: at each position the longest match in the old data is found by
// binary search over the suffixes; a match is taken when it is long and
// differs from simply going on with the old data at the current offset by
// more than a few bytes. Between two taken matches, the stretch that follows
// the previous match is extended forward and the one before the new match
// backward, as long as at least half of their bytes agree with the old data
// (their overlap is split where the agreement is best); what the extensions
// cover becomes diff bytes (new minus old, mostly zeros), what lies between
// them becomes extra bytes, and a control triple records the three lengths.
//
// The new data may be cut into slices scanned on their own, side by side:
// each slice starts with a fresh scan state at old position 0, so the last
// triple of every slice but the last is given the old-position move that
// brings the applier back to 0. Diff and extra bytes are compressed as they
// come, in pieces of one bzip2 block each (bz2writer.hpp) by the thread that
// scanned them, and the pieces of all slices are laid end to end in one
// stream per block.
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
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bz2writer.hpp"
#include "engine/error.hpp"
#include "platform.hpp"

namespace engine {
namespace {

using i64 = std::int64_t;

// A piece of diff bytes is cut at this many input bytes even when it would
// still fit in one block (long runs of zeros), to bound its memory.
constexpr std::size_t rawlimit = std::size_t{8} << 20;
// Slices are at least this large...
constexpr i64 minslice = i64{4} << 20;
// ...and there are this many per thread, so that threads finish together.
constexpr i64 slicesperthread = 4;
// Progress is counted in steps of this many scanned bytes.
constexpr i64 progressstep = i64{1} << 20;

// Length of the common prefix of a[0, an) and b[0, bn), known to be at least from.
i64 matchlen(const std::uint8_t* a, i64 an, const std::uint8_t* b, i64 bn, i64 from) {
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

// The old data and their sorted suffixes.
template <class I>
class suffixindex {
public:
    explicit suffixindex(std::span<const std::uint8_t> old) : old_(old.data()), n_(static_cast<i64>(old.size())) {
        if (n_ == 0) return;
        try {
            sa_ = std::make_unique_for_overwrite<I[]>(static_cast<std::size_t>(n_));
        } catch (const std::bad_alloc&) {
            fail("not enough memory to index " + std::to_string(n_) + " bytes of old data");
        }
        platform::hugepages(sa_.get(), static_cast<std::size_t>(n_) * sizeof(I));
        int rc = 0;
        if constexpr (sizeof(I) == 4)
            rc = divsufsort(old_, sa_.get(), static_cast<saidx_t>(n_));
        else
            rc = divsufsort64(old_, sa_.get(), static_cast<saidx64_t>(n_));
        if (rc != 0) fail("suffix sorting failed (" + std::to_string(rc) + ")");
    }

    const std::uint8_t* old() const { return old_; }
    i64 size() const { return n_; }

    // The longest prefix of p[0, plen) found in the old data: its length,
    // and where it starts in pos (0 when nothing matches at all).
    i64 search(const std::uint8_t* p, i64 plen, i64& pos) const {
        pos = 0;
        if (n_ == 0) return 0;
        i64 lo = 0;
        i64 hi = n_ - 1;
        i64 lolen = common(sa_[lo], p, plen, 0);
        i64 hilen = hi == lo ? lolen : common(sa_[hi], p, plen, 0);
        // Every suffix between lo and hi shares at least min(lolen, hilen)
        // bytes with p, so comparisons start there.
        while (hi - lo >= 2) {
            const i64 mid = lo + (hi - lo) / 2;
            const i64 s = sa_[mid];
            const i64 k = common(s, p, plen, std::min(lolen, hilen));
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
    i64 common(i64 s, const std::uint8_t* p, i64 plen, i64 from) const {
        return matchlen(old_ + s, n_ - s, p, plen, from);
    }

    const std::uint8_t* old_;
    i64 n_;
    std::unique_ptr<I[]> sa_;
};

void offtout(i64 v, std::uint8_t* p) {
    std::uint64_t y = v < 0 ? (static_cast<std::uint64_t>(-(v + 1)) + 1) | (std::uint64_t{1} << 63)
                            : static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i, y >>= 8) p[i] = static_cast<std::uint8_t>(y & 0xFF);
}

i64 offtin(const std::uint8_t* p) {
    std::uint64_t y = 0;
    for (int i = 7; i >= 0; --i) y = (y << 8) | p[i];
    const auto magnitude = static_cast<i64>(y & ~(std::uint64_t{1} << 63));
    return (y >> 63) != 0 ? -magnitude : magnitude;
}

// What one slice produced.
struct sliceresult {
    bytes ctrl;  // the triples, uncompressed
    std::vector<detail::bz2block> diff;
    std::vector<detail::bz2block> extra;
    i64 oldend = 0;  // the applier's old position after the last triple
};

// Shared by the threads of one run.
struct runstate {
    std::atomic<std::uint64_t> scanned{0};
    std::atomic<bool> stop{false};
};

template <class I>
void scanslice(const suffixindex<I>& index, const std::uint8_t* nw, i64 newsize, sliceresult& out,
               runstate& state) {
    const std::uint8_t* const old = index.old();
    const i64 oldsize = index.size();

    detail::bz2cutter diffs(rawlimit, [&out](bytes&& piece) { out.diff.push_back(detail::compressblock(piece)); });
    detail::bz2cutter extras(rawlimit, [&out](bytes&& piece) { out.extra.push_back(detail::compressblock(piece)); });
    bytes buffer(std::size_t{1} << 16);

    i64 scan = 0;
    i64 len = 0;
    i64 pos = 0;
    i64 lastscan = 0;
    i64 lastpos = 0;
    i64 lastoffset = 0;
    i64 reported = 0;
    auto oldat = [&](i64 at, i64 newat) { return at >= 0 && at < oldsize && old[at] == nw[newat]; };

    while (scan < newsize) {
        i64 oldscore = 0;
        i64 scsc = scan += len;
        for (; scan < newsize; ++scan) {
            len = index.search(nw + scan, newsize - scan, pos);
            for (; scsc < scan + len; ++scsc)
                if (oldat(scsc + lastoffset, scsc)) ++oldscore;
            if ((len == oldscore && len != 0) || len > oldscore + 8) break;
            if (oldat(scan + lastoffset, scan)) --oldscore;
        }
        if (len == oldscore && scan != newsize) continue;

        // forward from the previous match
        i64 s = 0;
        i64 best = 0;
        i64 lenf = 0;
        for (i64 i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
            if (old[lastpos + i] == nw[lastscan + i]) ++s;
            ++i;
            if (s * 2 - i > best * 2 - lenf) {
                best = s;
                lenf = i;
            }
        }
        // backward from the new one
        i64 lenb = 0;
        if (scan < newsize) {
            s = 0;
            best = 0;
            for (i64 i = 1; scan >= lastscan + i && pos >= i; ++i) {
                if (old[pos - i] == nw[scan - i]) ++s;
                if (s * 2 - i > best * 2 - lenb) {
                    best = s;
                    lenb = i;
                }
            }
        }
        // where they overlap, split at the best point
        if (lastscan + lenf > scan - lenb) {
            const i64 overlap = (lastscan + lenf) - (scan - lenb);
            s = 0;
            best = 0;
            i64 lens = 0;
            for (i64 i = 0; i < overlap; ++i) {
                if (nw[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i]) ++s;
                if (nw[scan - lenb + i] == old[pos - lenb + i]) --s;
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }

        for (i64 i = 0; i < lenf;) {
            const auto n = static_cast<std::size_t>(std::min<i64>(lenf - i, static_cast<i64>(buffer.size())));
            const std::uint8_t* const a = nw + lastscan + i;
            const std::uint8_t* const b = old + lastpos + i;
            for (std::size_t k = 0; k < n; ++k) buffer[k] = static_cast<std::uint8_t>(a[k] - b[k]);
            diffs.write(buffer.data(), n);
            i += static_cast<i64>(n);
        }
        const i64 extralen = (scan - lenb) - (lastscan + lenf);
        extras.write(nw + lastscan + lenf, static_cast<std::size_t>(extralen));
        const i64 move = (pos - lenb) - (lastpos + lenf);
        std::uint8_t triple[24];
        offtout(lenf, triple);
        offtout(extralen, triple + 8);
        offtout(move, triple + 16);
        out.ctrl.insert(out.ctrl.end(), triple, triple + 24);
        out.oldend += lenf + move;

        lastscan = scan - lenb;
        lastpos = pos - lenb;
        lastoffset = pos - scan;

        if (scan - reported >= progressstep) {
            state.scanned += static_cast<std::uint64_t>(scan - reported);
            reported = scan;
            if (state.stop) return;
        }
    }
    diffs.finish();
    extras.finish();
    state.scanned += static_cast<std::uint64_t>(newsize - reported);
}

// Calls progress now and then while waiting for work to end.
class progressticker {
public:
    explicit progressticker(const progress_report& progress) : progress_(progress) {}

    void step(const char* name, std::uint64_t done, std::uint64_t total) const {
        if (progress_) progress_(name, done, total);
    }

private:
    const progress_report& progress_;
};

template <class I>
bytes makedelta(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated, unsigned threads,
                std::size_t slices, const progressticker& ticker) {
    const auto newsize = static_cast<i64>(updated.size());
    std::vector<sliceresult> results(slices);
    {
        ticker.step("sorting", 0, old.size());
        const suffixindex<I> index(old);
        ticker.step("sorting", old.size(), old.size());

        // slice k covers [bounds[k], bounds[k + 1])
        std::vector<i64> bounds(slices + 1);
        const auto count = static_cast<i64>(slices);
        for (i64 k = 0; count > 0 && k <= count; ++k)
            bounds[static_cast<std::size_t>(k)] = newsize / count * k + newsize % count * k / count;

        runstate state;
        std::atomic<std::size_t> next{0};
        std::mutex m;
        std::condition_variable cv;
        std::size_t running = 0;
        std::exception_ptr failure;
        auto work = [&] {
            try {
                while (!state.stop) {
                    const std::size_t k = next++;
                    if (k >= slices) break;
                    scanslice(index, updated.data() + bounds[k], bounds[k + 1] - bounds[k], results[k], state);
                }
            } catch (...) {
                const std::lock_guard<std::mutex> lock(m);
                if (!failure) failure = std::current_exception();
                state.stop = true;
            }
            const std::lock_guard<std::mutex> lock(m);
            --running;
            cv.notify_all();
        };
        const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(threads, slices));
        std::vector<std::thread> pool;
        ticker.step("scanning", 0, updated.size());
        {
            std::unique_lock<std::mutex> lock(m);
            running = workers;
            for (unsigned t = 0; t < workers; ++t) pool.emplace_back(work);
            while (running > 0) {
                cv.wait_for(lock, std::chrono::milliseconds(200));
                lock.unlock();
                ticker.step("scanning", state.scanned.load(), updated.size());
                lock.lock();
            }
        }
        for (std::thread& t : pool) t.join();
        if (failure) std::rethrow_exception(failure);
    }

    // Control triples: each slice but the last brings the old position back
    // to 0 for the next one.
    ticker.step("compressing", 0, 0);
    bytes ctrl;
    for (std::size_t k = 0; k < slices; ++k) {
        sliceresult& r = results[k];
        if (k + 1 < slices && !r.ctrl.empty()) {
            std::uint8_t* const z = r.ctrl.data() + r.ctrl.size() - 8;
            offtout(offtin(z) - r.oldend, z);
        }
        ctrl.insert(ctrl.end(), r.ctrl.begin(), r.ctrl.end());
        r.ctrl = bytes();
    }
    std::vector<detail::bz2block> ctrlblocks;
    detail::bz2cutter cutter(rawlimit, [&ctrlblocks](bytes&& piece) { ctrlblocks.push_back(detail::compressblock(piece)); });
    cutter.write(ctrl.data(), ctrl.size());
    cutter.finish();

    std::vector<const detail::bz2block*> c;
    std::vector<const detail::bz2block*> d;
    std::vector<const detail::bz2block*> e;
    for (const detail::bz2block& b : ctrlblocks) c.push_back(&b);
    for (const sliceresult& r : results) {
        for (const detail::bz2block& b : r.diff) d.push_back(&b);
        for (const detail::bz2block& b : r.extra) e.push_back(&b);
    }
    bytes delta(32);
    std::memcpy(delta.data(), "BSDIFF40", 8);
    detail::bz2stream(c, delta);
    const auto ctrllen = static_cast<i64>(delta.size() - 32);
    detail::bz2stream(d, delta);
    const auto difflen = static_cast<i64>(delta.size() - 32) - ctrllen;
    detail::bz2stream(e, delta);
    offtout(ctrllen, delta.data() + 8);
    offtout(difflen, delta.data() + 16);
    offtout(newsize, delta.data() + 24);
    ticker.step("compressing", 1, 1);
    return delta;
}

}  // namespace

bytes makebsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated,
                 const bsdiff_options& options) {
    unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
    threads = std::clamp(threads, 1u, 64u);
    const auto newsize = static_cast<i64>(updated.size());
    std::size_t slices = options.slices;
    if (slices == 0)
        slices = threads == 1 ? 1
                              : static_cast<std::size_t>(
                                    std::clamp<i64>(newsize / minslice, 1, slicesperthread * threads));
    slices = static_cast<std::size_t>(std::clamp<i64>(static_cast<i64>(slices), newsize == 0 ? 0 : 1,
                                                      std::max<i64>(newsize, 1)));
    const progressticker ticker(options.progress);
    // 32-bit positions reach 2^31 - 1: the last suffix of 2 GiB of old data
    // would not fit.
    if (options.wide || old.size() >= (std::size_t{1} << 31) - 1)
        return makedelta<saidx64_t>(old, updated, threads, slices, ticker);
    return makedelta<saidx_t>(old, updated, threads, slices, ticker);
}

}  // namespace engine
