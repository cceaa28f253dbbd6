#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/bspatch.hpp"
#include "engine/error.hpp"
#include "systemfeatures.hpp"
#include "tempfolder.hpp"
#include "tools.hpp"

using engine::bytes;
using test_support::cat;
using test_support::noise;

namespace {

// 8-byte sign-magnitude little-endian integer of a BSDIFF40 delta.
bytes offt(std::int64_t v, bool negative_zero = false) {
    std::uint64_t m = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    if (v < 0 || negative_zero) m |= std::uint64_t{1} << 63;
    bytes out(8);
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(m >> (8 * i));
    return out;
}

// One control entry: x bytes of the diff block are added to old bytes, y bytes are copied from the
// extra block, then the old position moves by z.
struct triple {
    std::int64_t x, y, z;
};

bytes triples(const std::vector<triple>& ts) {
    bytes out;
    for (const auto& t : ts)
        for (const std::int64_t v : {t.x, t.y, t.z}) {
            const bytes b = offt(v);
            out.insert(out.end(), b.begin(), b.end());
        }
    return out;
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// A delta from its parts: the header lengths default to the real block sizes.
struct delta {
    bytes ctrl, diff, extra;  // bzip2 blocks as they go into the file
    std::int64_t new_size = 0;
    std::optional<std::int64_t> ctrllen, diff_len;
    bytes magic = text("BSDIFF40");

    bytes build() const {
        return cat({magic, offt(ctrllen.value_or(static_cast<std::int64_t>(ctrl.size()))),
                    offt(diff_len.value_or(static_cast<std::int64_t>(diff.size()))), offt(new_size), ctrl, diff,
                    extra});
    }
};

// A delta of the given blocks, as they go into the file.
bytes raw(const bytes& ctrl, const bytes& diff, const bytes& extra, std::int64_t new_size) {
    delta d;
    d.ctrl = ctrl;
    d.diff = diff;
    d.extra = extra;
    d.new_size = new_size;
    return d.build();
}

delta make(const std::vector<triple>& ts, const bytes& diff, const bytes& extra, std::int64_t new_size) {
    delta d;
    d.ctrl = test_support::bzip2(triples(ts));
    d.diff = test_support::bzip2(diff);
    d.extra = test_support::bzip2(extra);
    d.new_size = new_size;
    return d;
}

bytes corrupt(bytes b, std::size_t at) {
    // XOR with a nonzero value changes the byte whatever it held, and at() throws if the block is
    // too short instead of writing past it.
    b.at(at) ^= 0x55;
    return b;
}

// The new data through the streaming overload; largest is the largest piece
// handed to the sink.
bytes streamed(const bytes& old, const bytes& patch, std::uint64_t& size, std::size_t& largest) {
    bytes out;
    largest = 0;
    size = engine::apply_bsdiff(std::span<const std::uint8_t>(old), std::span<const std::uint8_t>(patch),
                                [&](const std::uint8_t* d, std::size_t n) {
                                    out.insert(out.end(), d, d + n);
                                    largest = std::max(largest, n);
                                });
    return out;
}

const bytes old_bytes = noise(300, 9);

// Old data held in memory that notes the threads its adds run on, and fails
// (as a dump cut shorter does) every add that reaches the position broken.
class watched_old final : public engine::old_data {
public:
    watched_old(const bytes& data, bool concurrent) : data_(data), concurrent_(concurrent) {}
    std::uint64_t size() const override { return data_.size(); }
    const std::uint8_t* at(std::uint64_t pos, std::size_t) override { return data_.data() + pos; }
    void add_to(std::uint64_t pos, std::uint8_t* out, std::size_t n) override {
        {
            const std::lock_guard lock(m_);
            threads_.insert(std::this_thread::get_id());
        }
        if (pos <= broken && broken < pos + n) engine::fail(engine::fault::dump_changed, "the old data lost a page");
        old_data::add_to(pos, out, n);
    }
    bool concurrent_adds() const override { return concurrent_; }

    std::set<std::thread::id> threads() {
        const std::lock_guard lock(m_);
        return threads_;
    }
    std::uint64_t broken = std::numeric_limits<std::uint64_t>::max();

private:
    const bytes& data_;
    bool concurrent_;
    std::mutex m_;
    std::set<std::thread::id> threads_;
};

// A delta of count runs from random places of old (the first from its
// start), and the new data it makes by the rule that old positions outside
// the old data add nothing: diff runs of 1 to
// longest bytes from places up to before bytes before the old data's start
// and after bytes past its end, extra runs of up to most_extra bytes.
struct made_delta {
    bytes patch, updated;
};
made_delta scattered_delta(const bytes& old, int count, std::size_t longest, std::size_t most_extra,
                           std::int64_t before, std::int64_t after, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<triple> ts;
    bytes diff, extra, updated;
    std::int64_t old_pos = 0;
    const auto old_size = static_cast<std::int64_t>(old.size());
    for (int i = 0; i < count; ++i) {
        const auto x = static_cast<std::int64_t>(1 + random() % longest);
        const auto y = static_cast<std::int64_t>(most_extra == 0 ? 0 : random() % (most_extra + 1));
        const std::int64_t next =
            static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(before + old_size + after)) - before;
        ts.push_back({x, y, next - (old_pos + x)});
        const bytes d = noise(static_cast<std::size_t>(x), static_cast<std::uint32_t>(seed + i));
        const bytes e = noise(static_cast<std::size_t>(y), static_cast<std::uint32_t>(seed + count + i));
        diff.insert(diff.end(), d.begin(), d.end());
        extra.insert(extra.end(), e.begin(), e.end());
        for (std::int64_t k = 0; k < x; ++k) {
            const std::int64_t at = old_pos + k;
            const std::uint8_t o = at >= 0 && at < old_size ? old[static_cast<std::size_t>(at)] : 0;
            updated.push_back(static_cast<std::uint8_t>(d[static_cast<std::size_t>(k)] + o));
        }
        updated.insert(updated.end(), e.begin(), e.end());
        old_pos = next;
    }
    return {make(ts, diff, extra, static_cast<std::int64_t>(updated.size())).build(), updated};
}

// The bytes applying patch to old hands on, through apply_bsdiff's old_data
// overload; handed counts them as they go, failure is what it threw.
bytes apply_watched(watched_old& old, const bytes& patch, std::optional<engine::error>& failure) {
    bytes out;
    try {
        engine::apply_bsdiff(old, patch,
                             [&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); });
    } catch (const engine::error& e) {
        failure = e;
    }
    return out;
}

