// The in-process tools the Windows tests use, checked here against the
// commands they stand in for: Debian's bsdiff, bspatch, bzip2 and openssl.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "inprocess_tools.hpp"
#include "tempfolder.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using test_support::cat;
using test_support::noise;
namespace in_process = test_support::in_process;

// The characters as they are, without a terminating zero.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// Noise, text and runs, in pieces of varied length.
bytes mixed(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    bytes out;
    while (out.size() < n) {
        // Pieces are 100 to 100099 bytes long; the min cuts the last one so that the result has
        // exactly n bytes.
        const std::size_t len = std::min<std::size_t>(n - out.size(), 100 + rng() % 100000);
        switch (rng() % 3) {
            case 0: {
                // The piece's seed comes from rng too, so the whole result depends on n and seed
                // alone and a failure can be repeated.
                const bytes b = noise(len, rng());
                out.insert(out.end(), b.begin(), b.end());
                break;
            }
            case 1: {
                static const std::string words = "les données du jeu\n";
                for (std::size_t i = 0; i < len; ++i) out.push_back(static_cast<std::uint8_t>(words[i % words.size()]));
                break;
            }
            default:
                out.insert(out.end(), len, static_cast<std::uint8_t>(rng()));
        }
    }
    return out;
}

// unit must not be empty, or the loop would never end for n above 0.
bytes repeated(const bytes& unit, std::size_t n) {
    bytes out;
    while (out.size() < n) out.insert(out.end(), unit.begin(), unit.end());
    // The last copy can overshoot: "abc" to 1048576 bytes takes 349526 copies, 1048578 bytes, and
    // loses the last 2.
    out.resize(n);
    return out;
}

// A named case. The name only labels failures and need not be unique: damaged gives many entries
// the same one, which is why the size is printed beside it in places.
struct input {
    const char* name;
    bytes data;
};

// The inputs every tool is tried on.
const std::vector<input>& inputs() {
    // Built once, at the first call, and shared by the tests; one that wants more cases adds them
    // to its own copy.
    static const std::vector<input> all = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"short text", text("Le jeu patché, version 1.1\n")},
        {"random", noise(200000, 1)},
        {"one byte repeated", bytes(2u << 20, 0)},
        {"short pattern repeated", repeated(text("abc"), 1u << 20)},  // block sorting's slow path
        {"large, several blocks", mixed(3u << 20, 2)},
    };
    return all;
}

// Every bit of b flipped at a spread of places, and b cut at a spread of
// lengths.
std::vector<input> damaged(const bytes& b) {
    std::vector<input> out;
    // Up to 193 bytes the step is 1 and each byte is hit; 1000 bytes give step 10 and 100 places.
    // The max keeps the step from being 0, which would loop for ever.
    const std::size_t step = std::max<std::size_t>(1, b.size() / 97);
    for (std::size_t at = 0; at < b.size(); at += step) {
        bytes flipped = b;
        // The position picks the bit: byte 10 has bit 2 flipped. An empty b yields no cases.
        flipped[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
        out.push_back({"bit flipped", flipped});
        // Keeps the bytes before at, so the first cut is the empty input and the uncut b is never
        // among them.
        out.push_back({"cut", bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at))});
    }
    return out;
}

// ---------------------------------------------------------------- bzip2

TEST(in_process_bzip2, same_bytes_as_the_command_at_every_level_tried) {
    for (const auto& in : inputs()) {
        for (int level : {1, 5, 9}) {
            const bytes mine = in_process::bzip2(in.data, level);
            // The compressed bytes themselves must match, not just decode alike; the next check
            // then takes them back to the input.
            EXPECT_TRUE(mine == test_support::bzip2(in.data, level)) << in.name << ", level " << level;
            EXPECT_TRUE(in_process::bunzip2(mine) == in.data) << in.name << ", level " << level;
        }
    }
}

TEST(in_process_bzip2, decodes_like_the_command) {
    const bytes hello = test_support::bzip2(text("hello\n"));
    // Low level and varied data make several blocks, so that damage can also fall in a later
    // block, after earlier ones have decoded.
    const bytes big = test_support::bzip2(mixed(400000, 3), 1);  // blocks of 100 kB
    std::vector<input> streams = {
        {"one stream", hello},
        {"several blocks", big},
        {"empty stream", test_support::bzip2({})},
        {"two streams", cat({hello, big})},
        {"garbage after the end", cat({hello, text("garbage")})},
        {"a B after the end", cat({hello, text("B")})},
        {"a broken stream after the end", cat({hello, bytes(hello.begin(), hello.end() - 3)})},
        {"empty", {}},
        {"not bzip2", text("hello\n")},
        {"header only", text("BZh9")},
    };
    for (auto& d : damaged(hello)) streams.push_back(std::move(d));
    for (auto& d : damaged(big)) streams.push_back(std::move(d));
    int refused = 0;
    for (const auto& s : streams) {
        // The command decides what is right for each stream. Comparing the optionals checks both
        // the verdict and the bytes: a refusal differs from a success with empty output.
        const auto want = test_support::bunzip2(s.data);
        EXPECT_TRUE(in_process::bunzip2(s.data) == want) << s.name << " (" << s.data.size() << " bytes)";
        refused += want ? 0 : 1;
    }
    // Agreement alone would also hold if both sides accepted everything.
    EXPECT_GT(refused, 100);  // the damage was seen
}

