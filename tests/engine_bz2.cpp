// bzip2 stream readers: the marker scan, and the parallel reader against the
// bzip2 command line and the plain reader, on intact, corrupt and cut streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bzip2/bz2blockdecoder.hpp"
#include "bzip2/bz2memory.hpp"
#include "bzip2/bz2par.hpp"
#include "bzip2/bz2reader.hpp"
#include "engine/error.hpp"
#include "engine/progress.hpp"
#include "tempfolder.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using engine::detail::bz2_marker;
using engine::detail::bz2_marker_scan;
using engine::detail::bz2_reader;
using engine::detail::bz2par_stats;
using engine::detail::bz2par_tuning;
using namespace test_support;

constexpr std::uint64_t block_magic = 0x314159265359;
constexpr std::uint64_t end_magic = 0x177245385090;

// ---------------------------------------------------------------- helpers

void put_bits(bytes& b, std::uint64_t bit, std::uint64_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        const std::uint64_t at = bit + i;
        const auto mask = static_cast<std::uint8_t>(0x80u >> (at % 8));
        if ((value >> (count - 1 - i) & 1) != 0)
            b[at / 8] |= mask;
        else
            b[at / 8] = static_cast<std::uint8_t>(b[at / 8] & ~mask);
    }
}

std::uint64_t get_bits(const bytes& b, std::uint64_t bit, unsigned count) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i) v = (v << 1) | ((b[(bit + i) / 8] >> (7 - (bit + i) % 8)) & 1);
    return v;
}

// Every marker pattern, one bit position after the other.
std::vector<bz2_marker> naive_scan(const bytes& b, std::uint64_t from) {
    std::vector<bz2_marker> found;
    for (std::uint64_t bit = from; bit + 48 <= b.size() * 8; ++bit) {
        const std::uint64_t v = get_bits(b, bit, 48);
        if (v == block_magic || v == end_magic) found.push_back({bit, v == end_magic});
    }
    return found;
}

std::vector<bz2_marker> scan_all(const bytes& b, std::uint64_t from = 0) {
    bz2_marker_scan scan(b, from);
    std::vector<bz2_marker> found;
    while (auto m = scan.next()) found.push_back(*m);
    return found;
}