// Deltas whose adds the applier may split over several threads: many small
// scattered runs crossing the ends of its buffers, runs partly before the
// old data or past its end, more runs in one buffer than it notes before
// handing the buffer on, and one run longer than several buffers.
struct split_case {
    const char* name;
    bytes old;
    made_delta delta;
    bool like_bspatch;  // false: bspatch reads memory before the old data there
};
std::vector<split_case> split_cases() {
    const std::size_t mib = std::size_t{1} << 20;
    const bytes old = noise(3 * mib / 2, 11);
    const bytes long_new = noise(5 * mib / 2, 12);
    bytes long_updated = long_new;  // the old data added to its first 1.5 MiB
    for (std::size_t i = 0; i < old.size(); ++i) long_updated[i] = static_cast<std::uint8_t>(long_new[i] + old[i]);
    const auto whole = static_cast<std::int64_t>(long_new.size());
    return {
        {"scattered runs crossing buffer ends", old, scattered_delta(old, 2500, 3000, 200, 0, 0, 1), true},
        {"runs partly past the end", old, scattered_delta(old, 400, 20000, 0, 0, 20000, 2), true},
        {"runs partly before the start", old, scattered_delta(old, 1500, 4000, 50, 3000, 0, 3), false},
        {"tiny runs, many to a buffer", old, scattered_delta(old, 150000, 3, 0, 2, 2, 4), true},
        {"one run over several buffers and past the end",
         old,
         {make({{whole, 0, 0}}, long_new, {}, whole).build(), long_updated},
         true},
    };
}

}  // namespace