// ---------------------------------------------------------------- openssl enc

TEST(in_process_aes, same_cipher_text_as_openssl_enc) {
    const std::array<std::uint8_t, 16> key = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                              0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    std::array<std::uint8_t, 16> iv{};
    // Bytes 0xf0 down to 0xe1, all different, so that a mix-up in their order changes the cipher
    // text.
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(0xf0 - i);
    std::vector<input> plains = inputs();
    // With padding, 15 bytes become 16, but 16 become 32, since a full block of padding is added;
    // 17 also become 32.
    for (std::size_t n : {15u, 16u, 17u, 32u}) plains.push_back({"near a block boundary", noise(n, 9)});
    for (const auto& p : plains) {
        for (bool pad : {true, false}) {
            const auto want = test_support::aes128_cbc(p.data, key, iv, pad);
            // Checks the command itself: without padding it must refuse lengths that are not whole
            // blocks. The empty input passes, as 0 % 16 is 0.
            EXPECT_EQ(want.has_value(), pad || p.data.size() % 16 == 0) << p.name;
            EXPECT_TRUE(in_process::aes128_cbc(p.data, key, iv, pad) == want)
                << p.name << " (" << p.data.size() << " bytes), pad " << pad;
        }
    }
}

// ---------------------------------------------------------------- bsdiff and bspatch

struct pair {
    const char* name;
    bytes old, updated;
};

std::vector<pair> pairs() {
    const bytes base = mixed(60000, 4);
    bytes edited = base;
    // Changes 61 single bytes, at 100, 1097 and so on, leaving long stretches that match but for a
    // byte here and there.
    for (std::size_t i = 100; i < edited.size(); i += 997) edited[i] ^= 0x21;
    // The second half comes first, then the new text, then the first half, so matching it means
    // going back in the old data.
    const bytes moved = cat({bytes(base.begin() + 30000, base.end()), text("new in the middle"),
                             bytes(base.begin(), base.begin() + 30000)});
    const bytes large = mixed(3u << 20, 5);
    bytes large_edited = large;
    // 768 changed bytes, one in each 4096.
    for (std::size_t i = 0; i < large_edited.size(); i += 4096) large_edited[i] ^= 0xFF;
    return {
        {"both empty", {}, {}},
        {"from empty", {}, base},
        {"to empty", base, {}},
        {"same", base, base},
        {"edited", base, edited},
        {"pieces moved, text inserted", base, moved},
        {"unrelated", noise(5000, 6), noise(7000, 7)},
        {"to one byte", base, {0x42}},
        {"repetitive", bytes(100000, 7), repeated(text("abc"), 150000)},
        {"large", large, large_edited},
    };
}

// Each delta, made by either bsdiff, gives the new data through either
// bspatch.
TEST(in_process_bsdiff, deltas_either_bspatch_applies) {
    for (const auto& p : pairs()) {
        const bytes mine = in_process::bsdiff(p.old, p.updated);
        EXPECT_TRUE(test_support::bspatch(p.old, mine) == p.updated) << p.name;
        EXPECT_TRUE(in_process::bspatch(p.old, mine) == p.updated) << p.name;
        if (!p.old.empty() && !p.updated.empty()) {  // bsdiff cannot read empty files
            const bytes theirs = test_support::bsdiff(p.old, p.updated);
            EXPECT_TRUE(in_process::bspatch(p.old, theirs) == p.updated) << p.name;
        }
        // not the trivial delta: the matches are found
        if (std::string(p.name) == "edited" || std::string(p.name) == "large") {
            // A delta that just carried the new data would not need any match to pass the checks
            // above. For "edited" the limit is 15000 bytes of 60000.
            EXPECT_LT(mine.size(), p.updated.size() / 4) << p.name;
        }
    }
}

// 8-byte sign-magnitude little-endian number of a delta.
bytes offt(std::int64_t v) {
    // Negating v directly would overflow for INT64_MIN, so 1 is added before and after. For -6:
    // -(-6 + 1) is 5, plus 1 is 6; the sign then goes into bit 63, giving the bytes 06 00 00 00 00
    // 00 00 80.
    std::uint64_t m = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    if (v < 0) m |= std::uint64_t{1} << 63;
    bytes out(8);
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(m >> (8 * i));
    return out;
}

struct triple {
    std::int64_t x, y, z;
};