// Noise, text, runs of one byte and of zeros, in pieces of varied length.
bytes mixed(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    bytes out;
    out.reserve(n);
    while (out.size() < n) {
        const std::size_t len = std::min<std::size_t>(n - out.size(), 1000 + rng() % 200000);
        switch (rng() % 4) {
            case 0:
                for (std::size_t i = 0; i < len; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
                break;
            case 1: {
                static const char* words[] = {"patch ", "romfs ", "le ", "jeu ", "données ", "bloc\n", "0x1F ", "de "};
                for (std::size_t k = 0; k < len / 6 && out.size() < n; ++k) {
                    const char* w = words[rng() % 8];
                    out.insert(out.end(), w, w + std::min(std::strlen(w), n - out.size()));
                }
                break;
            }
            case 2:
                out.insert(out.end(), len, static_cast<std::uint8_t>(rng()));
                break;
            default:
                out.insert(out.end(), len, 0);
        }
    }
    return out;
}

bytes compress(const bytes& data, int level) { return test_support::bzip2(data, level); }

// Everything a reader hands out, read by chunks until a short read or a failure.
struct outcome {
    bytes data;
    std::vector<std::size_t> reads;  // what each call returned
    bool failed = false;
    std::string message;
};

// reads: the size of each call, the last one repeated.
outcome drain(bz2_reader& r, const std::vector<std::size_t>& reads) {
    outcome o;
    try {
        for (std::size_t i = 0;; ++i) {
            const std::size_t chunk = reads[std::min(i, reads.size() - 1)];
            bytes buf(chunk);
            const std::size_t n = r.read(buf.data(), chunk);
            o.reads.push_back(n);
            o.data.insert(o.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (n < chunk) break;
        }
    } catch (const engine::error& e) {
        o.failed = true;
        o.message = e.what();
    }
    return o;
}

void expect_same(const outcome& got, const outcome& want, const std::string& what) {
    EXPECT_EQ(got.failed, want.failed) << what;
    EXPECT_EQ(got.message, want.message) << what;
    EXPECT_EQ(got.reads, want.reads) << what;
    EXPECT_TRUE(got.data == want.data) << what << ": " << got.data.size() << " bytes, want " << want.data.size();
}

outcome read_parallel(const bytes& stream, bz2par_tuning tuning, const std::vector<std::size_t>& reads,
                      bz2par_stats* stats = nullptr) {
    tuning.stats = stats;
    const auto r = engine::detail::open_bz2_parallel(stream, tuning);
    return drain(*r, reads);
}

outcome read_plain(const bytes& stream, const std::vector<std::size_t>& reads) {
    const auto r = engine::detail::open_bz2(stream);
    return drain(*r, reads);
}

bz2par_tuning threads(unsigned n) {
    bz2par_tuning t;
    t.threads = n;
    return t;
}

// A few MiB of mixed data and its streams; level 1 gives blocks of 100 kB.
struct corpus {
    bytes data = mixed(3u << 20, 7);
    bytes level1 = compress(data, 1);
    bytes level9 = compress(data, 9);
    // for the many readings of damaged copies
    bytes small_data = mixed(1u << 20, 5);
    bytes small = compress(small_data, 1);
};

const corpus& samples() {
    static const corpus c;
    return c;
}

// The real markers of an intact stream: the scan finds no false one in it
// (checked by the tests that use them).
std::vector<bz2_marker> markers_of(const bytes& stream) { return scan_all(stream, 32); }

// The decoded size of each block of an intact stream, each block wrapped as
// a stream of its own.
std::vector<std::size_t> block_sizes(const bytes& stream) {
    const auto m = markers_of(stream);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i + 1 < m.size(); ++i) {
        const std::uint64_t nbits = m[i + 1].bit - m[i].bit;
        bytes one((32 + nbits + 80 + 7) / 8, 0);
        std::copy(stream.begin(), stream.begin() + 4, one.begin());
        for (std::uint64_t k = 0; k < nbits; ++k) put_bits(one, 32 + k, get_bits(stream, m[i].bit + k, 1), 1);
        put_bits(one, 32 + nbits, end_magic, 48);
        put_bits(one, 32 + nbits + 48, get_bits(stream, m[i].bit + 48, 32), 32);
        sizes.push_back(read_plain(one, {1 << 20}).data.size());
    }
    return sizes;
}

// ---------------------------------------------------------------- marker scan

TEST(bz2_marker_scan, finds_planted_markers_at_every_bit_offset) {
    // markers at each offset within a byte, back to back, and ending on the last bit
    bytes b(64, 0);
    const std::vector<bz2_marker> planted = {{0, false},   {57, true},   {106, false}, {155, false}, {204, true},
                                             {253, false}, {302, false}, {351, true},  {464, false}};
    for (const auto& m : planted) put_bits(b, m.bit, m.end ? end_magic : block_magic, 48);
    EXPECT_EQ(scan_all(b), planted);
    EXPECT_EQ(naive_scan(b, 0), planted);

    // from a bit: markers that start before it are not reported
    EXPECT_EQ(scan_all(b, 58), std::vector<bz2_marker>(planted.begin() + 2, planted.end()));
    EXPECT_EQ(scan_all(b, 57), std::vector<bz2_marker>(planted.begin() + 1, planted.end()));

    // a marker missing its last bit is none
    bytes cut(b.begin(), b.end() - 1);
    put_bits(cut, 456, block_magic >> 8, 40);
    EXPECT_EQ(scan_all(cut), std::vector<bz2_marker>(planted.begin(), planted.end() - 1));
    EXPECT_TRUE(scan_all(bytes{}).empty());
    EXPECT_TRUE(scan_all(bytes(5, 0x31)).empty());
}

TEST(bz2_marker_scan, agrees_with_a_bit_by_bit_scan_on_noise) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        bytes b = noise(20000, seed);
        std::mt19937 rng(seed);
        for (int i = 0; i < 60; ++i) {
            const std::uint64_t bit = rng() % (b.size() * 8 - 48);
            put_bits(b, bit, (rng() & 1) != 0 ? end_magic : block_magic, 48);
        }
        const std::uint64_t from = rng() % 1000;
        EXPECT_EQ(scan_all(b, from), naive_scan(b, from)) << "seed " << seed;
    }
}

