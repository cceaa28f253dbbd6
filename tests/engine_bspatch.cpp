#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/bspatch.hpp"
#include "engine/error.hpp"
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

struct triple {
    std::int64_t x, y, z;
};

bytes triples(const std::vector<triple>& ts) {
    bytes out;
    for (const auto& t : ts) out = cat({out, offt(t.x), offt(t.y), offt(t.z)});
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