// Deltas made by bsdiff give what bspatch gives, through both overloads.
TEST(apply_bsdiff, matches_bspatch_on_real_deltas) {
    const bytes base = noise(20000, 1);
    bytes edited = base;
    for (std::size_t i = 100; i < edited.size(); i += 997) edited[i] ^= 0x21;
    const bytes inserted = cat({bytes(base.begin(), base.begin() + 5000), text("inserted text, not in the old"),
                                bytes(base.begin() + 5000, base.end())});
    const bytes shortened(base.begin() + 3000, base.begin() + 9000);
    bytes large = noise((std::size_t{3} << 20) / 2, 4);  // more than one chunk of new data
    bytes large_old = large;
    for (std::size_t i = 0; i < large_old.size(); i += 4096) large_old[i] ^= 0xFF;

    const struct {
        const char* name;
        bytes old, updated;
    } cases[] = {
        {"same", base, base},           {"edited", base, edited},      {"inserted", base, inserted},
        {"shortened", base, shortened}, {"to one byte", base, {0x42}}, {"from one byte", {0x42}, edited},
        {"large", large_old, large},
    };
    for (const auto& c : cases) {
        const bytes patch = test_support::bsdiff(c.old, c.updated);
        const auto debian = test_support::bspatch(c.old, patch);
        ASSERT_TRUE(debian) << c.name;
        EXPECT_EQ(*debian, c.updated) << c.name;
        EXPECT_EQ(engine::apply_bsdiff(c.old, patch), c.updated) << c.name;
        std::uint64_t size = 0;
        std::size_t largest = 0;
        EXPECT_EQ(streamed(c.old, patch, size, largest), c.updated) << c.name;
        EXPECT_EQ(size, c.updated.size()) << c.name;
        EXPECT_LE(largest, std::size_t{1} << 20) << c.name;  // streamed, not collected whole
    }
}

// A delta applied to other old data still succeeds: its length is fixed by
// the delta, its bytes are what bspatch makes of it.
TEST(apply_bsdiff, otherolddatagivesbspatchsresult) {
    const bytes base = noise(8000, 2);
    bytes edited = base;
    edited[4000] ^= 1;
    const bytes patch = test_support::bsdiff(base, edited);
    for (const bytes& other : {noise(100, 3), noise(20000, 4), bytes{}}) {
        const bytes out = engine::apply_bsdiff(other, patch);
        EXPECT_EQ(out.size(), edited.size());
        EXPECT_EQ(out, test_support::bspatch(other, patch).value());
    }
}

// Edge cases that bspatch accepts: the same output.
TEST(apply_bsdiff, accepts_edge_cases_like_bspatch) {
    const bytes diff4 = bytes{1, 2, 3, 4};
    const auto normal = make({{4, 2, 0}}, diff4, text("xy"), 6);
    auto ctrlgarbage = normal;
    ctrlgarbage.ctrl = cat({ctrlgarbage.ctrl, text("garbage after the end of the stream")});
    auto extra_garbage = normal;
    extra_garbage.extra = cat({extra_garbage.extra, text("trailing bytes")});
    bytes minus_zero = normal.build();
    std::memcpy(minus_zero.data() + 24, offt(0, true).data(), 8);
    minus_zero.resize(32);
    std::memcpy(minus_zero.data() + 8, offt(0).data(), 8);
    std::memcpy(minus_zero.data() + 16, offt(0).data(), 8);

    const struct {
        const char* name;
        bytes patch;
    } cases[] = {
        {"normal", normal.build()},
        {"newsize 0, empty streams", make({}, {}, {}, 0).build()},
        {"newsize 0, no blocks at all", cat({text("BSDIFF40"), offt(0), offt(0), offt(0)})},
        {"newsize -0", minus_zero},
        {"more triples than needed", make({{4, 2, 0}, {7, 7, 7}}, diff4, text("xy"), 6).build()},
        {"garbage after the control stream", ctrlgarbage.build()},
        {"trailing bytes after the extra stream", extra_garbage.build()},
        {"diff stream longer than used", make({{4, 2, 0}}, noise(50, 1), text("xy"), 6).build()},
        {"empty runs", make({{0, 0, 0}, {4, 0, 3}, {0, 2, 0}}, diff4, text("xy"), 6).build()},
        {"seek back before the start", make({{4, 0, -6}, {4, 0, 0}}, noise(8, 2), {}, 8).build()},
        {"seek across the end", make({{4, 0, 294}, {4, 0, 0}}, noise(8, 3), {}, 8).build()},
        {"seek far beyond the end", make({{4, 0, 1'000'000}, {4, 0, 0}}, noise(8, 4), {}, 8).build()},
    };
    for (const auto& c : cases) {
        const auto debian = test_support::bspatch(old_bytes, c.patch);
        ASSERT_TRUE(debian) << c.name;
        bytes out;
        EXPECT_NO_THROW(out = engine::apply_bsdiff(old_bytes, c.patch)) << c.name;
        EXPECT_EQ(out, *debian) << c.name;
    }
}