// ---------------------------------------------------------------- intact streams

TEST(bz2_parallel, decodes_like_the_bzip2_tool) {
    const corpus& c = samples();
    ASSERT_GT(markers_of(c.level1).size(), 10u);
    ASSERT_GE(markers_of(c.level9).size(), 3u);
    ASSERT_TRUE(test_support::bunzip2(c.level1) == c.data);
    struct row {
        const bytes* stream;
        unsigned threads;
        std::size_t chunk;
    };
    const std::vector<row> rows = {
        {&c.level1, 1, 1 << 20}, {&c.level1, 2, 1 << 20}, {&c.level1, 4, 4099},     {&c.level1, 0, 65536},
        {&c.level9, 1, 1 << 20}, {&c.level9, 3, 65536},   {&c.level9, 0, 10 << 20},
    };
    for (const auto& r : rows) {
        const std::string what = "level " + std::string(1, static_cast<char>((*r.stream)[3])) + ", " +
                                 std::to_string(r.threads) + " threads, reads of " + std::to_string(r.chunk);
        bz2par_stats stats;
        const outcome got = read_parallel(*r.stream, threads(r.threads), {r.chunk}, &stats);
        EXPECT_FALSE(got.failed) << what << ": " << got.message;
        EXPECT_TRUE(got.data == c.data) << what;
        EXPECT_FALSE(stats.plain) << what;
        EXPECT_EQ(stats.blocks, markers_of(*r.stream).size() - 1) << what;
    }
}

TEST(bz2_parallel, large_blocks_are_handed_out_in_pieces_as_they_decode) {
    // runs of one byte: level-1 blocks of up to 5 MB
    bytes data = mixed(1 << 20, 3);
    data.insert(data.end(), 12u << 20, 0);
    const bytes more = mixed(1 << 20, 4);
    data.insert(data.end(), more.begin(), more.end());
    const bytes stream = compress(data, 1);
    const auto sizes = block_sizes(stream);
    const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
    ASSERT_GT(largest, std::size_t{2} << 20);
    struct row {
        std::size_t keep, window;
    };
    // handed out from keep bytes on while they decode, or once whole
    const std::vector<row> rows = {{1 << 20, 1}, {1 << 20, 3}, {largest, 2}, {largest - 1, 2}};
    for (const auto& r : rows) {
        bz2par_tuning t = threads(2);
        t.keep = r.keep;
        t.window = r.window;
        bz2par_stats stats;
        const outcome got = read_parallel(stream, t, {3 << 20}, &stats);
        EXPECT_FALSE(got.failed) << got.message;
        EXPECT_TRUE(got.data == data) << "keep " << r.keep << ", window " << r.window;
        EXPECT_FALSE(stats.plain);
    }
}

TEST(bz2_parallel, empty_stream) {
    const bytes stream = compress({}, 9);
    bz2par_stats stats;
    const outcome got = read_parallel(stream, threads(2), {100}, &stats);
    EXPECT_FALSE(got.failed);
    EXPECT_TRUE(got.data.empty());
    EXPECT_FALSE(stats.plain);
}