// Builds a delta without checking that its parts agree, so that the cases can make impossible
// ones: new_size is written as given, whatever the runs add up to. The header takes 32 bytes: the
// magic, then the compressed control and diff lengths and the new size at 8, 16 and 24. The three
// bzip2 streams follow.
bytes delta(const std::vector<triple>& ts, const bytes& diff, const bytes& extra, std::int64_t new_size) {
    bytes ctrl;
    for (const auto& t : ts) ctrl = cat({ctrl, offt(t.x), offt(t.y), offt(t.z)});
    const bytes c = test_support::bzip2(ctrl), d = test_support::bzip2(diff), e = test_support::bzip2(extra);
    return cat({text("BSDIFF40"), offt(static_cast<std::int64_t>(c.size())), offt(static_cast<std::int64_t>(d.size())),
                offt(new_size), c, d, e});
}

// On deltas made by hand and on damaged ones, the reference applier accepts
// what bspatch accepts, with the same output, and refuses what it refuses.
TEST(in_process_bspatch, accepts_and_refuses_like_bspatch) {
    const bytes old = noise(300, 9);
    const bytes d4 = {1, 2, 3, 4};
    // Made for another old file of 3000 bytes, yet applied below to the 300 bytes of old. The
    // output means nothing; both appliers just have to agree on it, reads past the end of old
    // included.
    const bytes real = test_support::bsdiff(mixed(3000, 10), mixed(3500, 11));
    // The valid base case: 4 bytes from the diff stream and 2 from the extra stream make the 6 of
    // the new size.
    const bytes normal = delta({{4, 2, 0}}, d4, text("xy"), 6);
    const std::int64_t big = INT64_MAX;
    // Returns a copy of normal with one header number replaced; at is 8, 16 or 24, and the streams
    // stay untouched.
    const auto with_header = [&normal](std::size_t at, std::int64_t v) {
        bytes b = normal;
        const bytes n = offt(v);
        std::copy(n.begin(), n.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    // Most cases change one thing in normal. The seeks case starts at 0 in old: 4 bytes read and
    // -6 lead to -2, 4 more and +400 lead to 402, past the 300 bytes, and the three runs of 4
    // still fill the 12 of the new size. The overflow case puts INT64_MAX in the diff length, so
    // adding the header and control lengths to it exceeds 64 signed bits.
    std::vector<input> cases = {
        {"normal", normal},
        {"real", real},
        {"newsize 0, nothing after the header", cat({text("BSDIFF40"), offt(0), offt(0), offt(0)})},
        {"newsize 0, garbage after the header", cat({text("BSDIFF40"), offt(5), offt(9), offt(0), noise(40, 1)})},
        {"more triples than needed", delta({{4, 2, 0}, {7, 7, 7}}, d4, text("xy"), 6)},
        {"empty runs", delta({{0, 0, 0}, {4, 0, 3}, {0, 2, 0}}, d4, text("xy"), 6)},
        {"seeks before the start and past the end", delta({{4, 0, -6}, {4, 0, 400}, {4, 0, 0}}, noise(12, 2), {}, 12)},
        {"garbage after the streams", cat({normal, text("trailing")})},
        {"bad magic", cat({text("BSDIFF41"), bytes(normal.begin() + 8, normal.end())})},
        {"negative control length", with_header(8, -1)},
        {"negative diff length", with_header(16, -1)},
        {"negative new size", with_header(24, -6)},
        {"control length past the end", with_header(8, static_cast<std::int64_t>(normal.size()))},
        {"lengths whose sum overflows", with_header(16, big)},
        {"negative diff run", delta({{-4, 2, 0}}, d4, text("xy"), 6)},
        {"negative extra run", delta({{4, -2, 0}}, d4, text("xy"), 6)},
        {"diff run past the new size", delta({{7, 0, 0}}, noise(7, 1), {}, 6)},
        {"extra run past the new size", delta({{4, 3, 0}}, d4, text("xyz"), 6)},
        {"control stream ends early", delta({{4, 2, 0}}, d4, text("xy"), 12)},
        {"diff stream ends early", delta({{6, 0, 0}}, d4, {}, 6)},
        {"extra stream ends early", delta({{4, 2, 0}}, d4, text("x"), 6)},
    };
    // The damage hits header and streams alike, and the cuts include lengths shorter than the
    // 32-byte header.
    for (auto& d : damaged(normal)) cases.push_back(std::move(d));
    for (auto& d : damaged(real)) cases.push_back(std::move(d));
    int refused = 0;
    for (const auto& c : cases) {
        // The command's answer is the expected one, so a damaged delta that it still accepts must
        // be accepted here with the same output.
        const auto want = test_support::bspatch(old, c.data);
        EXPECT_TRUE(in_process::bspatch(old, c.data) == want)
            << c.name << " (" << c.data.size() << " bytes), bspatch " << (want ? "accepts" : "refuses");
        refused += want ? 0 : 1;
    }
    EXPECT_GT(refused, 100);
}

}  // namespace
