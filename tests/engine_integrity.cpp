// The console's own hashes (engine/integrity.hpp): consistent dumps hold,
// each hash broken alone says which one fails (on a CIA and on a cartridge
// image), the damaged verdict against other-version, and the apply that
// refuses an output whose own hashes fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dump/hashcheck.hpp"
#include "dump_case.hpp"
#include "engine/bsdiff.hpp"
#include "engine/error.hpp"
#include "engine/inspect.hpp"
#include "engine/integrity.hpp"
#include "engine/output.hpp"
#include "platform/platform.hpp"
#include "samples.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "testkit/consoledump.hpp"

using engine::bytes;
using engine::target;

namespace {

std::uint64_t le(const bytes& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
    return v;
}
std::size_t align(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

// Where the hashes lie in a sample dump (RSA-2048 TMD; 4 KiB IVFC blocks).
struct places {
    std::size_t tmd_header = 0, chunks = 0;  // CIA only
    std::size_t ncch = 0, romfs = 0;
    std::size_t level1 = 0, level2 = 0, level3 = 0, level3_size = 0;
};

places places_of(const bytes& f, bool cia) {
    places p;
    if (cia) {
        const std::size_t tmd = align(le(f, 0, 4), 64) + align(le(f, 8, 4), 64) + align(le(f, 12, 4), 64);
        p.tmd_header = tmd + 0x140;
        p.chunks = p.tmd_header + 0xC4 + 0x900;
        p.ncch = tmd + align(le(f, 16, 4), 64);
    } else {
        p.ncch = le(f, 0x120, 4) * 0x200;
    }
    p.romfs = p.ncch + le(f, p.ncch + 0x1B0, 4) * 0x200;
    const std::size_t master = le(f, p.romfs + 8, 4);
    p.level3_size = le(f, p.romfs + 0x44, 8);
    p.level3 = p.romfs + align(0x60 + master, 0x1000);
    p.level1 = p.romfs + align(p.level3 - p.romfs + p.level3_size, 0x1000);
    p.level2 = p.romfs + align(p.level1 - p.romfs + le(f, p.romfs + 0x14, 8), 0x1000);
    return p;
}

struct hash_case : test_support::dump_case {
    engine::hash_failures check(const bytes& data) { return engine::check_dump_hashes(write(data)); }
};

const samples::edition_samples& demo() {
    static const samples::edition_samples s = samples::make("file-patcher");
    return s;
}

bytes patched(const samples::dump& d) { return test_support::cat({d.head, d.new_romfs, d.foot}); }

std::vector<std::string> list_folder(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

TEST_F(hash_case, consistent_dumps_hold) {
    for (const std::string& edition : samples::editions()) {
        SCOPED_TRACE(edition);
        const auto s = samples::make(edition);
        EXPECT_EQ(check(s.game.cia), engine::hash_failures{});
        EXPECT_EQ(check(s.game.cci), engine::hash_failures{});
        EXPECT_EQ(check(s.dlc.cia), engine::hash_failures{});
        EXPECT_EQ(check(patched(s.game)), engine::hash_failures{});
        EXPECT_EQ(check(patched(s.dlc)), engine::hash_failures{});
        EXPECT_TRUE(engine::presents_as_cia_for_checks(write(s.game.cia)));
    }
    // the test fixtures too, with several contents and partitions
    test_support::cia c;
    c.with_tmd = true;
    c.contents = {test_support::game_content(test_support::noise(9000, 1)),
                  test_support::game_content(test_support::noise(300, 2))};
    EXPECT_EQ(check(c.build()), engine::hash_failures{});
    test_support::ncsd image;
    image.unit_shift = 1;
    image.partitions = {test_support::game_content(test_support::noise(20000, 3))};
    EXPECT_EQ(check(image.build()), engine::hash_failures{});
}

TEST_F(hash_case, what_is_neither_fails_once) {
    const std::string text = "Ceci n'est pas un dump.";
    const auto f = check(bytes(text.begin(), text.end()));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].rfind("not a CIA whose hashes can be checked", 0), 0u) << f[0];
    EXPECT_FALSE(engine::presents_as_cia_for_checks(write(bytes(text.begin(), text.end()))));
    // a CIA whose header gives no content size: no CIA for the checks
    test_support::cia c;
    c.with_tmd = true;
    c.contents = {test_support::game_content(test_support::noise(900, 1))};
    bytes no_size = c.build();
    std::memset(no_size.data() + 0x18, 0, 8);
    EXPECT_FALSE(engine::presents_as_cia_for_checks(write(no_size)));
}

// Each hash broken alone, the hashes above it sealed again: exactly that one
// fails, in a sentence that names it.
TEST_F(hash_case, each_hash_broken_alone) {
    struct fault {
        const char* name;
        bool cia_only;                                        // a hash of the TMD, sealed by nothing above it
        std::function<void(bytes&, const places&)> break_it;  // then the hashes above are sealed again
        std::string failure;                                  // after "content 0" / "partition 0"
    };
    auto seal_ncch = [](bytes& f, const places& p) { testkit::seal_ncch(f, p.ncch); };
    const std::vector<fault> faults = {
        {"content", true, [](bytes& f, const places& p) { f[p.ncch + 0x10] ^= 1; },
         "content 0: SHA-256 does not match the TMD"},
        {"info record", true, [](bytes& f, const places& p) { f[p.chunks] ^= 1; },
         "TMD: content info record 0: SHA-256 does not match chunk records 0 to 0"},
        {"TMD header", true, [](bytes& f, const places& p) { f[p.tmd_header + 0xA4] ^= 1; },
         "TMD: the header's SHA-256 does not match the content info records"},
        {"ExeFS superblock", false, [](bytes& f, const places& p) { f[p.ncch + 0x1C0] ^= 1; },
         "@: the ExeFS superblock SHA-256 (NCCH header 0x1C0) does not match the ExeFS"},
        {"RomFS superblock", false, [](bytes& f, const places& p) { f[p.ncch + 0x1E0] ^= 1; },
         "@: the RomFS superblock SHA-256 (NCCH header 0x1E0) does not match the RomFS header and master hash"},
        {"master hash", false,
         [&](bytes& f, const places& p) {
             f[p.romfs + 0x60] ^= 1;
             seal_ncch(f, p);
         },
         "@: RomFS level 1, block 0: SHA-256 does not match the master hash"},
        {"level 1", false,
         [&](bytes& f, const places& p) {
             f[p.level1 + 3] ^= 1;
             testkit::seal_ivfc(f, p.romfs, 1);
             seal_ncch(f, p);
         },
         "@: RomFS level 2, block 0: SHA-256 does not match level 1"},
        {"level 2", false,
         [&](bytes& f, const places& p) {
             f[p.level2 + 32 * 5] ^= 1;
             f[p.level2 + 32 * 7] ^= 1;
             testkit::seal_ivfc(f, p.romfs, 2);
             seal_ncch(f, p);
         },
         "@: RomFS level 3, block 5: SHA-256 does not match level 2 (2 blocks fail)"},
        // a writer that hashes the last block of level 3 as it is, not
        // zero-padded to 4 KiB
        {"last block unpadded", false,
         [&](bytes& f, const places& p) {
             const std::size_t last = (p.level3_size - 1) / 0x1000;
             const bytes h = testkit::sha256(f.data() + p.level3 + last * 0x1000, p.level3_size - last * 0x1000);
             std::copy(h.begin(), h.end(), f.begin() + static_cast<std::ptrdiff_t>(p.level2 + 32 * last));
             testkit::seal_ivfc(f, p.romfs, 2);
             seal_ncch(f, p);
         },
         "@: RomFS level 3, block #: SHA-256 does not match level 2"},
    };
    for (const bool cia : {true, false}) {
        const bytes& good = cia ? demo().game.cia : demo().game.cci;
        const places p = places_of(good, cia);
        ASSERT_NE(p.level3_size % 0x1000, 0u);  // the last block is a partial one
        for (const fault& f : faults) {
            if (f.cia_only && !cia) continue;
            SCOPED_TRACE(std::string(cia ? "CIA, " : "cartridge image, ") + f.name);
            bytes broken = good;
            f.break_it(broken, p);
            if (cia && !f.cia_only) testkit::seal_cia(broken, false);  // the TMD, above the NCCH
            std::string want = f.failure;
            if (const auto at = want.find('@'); at != std::string::npos)
                want.replace(at, 1, cia ? "content 0" : "partition 0");
            if (const auto at = want.find('#'); at != std::string::npos)
                want.replace(at, 1, std::to_string((p.level3_size - 1) / 0x1000));
            EXPECT_EQ(check(broken), engine::hash_failures{want});
        }
    }
}

// A translated RomFS edited by hand and not rehashed: the level 3 block and
// the content both fail; alike fed whole at once and lane by lane, each lane
// on a thread of its own in pieces that cross the blocks' bounds.
TEST_F(hash_case, an_edited_romfs_fails_its_level_and_content) {
    bytes edited = patched(demo().game);
    const places p = places_of(edited, true);
    edited[p.level3 + 0x2345] ^= 0x20;
    auto check_with = [&](const bytes& data, bool lanes_on_threads) {
        const engine::detail::dump_file f(write(data), "dump");
        engine::detail::hash_check c(f, engine::detail::hash_check::mode::dump);
        if (!lanes_on_threads) {
            c.feed(0, data.data(), data.size());
            return c.finish();
        }
        constexpr std::size_t piece = 1000;
        std::vector<std::thread> lanes;
        for (std::size_t k = 0; k < engine::detail::hash_check::lanes; ++k)
            lanes.emplace_back([&, k] {
                for (std::size_t at = 0; at < data.size(); at += piece)
                    c.feed_lane(k, at, data.data() + at, std::min(piece, data.size() - at));
            });
        for (std::thread& t : lanes) t.join();
        EXPECT_EQ(c.fed(), data.size());
        return c.finish();
    };
    for (const bool on_threads : {false, true}) {
        SCOPED_TRACE(on_threads ? "lanes on threads" : "fed at once");
        const auto f = check_with(edited, on_threads);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0], "content 0: SHA-256 does not match the TMD");
        EXPECT_EQ(f[1], "content 0: RomFS level 3, block 2: SHA-256 does not match level 2");
        EXPECT_EQ(check_with(patched(demo().game), on_threads), engine::hash_failures{});
    }
    EXPECT_EQ(check(edited).size(), 2u);  // and through the reader
}