TEST(bz2_parallel, false_markers_inside_blocks_are_joined) {
    // Compressed bits that happen to hold a marker pattern are stood in for by
    // decoys: positions the reader treats as found by the scan.
    const bytes& s = samples().level1;
    const auto real = markers_of(s);
    const std::uint64_t b2 = real[2].bit, b3 = real[3].bit, b4 = real[4].bit;
    const std::uint64_t last = real[real.size() - 2].bit, end = real.back().bit;
    struct row {
        const char* name;
        std::vector<bz2_marker> decoys;
        std::size_t joins;
    };
    const std::vector<row> rows = {
        {"block marker in a block", {{(b2 + b3) / 2, false}}, 1},
        {"end marker in a block", {{(b2 + b3) / 2, true}}, 1},
        {"just after a block's marker", {{b2 + 1, false}}, 1},
        {"in its CRC", {{b2 + 60, true}}, 1},
        {"one bit before the next block", {{b3 - 1, false}}, 1},
        {"three in one block", {{b2 + 100, false}, {b2 + 5000, true}, {b3 - 8, false}}, 1},
        {"in two blocks", {{(b2 + b3) / 2, false}, {(b3 + b4) / 2, true}}, 2},
        {"in the last block", {{(last + end) / 2, false}}, 1},
        {"over the end marker", {{end + 3, false}, {end + 50, false}}, 0},
    };
    for (const auto& r : rows) {
        for (unsigned n : {1u, 3u}) {
            bz2par_tuning t = threads(n);
            t.decoys = r.decoys;
            bz2par_stats stats;
            const outcome got = read_parallel(s, t, {1 << 20}, &stats);
            EXPECT_FALSE(got.failed) << r.name << ": " << got.message;
            EXPECT_TRUE(got.data == samples().data) << r.name;
            EXPECT_FALSE(stats.plain) << r.name;
            EXPECT_EQ(stats.joins, r.joins) << r.name;
            EXPECT_EQ(stats.blocks, real.size() - 1) << r.name;
        }
    }
}

TEST(bz2_parallel, too_many_false_markers_in_one_block_hand_over_to_the_plain_reader) {
    const bytes& s = samples().level1;
    const auto real = markers_of(s);
    bz2par_tuning t = threads(2);
    for (std::uint64_t k = 1; k <= 40; ++k) t.decoys.push_back({real[5].bit + k * 997, false});
    bz2par_stats stats;
    const outcome got = read_parallel(s, t, {1 << 20}, &stats);
    EXPECT_FALSE(got.failed) << got.message;
    EXPECT_TRUE(got.data == samples().data);
    EXPECT_TRUE(stats.plain);
    EXPECT_EQ(stats.blocks, 5u);
}

// ---------------------------------------------------------------- damaged streams