// Old positions 2^31 or more below zero crash bspatch; here they add nothing,
// like every position outside the old data.
TEST(apply_bsdiff, far_negative_old_position_adds_nothing) {
    const bytes diff = noise(8, 4);
    bytes want = diff;
    for (std::size_t i = 0; i < 4; ++i) want[i] = static_cast<std::uint8_t>(diff[i] + old_bytes[i]);
    for (const std::int64_t seek : {-(std::int64_t{1} << 31), -(std::int64_t{1} << 62), INT64_MIN + 5}) {
        const bytes patch = make({{4, 0, seek}, {4, 0, 0}}, diff, {}, 8).build();
        EXPECT_EQ(engine::apply_bsdiff(old_bytes, patch), want) << seek;
    }
}

// Malformed deltas fail with engine::error. bspatch refuses them too, except
// the ones marked: block lengths past the end are refused even where no byte
// of those blocks would be read, and an old position that overflows is
// refused rather than wrapped.
TEST(apply_bsdiff, refuses_malformed_deltas) {
    const bytes diff4 = bytes{1, 2, 3, 4};
    const auto normal = make({{4, 2, 0}}, diff4, text("xy"), 6);
    const std::int64_t big = INT64_MAX;
    auto with_lens = [&](std::optional<std::int64_t> c, std::optional<std::int64_t> d, std::int64_t n) {
        auto p = normal;
        p.ctrllen = c;
        p.diff_len = d;
        p.new_size = n;
        return p.build();
    };
    auto bad_magic = normal;
    bad_magic.magic = text("BSDIFF41");
    auto not_bzip2 = normal;
    not_bzip2.diff = text("this is not a bzip2 stream");
    const bytes whole = normal.build();
    const bytes one_triple = triples({{4, 2, 0}});

    const struct {
        const char* name;
        bytes patch;
        bool stricter = false;
    } cases[] = {
        {"empty", {}},
        {"header cut short", bytes(whole.begin(), whole.begin() + 31)},
        {"bad magic", bad_magic.build()},
        {"negative control length", with_lens(-1, {}, 6)},
        {"negative diff length", with_lens({}, -1, 6)},
        {"negative new size", with_lens({}, {}, -6)},
        {"control length past the end", with_lens(static_cast<std::int64_t>(whole.size()), {}, 6)},
        {"diff length past the end", with_lens({}, static_cast<std::int64_t>(whole.size()), 6)},
        {"lengths whose sum overflows", with_lens(static_cast<std::int64_t>(normal.ctrl.size()), big, 6)},
        {"huge lengths, new size 0", with_lens(big, big, 0), true},
        {"negative diff run", make({{-4, 2, 0}}, diff4, text("xy"), 6).build()},
        {"negative extra run", make({{4, -2, 0}}, diff4, text("xy"), 6).build()},
        {"diff run past the new size", make({{7, 0, 0}}, noise(7, 1), {}, 6).build()},
        {"extra run past the new size", make({{4, 3, 0}}, diff4, text("xyz"), 6).build()},
        {"huge diff run", make({{big, 0, 0}}, diff4, {}, 6).build()},
        {"huge extra run", make({{4, big, 0}}, diff4, text("xy"), 6).build()},
        {"control stream ends early", make({{4, 2, 0}}, diff4, text("xy"), 12).build()},
        {"control triple cut",
         raw(test_support::bzip2(bytes(one_triple.begin(), one_triple.begin() + 20)), normal.diff, normal.extra, 6)},
        {"diff stream ends early", make({{6, 0, 0}}, diff4, {}, 6).build()},
        {"extra stream ends early", make({{4, 2, 0}}, diff4, text("x"), 6).build()},
        {"extra stream cut", bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(normal.extra.size()) + 12)},
        {"corrupt control stream", raw(corrupt(normal.ctrl, 6), normal.diff, normal.extra, 6)},
        {"corrupt diff stream", raw(normal.ctrl, corrupt(normal.diff, 6), normal.extra, 6)},
        {"corrupt extra stream", raw(normal.ctrl, normal.diff, corrupt(normal.extra, 6), 6)},
        {"diff block not bzip2", not_bzip2.build()},
        {"old position overflows", make({{0, 0, big}, {0, 0, big}, {4, 2, 0}}, diff4, text("xy"), 6).build(), true},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(engine::apply_bsdiff(old_bytes, c.patch), engine::error) << c.name;
        if (!c.stricter) {
            EXPECT_FALSE(test_support::bspatch(old_bytes, c.patch)) << c.name;
        }
    }
}