TEST_F(hash_case, damaged_against_other_version) {
    const samples::dump& game = demo().game;
    EXPECT_EQ(engine::inspect_dump(write(game.cia), target::game).verdict, engine::verdict::other_version);
    EXPECT_EQ(engine::inspect_dump(write(game.cci), target::game).verdict, engine::verdict::other_version);
    EXPECT_EQ(engine::inspect_dump(write(demo().dlc.cia), target::dlc).verdict, engine::verdict::other_version);
    // an already patched copy whose RomFS was changed without its hashes
    for (const bool cia : {true, false}) {
        bytes copy = cia ? game.cia : game.cci;
        copy[places_of(copy, cia).level3 + 100] ^= 1;
        const auto found = engine::inspect_dump(write(copy), target::game);
        EXPECT_EQ(found.verdict, engine::verdict::damaged);
        EXPECT_FALSE(found.failures.empty());
        EXPECT_STREQ(engine::verdict_word(found.verdict), "damaged");
    }
    bytes dlc = demo().dlc.cia;
    dlc[dlc.size() - demo().dlc.foot.size() - 10] ^= 1;  // the end of the DLC's patched content
    EXPECT_EQ(engine::inspect_dump(write(dlc), target::dlc).verdict, engine::verdict::damaged);
    // the refusals before it still come first
    EXPECT_EQ(engine::inspect_dump(write(dlc), target::game).verdict, engine::verdict::dlc);
}