bytes flip_bit(bytes b, std::uint64_t bit) {
    b[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    return b;
}

bytes cut(const bytes& b, std::size_t n) { return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

TEST(bz2_parallel, damaged_streams_read_like_the_plain_reader) {
    const bytes& s = samples().small;
    const auto real = markers_of(s);
    ASSERT_GE(real.size(), 6u);
    const std::uint64_t b3 = real[3].bit, b4 = real[4].bit;
    const std::uint64_t last = real[real.size() - 2].bit, end = real.back().bit;
    bytes relabelled = samples().level9;
    relabelled[3] = '1';
    bytes level0 = s;
    level0[3] = '0';
    bytes bad_header = s;
    bad_header[1] = 'z';
    const bytes hello = {'h', 'e', 'l', 'l', 'o'};
    bytes empty_map = s;  // after marker, CRC, randomised bit and origin pointer
    put_bits(empty_map, b3 + 48 + 32 + 1 + 24, 0, 16);

    struct row {
        const char* name;
        bytes stream;
        bool plain;  // the plain reader takes over
    };
    const std::vector<row> rows = {
        {"intact", s, false},
        {"bit flipped in a block", flip_bit(s, (b3 + b4) / 2), true},
        {"bit flipped in a block's CRC", flip_bit(s, b3 + 48 + 7), true},
        {"bit flipped in a block marker", flip_bit(s, b3 + 20), true},
        {"a block's symbol map emptied", empty_map, true},
        {"bit flipped in the last block", flip_bit(s, (last + end) / 2), true},
        {"bit flipped in the end marker", flip_bit(s, end + 1), true},
        {"bit flipped in the combined CRC", flip_bit(s, end + 48 + 31), true},
        {"cut inside a block", cut(s, static_cast<std::size_t>((b3 + b4) / 16)), true},
        {"cut just after the last block", cut(s, static_cast<std::size_t>((end + 7) / 8)), true},
        {"cut inside the end marker", cut(s, static_cast<std::size_t>(end / 8 + 3)), true},
        {"cut inside the combined CRC", cut(s, static_cast<std::size_t>((end + 48) / 8 + 2)), true},
        {"header only", cut(s, 4), true},
        {"three bytes", cut(s, 3), true},
        {"empty input", {}, true},
        {"not bzip2", hello, true},
        {"bad header", bad_header, true},
        {"level 0", level0, true},
        {"blocks larger than the level allows", relabelled, true},
        {"first block marker damaged", flip_bit(s, 34), true},
        {"garbage after the end", cat({s, noise(5000, 9)}), false},
        {"a second stream after the end", cat({s, samples().small}), false},
    };
    // libbz2 checks what follows a block as soon as its last byte is handed
    // out: reads that end right before the damaged block or at the end of the
    // data must fail (or not) in the same call
    const auto sizes = block_sizes(s);
    const auto up_to = [&sizes](std::size_t blocks) {
        std::size_t sum = 0;
        for (std::size_t i = 0; i < blocks; ++i) sum += sizes[i];
        return sum;
    };
    const std::vector<std::vector<std::size_t>> patterns = {
        {1 << 20}, {4099}, {up_to(3), 1 << 20}, {up_to(sizes.size() - 1), 1 << 20}, {up_to(sizes.size())}};
    for (const auto& r : rows) {
        for (const auto& reads : patterns) {
            const std::string what = std::string(r.name) + ", reads of " + std::to_string(reads[0]);
            bz2par_stats stats;
            const outcome want = read_plain(r.stream, reads);
            const outcome got = read_parallel(r.stream, threads(3), reads, &stats);
            expect_same(got, want, what);
            EXPECT_EQ(stats.plain, r.plain) << what;
        }
    }
}

// A large block is handed out in pieces while it still decodes, and waits
// for room when the decoded bytes reach the budget: damage found there, a
// stream cut short inside it, and what follows it, fail in the same call as
// with the plain reader.
TEST(bz2_parallel, damaged_large_blocks_read_like_the_plain_reader) {
    bytes data = mixed(1 << 20, 5);
    data.insert(data.end(), 12u << 20, 7);
    const bytes more = mixed(1 << 20, 6);
    data.insert(data.end(), more.begin(), more.end());
    const bytes s = compress(data, 1);
    const auto real = markers_of(s);
    const auto sizes = block_sizes(s);
    const auto big = static_cast<std::size_t>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
    ASSERT_GT(sizes[big], std::size_t{2} << 20);
    ASSERT_LT(big + 2, real.size());
    const std::uint64_t at = real[big].bit, next = real[big + 1].bit;
    std::size_t through = 0;  // bytes up to the end of the large block
    for (std::size_t i = 0; i <= big; ++i) through += sizes[i];

    const struct {
        const char* name;
        bytes stream;
    } rows[] = {
        {"intact", s},
        {"bit flipped in the large block's CRC", flip_bit(s, at + 48 + 5)},
        {"bit flipped in the large block", flip_bit(s, (at + next) / 2)},
        {"bit flipped in the block after it", flip_bit(s, next + (real[big + 2].bit - next) / 2)},
        {"bit flipped in the marker after it", flip_bit(s, next + 9)},
        {"cut inside the large block", cut(s, static_cast<std::size_t>((at + next) / 16))},
    };
    const std::vector<std::vector<std::size_t>> patterns = {{1 << 20}, {through}, {through - 1, 1, 1 << 20}};
    for (const auto& r : rows) {
        for (const std::size_t budget : {std::size_t{0}, std::size_t{1} << 20}) {
            for (const auto& reads : patterns) {
                const std::string what = std::string(r.name) + ", budget " + std::to_string(budget) + ", reads of " +
                                         std::to_string(reads[0]);
                bz2par_tuning t = threads(2);
                t.budget = budget;
                expect_same(read_parallel(r.stream, t, reads, nullptr), read_plain(r.stream, reads), what);
            }
        }
    }
}

// The three streams of a delta are read side by side, as the applier does.
// The decoders' memory is kept from block to block while a reader is open:
// a second round, at other levels, is decoded on what the first one left
// (a buffer of the wrong size handed out would break it), and nothing is
// kept once the last reader and hold are gone.
TEST(bz2_parallel, readers_open_together_share_the_pool_and_their_decoders_memory) {
    const corpus& c = samples();
    const bytes other = mixed(1 << 20, 11);
    {
        const engine::detail::bz2_memory_hold hold;
        for (const auto& levels : {std::array{1, 9, 1}, std::array{5, 2, 7}}) {
            const bytes sa = compress(c.data, levels[0]);
            const bytes sb = compress(c.data, levels[1]);
            const bytes sd = compress(other, levels[2]);
            const auto a = engine::detail::open_bz2_parallel(sa, 2);
            const auto b = engine::detail::open_bz2_parallel(sb, 4);
            const auto d = engine::detail::open_bz2_parallel(sd, 0);
            bytes ga, gb, gd;
            std::vector<std::uint8_t> buf(70000);
            for (bool more = true; more;) {
                more = false;
                const std::pair<bz2_reader*, bytes*> readers[] = {{a.get(), &ga}, {b.get(), &gb}, {d.get(), &gd}};
                for (auto [r, out] : readers) {
                    const std::size_t n = r->read(buf.data(), buf.size());
                    out->insert(out->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                    more = more || n == buf.size();
                }
            }
            EXPECT_TRUE(ga == c.data) << levels[0];
            EXPECT_TRUE(gb == c.data) << levels[1];
            EXPECT_TRUE(gd == other) << levels[2];
            EXPECT_GT(engine::detail::bz2_kept_bytes(), 0u);
        }
    }
    EXPECT_EQ(engine::detail::bz2_kept_bytes(), 0u);
}

// Decoded bytes left by every reader once they are closed and their threads
// have let go (they do so at once or after the block they decode).
std::size_t held_after_settling() {
    for (int i = 0; i < 500 && engine::detail::bz2_held_bytes() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return engine::detail::bz2_held_bytes();
}

// Several streams of large blocks (runs of one byte, and zeros with a few
// bytes changed, as in a delta's diff block) read side by side like the
// applier reads them, within budgets that hold a
// fraction of one block to several: blocks wait for room and go on later.
TEST(bz2_parallel, large_blocks_of_several_streams_wait_for_room_and_go_on) {
    std::vector<bytes> datas;
    for (std::uint32_t k = 0; k < 3; ++k) {
        bytes d;
        for (std::uint32_t b = 0; b < 3; ++b) {
            const bytes m = mixed(100000 + 50000 * k, 20 + 4 * k + b);
            d.insert(d.end(), m.begin(), m.end());
            // runs of one byte; in the first stream zeros with a byte changed
            // here and there, as in a diff block (kept as the words that are not zero)
            const std::size_t from = d.size();
            d.insert(d.end(), (2u << 20) + 12345 * b, static_cast<std::uint8_t>(k));
            if (k == 0)
                for (std::size_t i = from + b; i < d.size(); i += 4099) d[i] = static_cast<std::uint8_t>(1 + i % 251);
        }
        datas.push_back(std::move(d));
    }
    std::vector<bytes> streams;
    for (const bytes& d : datas) streams.push_back(compress(d, 1));
    const auto sizes0 = block_sizes(streams[0]);
    ASSERT_GT(*std::max_element(sizes0.begin(), sizes0.end()), std::size_t{2} << 20);
    for (const std::size_t budget : {std::size_t{1}, std::size_t{1} << 20, std::size_t{6} << 20, std::size_t{0}}) {
        for (const unsigned n : {1u, 3u}) {
            std::vector<std::unique_ptr<bz2_reader>> readers;
            for (const bytes& st : streams) {
                bz2par_tuning t = threads(n);
                t.budget = budget;
                readers.push_back(engine::detail::open_bz2_parallel(st, t));
            }
            std::vector<bytes> got(3);
            const std::size_t sizes[] = {70000, 1 << 20, 3333};
            bytes buf(1 << 20);
            for (bool more = true; more;) {
                more = false;
                for (std::size_t k = 0; k < 3; ++k) {
                    const std::size_t r = readers[k]->read(buf.data(), sizes[k]);
                    got[k].insert(got[k].end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r));
                    more = more || r == sizes[k];
                }
            }
            for (std::size_t k = 0; k < 3; ++k)
                EXPECT_TRUE(got[k] == datas[k]) << "stream " << k << ", budget " << budget << ", threads " << n;
            readers.clear();
            EXPECT_EQ(held_after_settling(), 0u) << "budget " << budget << ", threads " << n;
        }
    }
}

// A cancel from another thread at any moment stops a read that waits for a
// block, or comes too late to matter; either way what was read is right, and
// the reader closes without leaving decoded bytes or a thread on its stream
// (freed right after it).
TEST(bz2_parallel, a_cancel_at_any_moment_stops_cleanly) {
    bytes data = mixed(1 << 20, 31);
    data.insert(data.end(), 6u << 20, 0);
    const bytes tail = mixed(2 << 20, 32);
    data.insert(data.end(), tail.begin(), tail.end());
    const bytes stream = compress(data, 1);
    int cancelled = 0;
    for (int delay = 0; delay <= 60; delay += 4) {
        engine::progress p;
        auto copy = std::make_unique<bytes>(stream);
        bz2par_tuning t = threads(2);
        t.watch = &p;
        t.budget = std::size_t{2} << 20;
        auto r = engine::detail::open_bz2_parallel(*copy, t);
        std::thread canceller([&p, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            p.cancel();
        });
        bytes got;
        bytes buf(100000);
        bool stopped = false;
        try {
            for (;;) {
                const std::size_t n = r->read(buf.data(), buf.size());
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                if (n < buf.size()) break;
            }
        } catch (const engine::error& e) {
            EXPECT_TRUE(e.cancelled()) << e.what();
            stopped = true;
        }
        canceller.join();
        if (stopped) {
            ++cancelled;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "delay " << delay;
        } else {
            EXPECT_TRUE(got == data) << "delay " << delay;
        }
        r.reset();
        copy.reset();
        EXPECT_EQ(held_after_settling(), 0u) << "delay " << delay;
    }
    EXPECT_GT(cancelled, 0);
}

TEST(bz2_parallel, closing_mid_stream_stops_its_work) {
    const corpus& c = samples();
    for (std::size_t taken : {std::size_t{0}, std::size_t{1}, std::size_t{500000}}) {
        // the stream is freed right after the reader: no thread may still read it
        auto copy = std::make_unique<bytes>(c.level1);
        auto r = engine::detail::open_bz2_parallel(*copy, 4);
        bytes buf(taken);
        EXPECT_EQ(r->read(buf.data(), taken), taken);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), c.data.begin()));
        r.reset();
        copy.reset();
    }
}