// Old data that may be read from several threads: whatever the threads
// the adds run on, the bytes are bspatch's, handed on in order (where old
// positions lie before the old data, bspatch adds what memory holds there:
// the rule, that they add nothing, instead).
TEST(apply_bsdiff, split_adds_give_bspatchs_bytes) {
    for (const split_case& c : split_cases()) {
        SCOPED_TRACE(c.name);
        if (c.like_bspatch) {
            EXPECT_EQ(test_support::bspatch(c.old, c.delta.patch), c.delta.updated);
        }
        watched_old old(c.old, true);
        std::optional<engine::error> failure;
        const bytes out = apply_watched(old, c.delta.patch, failure);
        EXPECT_FALSE(failure) << failure->what();
        EXPECT_EQ(out, c.delta.updated);
    }
}

// An add that fails in the middle of a buffer fails the apply with that
// failure, the engine's, and nothing of that buffer or a later one is
// handed on, whether the adds run on other threads or not, and also when
// the delta turns out broken further on (that failure comes later).
TEST(apply_bsdiff, a_failed_add_stops_before_its_buffer) {
    const std::size_t buffer = engine::old_data::piece_limit;
    const bytes old = noise(4 * buffer, 13);
    const bytes updated = noise(4 * buffer, 14);
    // runs of 1000 bytes, each from the same place of the old data
    std::vector<triple> ts(updated.size() / 1000, triple{1000, 0, 0});
    ts.push_back({static_cast<std::int64_t>(updated.size() % 1000), 0, 0});
    bytes diff(updated.size());
    for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = static_cast<std::uint8_t>(updated[i] - old[i]);
    const bytes whole = make(ts, diff, {}, static_cast<std::int64_t>(updated.size())).build();
    // the controls end at 3.5 buffers of the 4 the header announces
    const std::vector<triple> cut(ts.begin(), ts.begin() + static_cast<std::ptrdiff_t>(7 * buffer / 2 / 1000));
    const bytes broken_later = make(cut, diff, {}, static_cast<std::int64_t>(updated.size())).build();
    const std::uint64_t lost = 2 * buffer + buffer / 2 + 123;  // inside the third buffer

    for (const bytes* patch : {&whole, &broken_later}) {
        for (const bool concurrent : {true, false}) {
            SCOPED_TRACE(std::string(patch == &whole ? "whole delta" : "delta broken later") +
                         (concurrent ? ", concurrent adds" : ", adds in turn"));
            watched_old watched(old, concurrent);
            watched.broken = lost;
            std::optional<engine::error> failure;
            const bytes out = apply_watched(watched, *patch, failure);
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->fault(), engine::fault::dump_changed) << failure->what();
            EXPECT_EQ(out.size(), 2 * buffer);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), updated.begin()));
        }
    }
}

// Pinned to one processor, or with old data read through one buffer (a
// dump read piece by piece, the page's file), every add runs on the
// applier's own thread, and the bytes are the same.
TEST(apply_bsdiff, adds_stay_on_the_applying_thread_where_they_must) {
    const split_case c = split_cases().front();
    struct setting {
        const char* name;
        bool one_core, concurrent;
    };
    std::vector<setting> settings = {{"old data read in turn", false, false}};
    if (test_support::one_processor::available()) settings.push_back({"one processor", true, true});
    for (const setting& s : settings) {
        SCOPED_TRACE(s.name);
        std::optional<test_support::one_processor> pinned;
        if (s.one_core) pinned.emplace();
        watched_old old(c.old, s.concurrent);
        std::optional<engine::error> failure;
        const bytes out = apply_watched(old, c.delta.patch, failure);
        pinned.reset();
        EXPECT_FALSE(failure);
        EXPECT_EQ(out, c.delta.updated);
        EXPECT_EQ(old.threads(), std::set<std::thread::id>{std::this_thread::get_id()});
    }
}