namespace {

class memory_pieces : public engine::piece_source {
public:
    memory_pieces(bytes patch, bytes head, bytes foot)
        : patch_(std::move(patch)), head_(std::move(head)), foot_(std::move(foot)) {}
    bytes romfs_patch() override { return patch_; }
    bytes head() override { return head_; }
    bytes foot() override { return foot_; }

private:
    bytes patch_, head_, foot_;
};

}  // namespace

// The apply proves its output: pieces whose output breaks its TMD or its
// IVFC fail with the broken-patch fault, and the folder stays as it was.
TEST_F(hash_case, apply_refuses_an_output_whose_hashes_fail) {
    const samples::dump& game = demo().game;
    const std::string dump = write(game.cia);
    test_support::temp_folder out;
    const engine::name_lookup name = [] { return std::string("out.cia"); };

    // consistent pieces: an output whose hashes hold
    {
        memory_pieces pieces(engine::make_bsdiff(game.romfs, game.new_romfs), game.head, game.foot);
        engine::produce_output(target::game, dump, pieces, out.path().string(), name);
        EXPECT_EQ(test_support::read_file(out.file("out.cia")), patched(game));
    }
    bytes tmd_broken = game.head;
    tmd_broken[places_of(patched(game), true).tmd_header + 0xA4] ^= 1;
    bytes ivfc_broken = game.new_romfs;
    ivfc_broken[places_of(patched(game), true).level3 - (game.head.size()) + 77] ^= 1;
    const struct {
        const char* name;
        bytes new_romfs, head;
        std::string failure;
    } cases[] = {
        {"TMD", game.new_romfs, tmd_broken, "TMD: the header's SHA-256 does not match the content info records"},
        {"IVFC", ivfc_broken, game.head, "content 0: SHA-256 does not match the TMD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory_pieces pieces(engine::make_bsdiff(game.romfs, c.new_romfs), c.head, game.foot);
        try {
            engine::produce_output(target::game, dump, pieces, out.path().string(), name);
            ADD_FAILURE() << "applied";
        } catch (const engine::error& e) {
            EXPECT_EQ(e.fault(), engine::fault::broken_patch);
            EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
        }
        // the earlier output untouched, nothing else left
        EXPECT_EQ(test_support::read_file(out.file("out.cia")), patched(game));
        EXPECT_EQ(list_folder(out.path()), std::vector<std::string>{"out.cia"});
    }

    // pieces whose head is no CIA are assembled unchecked
    memory_pieces raw(engine::make_bsdiff(game.romfs, ivfc_broken), bytes(100, 7), bytes(10, 8));
    engine::produce_output(target::game, dump, raw, out.path().string(), name);
    EXPECT_EQ(test_support::read_file(out.file("out.cia")),
              test_support::cat({bytes(100, 7), ivfc_broken, bytes(10, 8)}));
}

// A file checked while it is still being written: its level 3 blocks end
// before the level 2 that holds their hashes is written. Hashes that hold
// pass; a level 3 block broken in the part fed first fails by its own check
// (the TMD sealed over the broken content, so that only the block check can
// tell); nothing is read past what is written.
TEST_F(hash_case, a_file_fed_while_written_waits_for_its_tables) {
    test_support::cia c;
    c.with_tmd = true;
    c.contents = {test_support::game_content(test_support::noise(std::size_t{3} << 20, 22))};
    const bytes good = c.build();
    bytes broken = good;
    const places p = places_of(broken, true);
    broken[p.level3 + (std::size_t{1} << 20) + 11] ^= 1;  // block 256
    testkit::seal_cia(broken, false);
    for (const bool is_broken : {false, true}) {
        SCOPED_TRACE(is_broken ? "broken" : "good");
        const bytes& whole = is_broken ? broken : good;
        const std::size_t first = p.level3 + (std::size_t{2} << 20);  // level 2 lies beyond
        ASSERT_LT(first, p.level2);
        engine::platform::file f = engine::platform::file::create_unique(dir.path().string(), "written");
        f.write_at(0, whole.data(), first);
        const engine::detail::dump_file layout(f, whole.size());
        engine::detail::hash_check check(layout, engine::detail::hash_check::mode::output,
                                         engine::detail::hash_check::feeding::while_written);
        ASSERT_TRUE(check.active());
        check.feed(0, whole.data(), first);
        f.write_at(first, whole.data() + first, whole.size() - first);
        check.feed(first, whole.data() + first, whole.size() - first);
        EXPECT_EQ(check.finish(), is_broken ? engine::hash_failures{"content 0: RomFS level 3, block 256: SHA-256 does "
                                                                    "not match level 2"}
                                            : engine::hash_failures{});
    }
}

// A long output is read back, and its hashes checked, while its RomFS is
// still being written; hashes that hold pass, a broken block fails.
TEST_F(hash_case, a_long_output_is_checked_while_it_is_written) {
    const bytes level3 = test_support::noise(std::size_t{12} << 20, 21);
    bytes new_level3 = level3;
    for (std::size_t at : {std::size_t{5000}, std::size_t{6} << 20, (std::size_t{11} << 20) + 7})
        for (std::size_t i = 0; i < 3000; ++i) new_level3[at + i] ^= 0x5A;
    auto build = [](const bytes& l3) {
        test_support::cia c;
        c.with_tmd = true;
        c.contents = {test_support::game_content(l3)};
        return c.build();
    };
    const bytes old_cia = build(level3);
    const bytes new_cia = build(new_level3);
    const std::string dump = write(old_cia);
    auto romfs_of = [](const bytes& cia) {
        const places p = places_of(cia, true);
        const std::size_t size = static_cast<std::size_t>(le(cia, p.ncch + 0x1B4, 4)) * 0x200;
        return std::pair{p.romfs, p.romfs + size};
    };
    const auto [old_from, old_to] = romfs_of(old_cia);
    const bytes old_romfs(old_cia.begin() + static_cast<std::ptrdiff_t>(old_from),
                          old_cia.begin() + static_cast<std::ptrdiff_t>(old_to));
    test_support::temp_folder out;
    const engine::name_lookup name = [] { return std::string("out.cia"); };

    auto pieces_of = [&](const bytes& cia) {
        const auto [from, to] = romfs_of(cia);
        const auto at = [&](std::size_t i) { return cia.begin() + static_cast<std::ptrdiff_t>(i); };
        return memory_pieces(engine::make_bsdiff(old_romfs, bytes(at(from), at(to))), bytes(cia.begin(), at(from)),
                             bytes(at(to), cia.end()));
    };
    {
        memory_pieces pieces = pieces_of(new_cia);
        engine::produce_output(target::game, dump, pieces, out.path().string(), name);
        EXPECT_EQ(test_support::read_file(out.file("out.cia")), new_cia);
    }
    bytes broken = new_cia;
    const places p = places_of(broken, true);
    broken[p.level3 + (std::size_t{3} << 20) + 11] ^= 1;  // block 768
    testkit::seal_cia(broken, false);
    memory_pieces pieces = pieces_of(broken);
    try {
        engine::produce_output(target::game, dump, pieces, out.path().string(), name);
        ADD_FAILURE() << "applied";
    } catch (const engine::error& e) {
        EXPECT_EQ(e.fault(), engine::fault::broken_patch);
        EXPECT_NE(std::string(e.what()).find("content 0: RomFS level 3, block 768: SHA-256 does not match level 2"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(test_support::read_file(out.file("out.cia")), new_cia);
    EXPECT_EQ(list_folder(out.path()), std::vector<std::string>{"out.cia"});
}

namespace {

// A sink that keeps what it is given; finish() checks the MD5 as a download's
// far end does, and says whether it came.
class kept_stream : public engine::output_sink {
public:
    void write(const std::uint8_t* data, std::size_t n) override { held.insert(held.end(), data, data + n); }
    void finish(const std::string& md5) override {
        EXPECT_EQ(md5, engine::md5_hex(held.data(), held.size()));
        finished = true;
    }
    bytes held;
    bool finished = false;
};

// Cancels its step once the RomFS's writing has begun.
class cancelling : public engine::progress {
protected:
    void reported() override {
        if (stage() == engine::stage::apply && done() > 0) cancel();
    }
};

}  // namespace

// A streamed output is never read: its hashes are checked on the bytes as
// they pass, the tables of level 1 and 2 (which follow level 3) kept from
// them. A whole output ends with its MD5; a broken block or TMD, or a
// cancel, ends it without: the far end never takes it for a whole file.
TEST_F(hash_case, a_streamed_output_is_checked_as_it_goes) {
    const bytes level3 = test_support::noise(std::size_t{6} << 20, 23);
    test_support::cia c;
    c.with_tmd = true;
    c.contents = {test_support::game_content(level3)};
    const bytes old_cia = c.build();
    bytes new_level3 = level3;
    for (std::size_t i = 0; i < 5000; ++i) new_level3[(std::size_t{2} << 20) + i] ^= 0x33;
    c.contents = {test_support::game_content(new_level3)};
    const bytes new_cia = c.build();
    const places p = places_of(new_cia, true);
    const std::size_t romfs_size = static_cast<std::size_t>(le(new_cia, p.ncch + 0x1B4, 4)) * 0x200;
    const auto part = [](const bytes& b, std::size_t from, std::size_t to) {
        return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const bytes old_romfs = part(old_cia, p.romfs, p.romfs + romfs_size);
    const std::string dump = write(old_cia);

    bytes block_broken = new_cia;
    block_broken[p.level3 + (std::size_t{4} << 20) + 5] ^= 1;  // block 1024
    testkit::seal_cia(block_broken, false);
    bytes tmd_broken = new_cia;
    tmd_broken[p.tmd_header + 0xA4] ^= 1;
    const struct {
        const char* name;
        const bytes& output;
        bool cancel;
        std::string failure;  // empty: whole
    } cases[] = {
        {"whole", new_cia, false, ""},
        {"broken block", block_broken, false, "content 0: RomFS level 3, block 1024: SHA-256 does not match level 2"},
        {"broken TMD", tmd_broken, false, "TMD: the header's SHA-256 does not match the content info records"},
        {"cancelled", new_cia, true, "cancel"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        memory_pieces pieces(engine::make_bsdiff(old_romfs, part(k.output, p.romfs, p.romfs + romfs_size)),
                             part(k.output, 0, p.romfs), part(k.output, p.romfs + romfs_size, k.output.size()));
        kept_stream sink;
        cancelling stopper;
        engine::progress plain;
        try {
            engine::produce_stream(target::game, dump, pieces, sink, k.cancel ? stopper : plain);
            EXPECT_EQ(k.failure, "");
            EXPECT_EQ(sink.held, k.output);
        } catch (const engine::error& e) {
            EXPECT_NE(k.failure, "") << e.what();
            if (k.cancel) {
                EXPECT_TRUE(e.cancelled());
            } else {
                EXPECT_EQ(e.fault(), engine::fault::broken_patch);
                EXPECT_NE(std::string(e.what()).find(k.failure), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(sink.finished, k.failure.empty());
    }
}