// ---------------------------------------------------------------- one block

// The CRC a word at a time (and a stretch of zeros at a time) is the CRC a
// bit at a time, by its definition, whatever the length and alignment.
TEST(bz2_block, the_crc_is_the_bitwise_crc) {
    auto bitwise = [](std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            crc ^= std::uint32_t{p[i]} << 24;
            for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        return crc;
    };
    const bytes data = cat({noise(100, 3), bytes(300, 0), noise(20, 4), bytes(130, 0), noise(1, 5), bytes(64, 0)});
    for (std::size_t from = 0; from < 8; ++from)
        for (std::size_t n = 0; from + n <= data.size(); n += 7)
            EXPECT_EQ(engine::detail::bz2_crc(0xFFFFFFFFu, data.data() + from, n),
                      bitwise(0xFFFFFFFFu, data.data() + from, n))
                << from << " " << n;
}

struct block_run {
    bool taken = false;  // start() took the block
    bytes data;
    engine::detail::bz2_block_decoder::outcome last = engine::detail::bz2_block_decoder::outcome::more;
};

block_run decode_block(const bytes& stream, std::size_t step) {
    engine::detail::bz2_block_decoder b;
    block_run r;
    r.taken = b.start(stream);
    if (!r.taken) return r;
    bytes buf(step);
    for (;;) {
        std::size_t n = 0;
        r.last = b.step(buf.data(), step, n);
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (r.last != engine::detail::bz2_block_decoder::outcome::more) return r;
    }
}

// One-block streams take the block decoder and give their data, around the
// last stage's run lengths (4 equal bytes and a count of 0 to 255), in
// output steps of any size.
TEST(bz2_block, one_block_streams_decode_to_their_data) {
    std::vector<std::pair<std::string, bytes>> inputs;
    for (const std::size_t run : {1, 3, 4, 5, 8, 258, 259, 260, 263, 264, 600})
        inputs.emplace_back("run of " + std::to_string(run), cat({bytes{1, 2}, bytes(run, 0), bytes{3}}));
    inputs.emplace_back("a run to the end", bytes(1000, 9));
    inputs.emplace_back("four equal bytes at the end", bytes{5, 6, 7, 7, 7, 7});
    bytes every(256);
    for (std::size_t i = 0; i < 256; ++i) every[i] = static_cast<std::uint8_t>(i);
    inputs.emplace_back("every byte value", every);
    inputs.emplace_back("one byte", bytes{42});
    inputs.emplace_back("mixed", mixed(80000, 4));
    inputs.emplace_back("zeros, as a diff block", bytes(2u << 20, 0));
    for (const auto& [name, data] : inputs) {
        const bytes stream = compress(data, 1);
        for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{1} << 20}) {
            if (step < 4096 && data.size() > 10000) continue;
            const block_run r = decode_block(stream, step);
            EXPECT_TRUE(r.taken) << name;
            EXPECT_EQ(r.last, engine::detail::bz2_block_decoder::outcome::end) << name << ", steps of " << step;
            EXPECT_TRUE(r.data == data) << name << ", steps of " << step;
        }
    }
    EXPECT_FALSE(decode_block(compress({}, 1), 4096).taken);  // no block at all
}

// Any one bit flipped: the block decoder declines (libbz2 then decides), or
// it ends as libbz2 does, cleanly with the same bytes or failing after a
// part of them.
TEST(bz2_block, damaged_blocks_end_as_libbz2_does) {
    const bytes data = cat({mixed(600, 8), bytes(700, 0), mixed(200, 9)});
    const bytes stream = compress(data, 1);
    int taken = 0;
    for (std::uint64_t bit = 0; bit < stream.size() * 8; ++bit) {
        const bytes damaged = flip_bit(stream, bit);
        const block_run r = decode_block(damaged, 1000);
        if (!r.taken) continue;
        ++taken;
        const outcome want = read_plain(damaged, {1 << 20});
        if (r.last == engine::detail::bz2_block_decoder::outcome::end) {
            EXPECT_FALSE(want.failed) << "bit " << bit;
            EXPECT_TRUE(r.data == want.data) << "bit " << bit;
        } else {
            EXPECT_TRUE(want.failed) << "bit " << bit;
        }
    }
    EXPECT_GT(taken, 0);
}

}  // namespace
