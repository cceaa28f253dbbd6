// The patch maker: the bzip2 block writer, BSDIFF40 deltas against Debian's
// bspatch, pieces and patch files made from CIA pairs and rebuilt the way the
// programs rebuild them, the check that keeps a bad result from being
// written, and the patch-maker command.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bzip2/bz2reader.hpp"
#include "bzip2/bz2writer.hpp"
#include "engine/bsdiff.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/exefs.hpp"
#include "engine/gamefolder.hpp"
#include "engine/maker.hpp"
#include "engine/output.hpp"
#include "engine/qmpatch.hpp"
#include "folder_tree.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "testkit/consoledump.hpp"
#include "testkit/romfstree.hpp"
#include "tools.hpp"

using engine::bytes;
using engine::target;
using test_support::cat;
using test_support::noise;
using test_support::read_file;
using test_support::write_file;

namespace {

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The range from to from + n must lie within b: nothing is checked here, and forming an iterator
// past the end is undefined. An n of 0 gives an empty result.
bytes slice(const bytes& b, std::size_t from, std::size_t n) {
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Lines of dialogue, like the text files of a RomFS.
bytes dialogue(std::size_t n, std::uint32_t seed) {
    // Both the words and the line breaks come from noise(n, seed), so the same n and seed give the
    // same text on each run, and different seeds give different text.
    static const char* const words[] = {"the", "sword", "castle", "knight", "dragon", "river", "quest", "king"};
    const bytes pick = noise(n, seed);
    std::string out;
    // Whole words are added until out reaches n, so it can overshoot by part of a word and its
    // separator; the resize below cuts it to exactly n. With n 0 the body does not run, so the
    // modulo by pick.size() is not evaluated.
    for (std::size_t i = 0; out.size() < n; ++i) {
        out += words[pick[i % pick.size()] % 8];
        // The byte after the one that chose the word chooses the separator. 29 of the 256 byte
        // values are multiples of 9, so about one word in nine ends its message and starts a new
        // one.
        out += pick[(i + 1) % pick.size()] % 9 == 0 ? "\";\nmsg = \"" : " ";
    }
    out.resize(n);
    return text(out);
}

bytes decode_all(const bytes& stream) {
    const auto r = engine::detail::open_bz2(stream);
    bytes out;
    std::uint8_t buffer[1 << 16];
    for (std::size_t n; (n = r->read(buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
    return out;
}

// ----------------------------------------------------------- bzip2 writer

// The pieces the cutter makes each compress into one block, and the stream
// of all of them decodes (CRCs included) to the input.
TEST(bz2_writer, pieces_make_one_stream_that_decodes_to_the_input) {
    bytes four_runs;  // the run-length stage's worst case: every 4 bytes become 5
    for (std::size_t i = 0; four_runs.size() < 2'500'000; ++i)
        four_runs.insert(four_runs.end(), 4, static_cast<std::uint8_t>(i % 2 ? 'a' : 'b'));
    bytes zeros(9'000'000, 0);  // past the raw limit of a piece
    for (std::size_t i = 0; i < zeros.size(); i += 4093) zeros[i] = 1;
    const struct {
        const char* name;
        bytes input;
        std::size_t min_blocks;
    } cases[] = {
        {"one byte", bytes{42}, 1},
        {"incompressible", noise(2'700'000, 7), 3},
        {"runs of four", four_runs, 4},
        {"sparse zeros", zeros, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<engine::detail::bz2_block> blocks;
        engine::detail::bz2_cutter cutter(std::size_t{8} << 20, [&blocks](bytes&& piece) {
            blocks.push_back(engine::detail::compress_block(piece));
        });
        // fed in uneven pieces
        for (std::size_t at = 0; at < c.input.size();) {
            const std::size_t n = std::min<std::size_t>(c.input.size() - at, 1 + at % 300'001);
            cutter.write(c.input.data() + at, n);
            at += n;
        }
        cutter.finish();
        EXPECT_GE(blocks.size(), c.min_blocks);
        std::vector<const engine::detail::bz2_block*> all;
        for (const auto& b : blocks) all.push_back(&b);
        bytes stream;
        engine::detail::bz2_stream(all, stream);
        EXPECT_EQ(decode_all(stream), c.input);
    }
}

// A stream of one block is bit for bit what bzip2 makes of the same bytes;
// a stream of none is bzip2's empty stream.
TEST(bz2_writer, one_block_and_no_block_match_bzip2) {
    for (const bytes& input : {dialogue(300'000, 3), bytes()}) {
        std::vector<engine::detail::bz2_block> blocks;
        if (!input.empty()) blocks.push_back(engine::detail::compress_block(input));
        std::vector<const engine::detail::bz2_block*> all;
        for (const auto& b : blocks) all.push_back(&b);
        bytes stream;
        engine::detail::bz2_stream(all, stream);
        EXPECT_EQ(stream, test_support::bzip2(input));
    }
}

// ------------------------------------------------------------ BSDIFF40

struct delta_case {
    const char* name;
    // Either side may be empty. The delta is made from both, and applying it to old must give
    // updated byte for byte.
    bytes old, updated;
};

std::vector<delta_case> delta_cases() {
    const bytes base = cat({noise(150'000, 1), dialogue(100'000, 2)});
    bytes runs(2'500'000, 'x');  // one run far longer than a bzip2 block
    bytes edited = runs;
    for (std::size_t i = 1000; i < edited.size(); i += 70'001) edited[i] = 'y';
    return {
        {"empty old", {}, base},
        {"empty new", base, {}},
        {"both empty", {}, {}},
        {"one byte each", bytes{'a'}, bytes{'b'}},
        {"identical", base, base},
        {"all different", noise(120'000, 3), noise(140'000, 4)},
        {"runs longer than a block", runs, cat({edited, bytes(1'200'000, 0), slice(base, 0, 5000)})},
        {"old larger", base, cat({slice(base, 40'000, 30'000), noise(2000, 5), slice(base, 180'000, 20'000)})},
        {"new larger", base, cat({slice(base, 0, 120'000), noise(30'000, 6), base, text("\"; msg = \"the dragon\"")})},
    };
}

bytes applied(const bytes& old, const bytes& delta) { return engine::apply_bsdiff(old, delta); }

// Every case, whole and in slices, with 32- and 64-bit suffix positions,
// rebuilds the new data through Debian's bspatch and the engine's applier.
TEST(bsdiff, round_trips_through_bspatch) {
    const struct {
        const char* name;
        engine::bsdiff_options options;
    } ways[] = {
        {"one slice", {1, 1, false, {}, {}}},
        {"seven slices on three threads", {3, 7, false, {}, {}}},
        {"64-bit positions", {2, 3, true, {}, {}}},
    };
    for (const delta_case& c : delta_cases()) {
        for (const auto& w : ways) {
            SCOPED_TRACE(std::string(c.name) + ", " + w.name);
            const bytes delta = engine::make_bsdiff(c.old, c.updated, w.options);
            ASSERT_GE(delta.size(), 32u);
            EXPECT_EQ(std::memcmp(delta.data(), "BSDIFF40", 8), 0);
            const auto rebuilt = test_support::bspatch(c.old, delta);
            ASSERT_TRUE(rebuilt.has_value()) << "bspatch refused the delta";
            EXPECT_EQ(*rebuilt, c.updated);
            EXPECT_EQ(applied(c.old, delta), c.updated);
        }
    }
}

// New data read from a source a window at a time make the delta that the
// same bytes held whole make, whatever the window (down to a few bytes,
// less than a comparison's word) and the slices: every loop of the scan
// crosses windows forwards and backwards, and reads only what the source
// holds. A failing read stops the making with its own error.
TEST(bsdiff, a_source_read_in_windows_makes_the_same_delta) {
    const struct {
        const char* name;
        engine::bsdiff_options options;
    } ways[] = {
        {"one slice, windows of 7 bytes", {1, 1, false, {}, 7}},
        {"five slices on two threads, windows of 4 KiB", {2, 5, false, {}, 4096}},
        {"64-bit positions, the usual window", {3, 3, true, {}, 0}},
    };
    const auto source_of = [](const bytes& data) {
        return engine::bsdiff_source{data.size(), [&data](std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
                                         if (offset > data.size() || n > data.size() - offset)
                                             throw std::out_of_range("read past the new data");
                                         std::memcpy(dst, data.data() + offset, n);
                                     }};
    };
    for (const delta_case& c : delta_cases()) {
        for (const auto& w : ways) {
            SCOPED_TRACE(std::string(c.name) + ", " + w.name);
            EXPECT_EQ(engine::make_bsdiff(c.old, source_of(c.updated), w.options),
                      engine::make_bsdiff(c.old, c.updated, w.options));
        }
    }

    const bytes old = cat({noise(200'000, 61), dialogue(200'000, 62)});
    const bytes updated = cat({slice(old, 0, 150'000), noise(5000, 63), slice(old, 150'000, 250'000)});
    const engine::bsdiff_source failing{updated.size(),
                                        [&updated](std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
                                            if (offset + n > updated.size() / 2)
                                                throw engine::error("lecture impossible");
                                            std::memcpy(dst, updated.data() + offset, n);
                                        }};
    try {
        engine::make_bsdiff(old, failing, {3, 3, false, {}, 4096});
        ADD_FAILURE() << "a failing read went unnoticed";
    } catch (const engine::error& e) {
        EXPECT_STREQ(e.what(), "lecture impossible");
    }
}

// The 64-bit index finds the same matches as the 32-bit one, and slicing
// the new data costs at most 2 % of the delta on RomFS-like data.
TEST(bsdiff, wide_positions_and_slices_barely_change_the_delta) {
    const bytes old = cat({noise(1'500'000, 11), dialogue(1'000'000, 12)});
    bytes updated;
    for (std::size_t at = 0; at + 60'000 <= old.size(); at += 50'000) {
        bytes run = slice(old, at, 50'000);
        run[at / 50'000 % 50'000] ^= 0x20;
        updated.insert(updated.end(), run.begin(), run.end());
        if (at % 300'000 == 0) {
            const bytes added = noise(3000, static_cast<std::uint32_t>(at));
            updated.insert(updated.end(), added.begin(), added.end());
        }
    }
    const bytes whole = engine::make_bsdiff(old, updated, {1, 1, false, {}, {}});
    EXPECT_EQ(engine::make_bsdiff(old, updated, {1, 1, true, {}, {}}), whole);
    const bytes sliced = engine::make_bsdiff(old, updated, {2, 16, false, {}, {}});
    EXPECT_EQ(applied(old, sliced), updated);
    EXPECT_LE(static_cast<double>(sliced.size()), 1.02 * static_cast<double>(whole.size()))
        << "whole " << whole.size() << ", in 16 slices " << sliced.size();
}

// A slice that ends where the new data agree with the old again, after a
// changed stretch, gets those bytes as diff, as one scan of the whole does:
// sliced and whole deltas are within 1 % of each other. So is a diff block
// of long zero runs, which bzip2 puts in one block.
TEST(bsdiff, slice_ends_and_long_runs_cost_nothing) {
    const bytes old = cat({noise(1'500'000, 51), dialogue(2'500'000, 52)});
    bytes updated = old;
    const bytes redrawn = noise(300'000, 53);  // ends 200,000 bytes before the slices' boundary
    std::copy(redrawn.begin(), redrawn.end(), updated.begin() + 1'500'000);
    for (std::size_t i = 2'100'000; i < updated.size(); i += 9'000) updated[i] ^= 0x01;
    const bytes whole = engine::make_bsdiff(old, updated, {1, 1, false, {}, {}});
    const bytes sliced = engine::make_bsdiff(old, updated, {2, 2, false, {}, {}});
    EXPECT_EQ(applied(old, sliced), updated);
    EXPECT_LE(static_cast<double>(sliced.size()), 1.01 * static_cast<double>(whole.size()))
        << "whole " << whole.size() << ", in 2 slices " << sliced.size();

    // 20 MB alike but for a byte in every 100 KB: a diff block of zero runs,
    // which bzip2 holds in one block, and so must the delta
    const bytes big_old = noise(20'000'000, 54);
    bytes big_new = big_old;
    bytes changes(big_old.size(), 0);
    for (std::size_t i = 50'000; i < big_new.size(); i += 100'000) {
        big_new[i] ^= 0x5A;
        changes[i] = static_cast<std::uint8_t>(big_new[i] - big_old[i]);
    }
    const bytes delta = engine::make_bsdiff(big_old, big_new, {4, 4, false, {}, {}});
    EXPECT_EQ(applied(big_old, delta), big_new);
    const auto field = [&delta](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | delta[at + static_cast<std::size_t>(i)];
        return v;
    };
    const std::uint64_t diff_block = field(16);
    const std::size_t reference = test_support::bzip2(changes).size();
    EXPECT_LE(static_cast<double>(diff_block), 1.01 * static_cast<double>(reference))
        << "diff block " << diff_block << ", bzip2 of the same bytes " << reference;
}

// --------------------------------------------------------------- dumps

// An original dump and its translation, for one target. The translated
// dump's RomFS starts later (its ExeFS grew) and its meta region changed.
struct translated_pair {
    bytes old_romfs, new_romfs;
    bytes original, translated;
    std::uint64_t new_offset = 0;  // where the translated RomFS starts
};

// A decrypted content (NoCrypto) whose RomFS starts units media units in.
test_support::ncch moved(const bytes& romfs, std::uint32_t units) {
    test_support::ncch c = test_support::content(romfs);
    c.flags7 = 0x04;
    c.romfsoff = units;
    c.content_size = c.romfsoff + c.romfssize;
    return c;
}

constexpr std::uint64_t game_title = 0x00040000000F7C40ull;
constexpr std::uint64_t dlc_title = 0x0004008C000F7C40ull;

translated_pair make_pair(target t) {
    translated_pair p;
    // consistent dumps, as patch-maker accepts: IVFC images whose hashes
    // hold, in CIAs whose TMD holds the contents' hashes
    const bytes files = cat({noise(90'000, 21), dialogue(60'000, 22)});
    const bytes raw = testkit::ivfc_image(files);
    p.old_romfs = test_support::padded(raw);
    const bytes updated = testkit::ivfc_image(
        cat({slice(files, 0, 70'000), noise(1500, 23), slice(files, 70'000, 80'000), dialogue(4000, 24)}));
    p.new_romfs = test_support::padded(updated);
    test_support::cia o;
    test_support::cia n;
    o.with_tmd = n.with_tmd = true;
    if (t == target::game) {
        o.contents = {moved(raw, 1), test_support::content(noise(3000, 25))};
        n.contents = {moved(updated, 6), test_support::content(noise(3000, 25))};
    } else {
        // the largest content is the DLC's; a smaller one before and after
        o.contents = {test_support::content(noise(4000, 26)), moved(raw, 1), test_support::content(noise(900, 27))};
        n.contents = {test_support::content(noise(4000, 26)), moved(updated, 3), test_support::content(noise(900, 27))};
    }
    const std::uint64_t title = t == target::game ? game_title : dlc_title;
    for (test_support::cia* c : {&o, &n})
        for (test_support::ncch& content : c->contents) content.title_id = title;
    n.meta = cat({noise(700, 28), text("traduction")});
    p.original = o.build();
    p.translated = n.build();
    return p;
}

// Serves both as trace label and as file name: the fixture writes game.cia and game-fr.cia, and a
// test that spells out "game-fr.cia" relies on it.
const char* tname(target t) { return t == target::game ? "game" : "dlc"; }

struct maker_case : ::testing::Test {
    test_support::temp_folder in, out;

    // Writes the pair of t as <t>.cia and <t>-fr.cia; returns it.
    translated_pair write(target t) {
        translated_pair p = make_pair(t);
        write_file(original(t), p.original);
        write_file(translated(t), p.translated);
        p.new_offset = engine::locate_romfs(translated(t), t).offset;
        return p;
    }
    std::string original(target t) const { return in.file(std::string(tname(t)) + ".cia"); }
    std::string translated(target t) const { return in.file(std::string(tname(t)) + "-fr.cia"); }
};

}  // namespace

namespace {

// Expected names are listed in whatever order reads well, then sorted, because the folder's
// entries are compared with them as whole vectors. The parameter is a copy, so the caller's list
// is untouched.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// from may equal the size, which gives an empty result, but must not exceed it.
bytes tail(const bytes& b, std::uint64_t from) { return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.end()); }

// The lambda holds its own copy of name, so the lookup stays valid after the argument, often a
// temporary, is gone.
engine::name_lookup named(const std::string& name) {
    return [name] { return name; };
}

const engine::aes_key test_key =
    engine::parse_key("00112233445566778899aabbccddeeff", "0f0e0d0c0b0a09080706050403020100");

}  // namespace

// Head, delta and foot of each target, under the names of a "patches"
// folder; applied as builtin-patcher applies them they rebuild the
// translated dump, and Debian's bspatch agrees on the delta.
TEST_F(maker_case, pieces_rebuild_the_translated_dump) {
    for (const target t : {target::game, target::dlc}) {
        SCOPED_TRACE(tname(t));
        const translated_pair p = write(t);
        test_support::temp_folder dir;
        const engine::made_target m = engine::make_pieces(t, original(t), translated(t), dir.path().string());

        const engine::piece_names names = engine::piece_files(t);
        EXPECT_EQ(dir.entries(), sorted({names.romfs_patch, names.head, names.foot}));
        const bytes head = read_file(dir.file(names.head));
        const bytes delta = read_file(dir.file(names.romfs_patch));
        const bytes foot = read_file(dir.file(names.foot));
        EXPECT_EQ(head, slice(p.translated, 0, p.new_offset));
        EXPECT_EQ(foot, tail(p.translated, p.new_offset + p.new_romfs.size()));
        EXPECT_EQ(test_support::bspatch(p.old_romfs, delta), p.new_romfs);
        EXPECT_EQ(m.which, t);
        EXPECT_EQ(m.romfs_md5, engine::romfs_digest(original(t), t));
        EXPECT_EQ(m.romfs_md5, engine::md5_hex(p.old_romfs.data(), p.old_romfs.size()));
        EXPECT_EQ(m.headsize, head.size());
        EXPECT_EQ(m.delta_size, delta.size());
        EXPECT_EQ(m.footsize, foot.size());

        engine::folder_pieces source(dir.path().string(), t);
        engine::produce_output(t, original(t), source, out.path().string(), named("out.cia"));
        EXPECT_EQ(read_file(out.file("out.cia")), p.translated);
    }
}

// A missing pieces folder is made (its parent must exist), before the
// making's minutes rather than at their end.
TEST_F(maker_case, pieces_go_into_a_folder_made_for_them) {
    write(target::game);
    test_support::temp_folder dir;
    const std::filesystem::path made = dir.path() / u8"pièces";
    engine::make_pieces(target::game, original(target::game), translated(target::game), made.string());
    const engine::piece_names names = engine::piece_files(target::game);
    for (const char* name : {names.romfs_patch, names.head, names.foot})
        EXPECT_TRUE(std::filesystem::is_regular_file(made / name)) << name;

    test_support::temp_folder other;
    const std::filesystem::path deep = other.path() / "absent" / "pieces";
    try {
        engine::make_pieces(target::game, original(target::game), translated(target::game), deep.string());
        ADD_FAILURE() << "no failure";
    } catch (const engine::error& e) {
        EXPECT_NE(std::string(e.what()).find("n'existe pas"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(other.entries().empty());
}

// One patch file for both targets: each rebuilds through the patch-file
// source under the key it was made with.
TEST_F(maker_case, patch_file_rebuilds_both_targets) {
    const translated_pair g = write(target::game);
    const translated_pair d = write(target::dlc);
    const std::string path = out.file("traduction.qmpatch");
    const auto made = engine::make_patch_file({{target::dlc, original(target::dlc), translated(target::dlc)},
                                               {target::game, original(target::game), translated(target::game)}},
                                              test_key, path);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].which, target::dlc);
    EXPECT_EQ(made[1].romfs_md5, engine::romfs_digest(original(target::game), target::game));
    EXPECT_TRUE(engine::header_test(path));
    EXPECT_EQ(out.entries(), std::vector<std::string>{"traduction.qmpatch"});

    test_support::temp_folder result;
    for (const target t : {target::game, target::dlc}) {
        SCOPED_TRACE(tname(t));
        engine::patch_file_pieces source(path, t, test_key);
        engine::produce_output(t, original(t), source, result.path().string(), named(tname(t)));
        EXPECT_EQ(read_file(result.file(tname(t))), t == target::game ? g.translated : d.translated);
    }
}

// With one target only, the other section stays zero; the build's own key is
// the default, so the program's patchdlc reads the file as it is.
TEST_F(maker_case, patch_file_with_one_target) {
    const translated_pair d = write(target::dlc);
    const std::string path = out.file("dlc.qmpatch");
    engine::make_patch_file({{target::dlc, original(target::dlc), translated(target::dlc)}}, engine::build_key(), path);
    const bytes file = read_file(path);
    ASSERT_GT(file.size(), 64u);
    EXPECT_TRUE(std::all_of(file.begin() + 16, file.begin() + 40, [](std::uint8_t b) { return b == 0; }));
    test_support::temp_folder result;
    engine::patchdlc(original(target::dlc), path, result.path().string(), named("dlc.cia"));
    EXPECT_EQ(read_file(result.file("dlc.cia")), d.translated);
}

// When the result does not rebuild the translated dump (here the original
// changes just before the check), nothing is written: what was there stays
// as it was (replacing it was allowed), and a pieces folder the making
// created is gone again.
TEST_F(maker_case, a_failed_check_leaves_nothing) {
    const translated_pair p = write(target::game);
    const std::uint64_t romfs = engine::locate_romfs(original(target::game), target::game).offset;
    bool changed = false;
    engine::bsdiff_options options;
    options.progress = [&](const char* step, std::uint64_t, std::uint64_t) {
        if (changed || std::string(step) != "verifying") return;
        bytes altered = p.original;
        altered[romfs + 100] ^= 0x01;
        write_file(original(target::game), altered);
        changed = true;
    };
    engine::making_rules force;
    force.force = true;
    test_support::temp_folder dir;
    write_file(dir.file("head.bin"), text("earlier head"));
    write_file(dir.file("patch.qmpatch"), text("earlier patch"));
    const std::string fresh = dir.file("nouveau");
    const std::vector<std::function<void()>> makers = {
        [&] {
            engine::make_pieces(target::game, original(target::game), translated(target::game), dir.path().string(),
                                options, force);
        },
        [&] { engine::make_pieces(target::game, original(target::game), translated(target::game), fresh, options); },
        [&] {
            engine::make_patch_file({{target::game, original(target::game), translated(target::game)}}, test_key,
                                    dir.file("patch.qmpatch"), options, force);
        },
    };
    for (const auto& make : makers) {
        write_file(original(target::game), p.original);
        changed = false;
        try {
            make();
            ADD_FAILURE() << "no failure";
        } catch (const engine::error& e) {
            EXPECT_NE(std::string(e.what()).find("vérification échouée, rien n'est écrit"), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(changed);
        EXPECT_EQ(dir.entries(), sorted({"head.bin", "patch.qmpatch"}));
        EXPECT_EQ(read_file(dir.file("head.bin")), text("earlier head"));
        EXPECT_EQ(read_file(dir.file("patch.qmpatch")), text("earlier patch"));
    }
}

// A pair given the wrong way round is refused when the build tells it: the
// "translated" dump is the one its programs accept.
TEST_F(maker_case, a_swapped_pair_is_refused_where_the_build_tells_it) {
    const translated_pair p = write(target::game);
    engine::making_rules rules;
    rules.accepted_digests = {{target::dlc, engine::md5_hex(p.old_romfs.data(), p.old_romfs.size())}};
    test_support::temp_folder dir;
    // the same digest for the other target only: no objection
    engine::make_pieces(target::game, translated(target::game), original(target::game), dir.file("a"), {}, rules);
    rules.accepted_digests.emplace_back(target::game, engine::md5_hex(p.old_romfs.data(), p.old_romfs.size()));
    try {
        engine::make_pieces(target::game, translated(target::game), original(target::game), dir.file("b"), {}, rules);
        ADD_FAILURE() << "no failure";
    } catch (const engine::error& e) {
        EXPECT_NE(std::string(e.what()).find("semblent inversés"), std::string::npos) << e.what();
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a"});
    // the right way round passes
    engine::make_pieces(target::game, original(target::game), translated(target::game), dir.file("c"), {}, rules);
}

// Inputs that are no dump, have no RomFS, cannot be read or are cut short
// fail with a message that says so, and nothing is written.
TEST_F(maker_case, bad_inputs_fail_with_a_clear_message) {
    const translated_pair p = write(target::game);
    test_support::cia none;
    none.contents = {test_support::content(noise(2000, 31))};
    none.contents[0].romfs.clear();
    none.contents[0].romfsoff = 0;
    none.contents[0].romfssize = 0;
    write_file(in.file("offset0.cia"), none.build());
    none.contents[0].romfsoff = 1;
    write_file(in.file("size0.cia"), none.build());
    write_file(in.file("text.cia"), text("bonjour, ceci n'est pas un dump\n"));
    write_file(in.file("empty.cia"), {});
    write_file(in.file("cut.cia"), slice(p.translated, 0, p.new_offset + 1000));
    write_file(in.file("cutearly.cia"), slice(p.translated, 0, p.new_offset - 512));
    const std::string o = original(target::game);
    const std::string tr = translated(target::game);
    const struct {
        const char* name;
        target t;
        std::string original, translated, says;
    } cases[] = {
        {"not a dump", target::game, in.file("text.cia"), tr,
         "ORIGINAL « " + in.file("text.cia") + " » n'est pas un dump CIA"},
        {"not a dump, DLC", target::dlc, in.file("text.cia"), tr,
         "ORIGINAL « " + in.file("text.cia") + " » n'est pas un dump CIA"},
        {"empty file", target::game, in.file("empty.cia"), tr, "n'est pas un dump CIA"},
        {"RomFS offset 0", target::game, o, in.file("offset0.cia"), "le contenu du jeu n'a pas de RomFS"},
        {"RomFS size 0", target::game, in.file("size0.cia"), tr, "le contenu du jeu n'a pas de RomFS"},
        {"missing file", target::game, in.file("absent.cia"), tr,
         "ORIGINAL « " + in.file("absent.cia") + " » : fichier introuvable"},
        {"a folder", target::game, o, in.path().string(), "est un dossier, pas un fichier"},
        // the end the header gives, not where the file ends
        {"cut short", target::game, o, in.file("cut.cia"),
         "sa RomFS va jusqu'à l'octet " + std::to_string(p.new_offset + p.new_romfs.size()) +
             ", et le fichier n'a que " + std::to_string(p.new_offset + 1000) + " octets"},
        {"cut before the RomFS", target::game, o, in.file("cutearly.cia"),
         "sa RomFS va jusqu'à l'octet " + std::to_string(p.new_offset + p.new_romfs.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::temp_folder dir;
        try {
            engine::make_pieces(c.t, c.original, c.translated, dir.path().string());
            ADD_FAILURE() << "no failure";
        } catch (const engine::error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_TRUE(dir.entries().empty());
    }
}

// ------------------------------------------------------ the command line

namespace {

struct command_result {
    // Stays -1 until the shell has run, a value no exit status has.
    int status = -1;
    std::string out, err;
};

// Inside single quotes the shell takes all characters literally except the quote itself. That one
// closes the string, adds an escaped quote and opens a new string: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Words of English sentences, none of which the command's French may hold
// once paths, options and program names are left out (the facts on stdout
// are the release's own keys).
bool speaks_english(std::string text) {
    // paths are quoted « ... »; options start with --; the usage that
    // follows a usage error is the command line's own
    text = text.substr(0, text.find("usage :"));
    text = std::regex_replace(text, std::regex("« [^»]* »"), " ");
    text = std::regex_replace(text, std::regex("--[a-z-]+|file-patcher|builtin-patcher|patch-maker"), " ");
    static const std::regex english(
        "\\b(the|does|not|match|cannot|of|is|denied|permission|space|left|device|read-only|bad|padding|payload|"
        "whole|number|blocks?|level|content|verdict|encrypted|write|open|such|directory|failed|too|name|"
        "file|error|regular|folder|create)\\b",
        std::regex::icase);
    return std::regex_search(text, english);
}

// Runs the command through the shell, with the given umask when there is one.
// Whatever it says on stderr, in every test, is French.
command_result patch_maker(const std::vector<std::string>& args, const std::string& umask = {}) {
    test_support::temp_folder t;
    std::string cmd = umask.empty() ? std::string() : "umask " + umask + "; ";
    cmd += quoted(PATCH_MAKER);
    for (const std::string& a : args) cmd += " " + quoted(a);
    cmd += " >" + quoted(t.file("out")) + " 2>" + quoted(t.file("err")) + " </dev/null";
    command_result r;
    r.status = test_support::run(cmd);
    const bytes out = read_file(t.file("out"));
    const bytes err = read_file(t.file("err"));
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    EXPECT_FALSE(speaks_english(r.err)) << r.err;
    return r;
}

std::string joined_args(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    return line;
}

// Every file under folder (recursively, hidden ones too) with its bytes.
std::vector<std::pair<std::string, bytes>> snapshot(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, bytes>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        out.emplace_back(e.path().string(), e.is_regular_file() ? read_file(e.path().string()) : bytes{});
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Usage errors exit with 2 and say what is wrong before the usage; help and
// version go to stdout with 0.
TEST(patch_maker, usage_errors_say_what_is_wrong) {
    const std::string key(32, 'a');
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "aucune commande"},
        {{"frobnicate"}, "commande inconnue « frobnicate »"},
        {{"pieces", "game", "a.cia", "b.cia"}, "il en manque 1"},
        {{"pieces", "game", "a.cia", "b.cia", "out", "more"}, "« more » est de trop"},
        {{"pieces", "demo", "a.cia", "b.cia", "out"}, "la cible game ou dlc, pas « demo »"},
        {{"pieces", "game", "a.cia", "b.cia", "out", "--frobnicate"}, "ne connaît pas l'option --frobnicate"},
        {{"qmpatch", "out.qmpatch"}, "--game ORIGINAL TRADUIT"},
        {{"qmpatch", "--game", "a.cia", "b.cia"}, "SORTIE.qmpatch"},
        {{"qmpatch", "--game", "a.cia"}, "--game attend 2 valeurs"},
        {{"qmpatch", "--game", "a.cia", "b.cia", "--game", "c.cia", "d.cia", "out.qmpatch"},
         "--game est donné deux fois"},
        {{"qmpatch", "--game", "a.cia", "b.cia", "--key", key, "out.qmpatch"}, "--key et --iv vont ensemble"},
        {{"qmpatch", "--game", "a.cia", "b.cia", "--key", "xyz", "--iv", key, "out.qmpatch"},
         "--key attend 32 chiffres hexadécimaux, pas « xyz »"},
        {{"qmpatch", "--dlc", "a.cia", "b.cia", "one.qmpatch", "two.qmpatch"}, "« two.qmpatch » est de trop"},
        {{"bsdiff", "old", "new"}, "ANCIEN NOUVEAU PATCH"},
        {{"bsdiff", "old", "new", "patch", "--other-title"}, "ne connaît pas l'option --other-title"},
        {{"check", "game", "a.cia"}, "soit --pieces DOSSIER, soit --qmpatch FICHIER"},
        {{"check", "game", "a.cia", "--pieces", "p", "--qmpatch", "q"},
         "soit --pieces DOSSIER, soit --qmpatch FICHIER"},
        {{"check", "game", "a.cia", "--pieces", "p", "--key", key, "--iv", key}, "ne servent qu'avec --qmpatch"},
        {{"check", "game", "a.cia", "--pieces", "p", "--force"}, "--force ne sert qu'avec --out"},
        {{"check", "dlc", "a.cia", "--pieces", "p", "--form", "luma", "--out", "o"}, "le DLC est toujours un CIA"},
        {{"check", "dlc", "a.cia", "--pieces", "p", "--form", "emulator", "--out", "o"}, "le DLC est toujours un CIA"},
        {{"check", "game", "a.cia", "--pieces", "p", "--form", "luma"}, "--form luma attend --out DOSSIER"},
        {{"check", "game", "a.cia", "--pieces", "p", "--form", "sd", "--out", "o"},
         "--form attend cia, luma ou emulator, pas « sd »"},
        {{"check", "game", "a.cia", "--pieces", "p", "--form", "emulator", "--out", "o", "--translated", "t"},
         "--translated ne sert qu'avec un CIA"},
    };
    for (const auto& [args, says] : cases) {
        SCOPED_TRACE(joined_args(args));
        const command_result r = patch_maker(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("patch-maker : ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage :"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"pieces", "--help"}, {"--version"}}) {
        SCOPED_TRACE(joined_args(args));
        const command_result r = patch_maker(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_NE(r.out.find(args.back() == "--help" ? "usage :" : "patch-maker "), std::string::npos) << r.out;
    }
}

// The commands end to end, in folders with accented and non-Latin names;
// their output names every value a release build needs.
TEST_F(maker_case, command_makes_what_it_says) {
    const translated_pair g = write(target::game);
    const translated_pair d = write(target::dlc);
    const std::filesystem::path folder = out.path() / std::filesystem::u8path(u8"Pièces ✓ 翻訳");
    std::filesystem::create_directories(folder);

    command_result r =
        patch_maker({"pieces", "game", original(target::game), translated(target::game), folder.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string md5 = engine::romfs_digest(original(target::game), target::game);
    std::ostringstream expected;
    expected << "game romfs-md5 " << md5 << "\n"
             << "game head.bin " << g.new_offset << "\n"
             << "game gameromfs.bsdiff " << read_file((folder / "gameromfs.bsdiff").string()).size() << "\n"
             << "game foot.bin " << g.translated.size() - g.new_offset - g.new_romfs.size() << "\n";
    EXPECT_EQ(r.out, expected.str());
    // the digest is named as the original's, with its path
    EXPECT_NE(r.err.find("RomFS de l'ORIGINAL « " + original(target::game) + " », MD5 " + md5), std::string::npos)
        << r.err;
    test_support::temp_folder result;
    engine::folder_pieces pieces(folder.string(), target::game);
    engine::produce_output(target::game, original(target::game), pieces, result.path().string(), named("jeu.cia"));
    EXPECT_EQ(read_file(result.file("jeu.cia")), g.translated);

    const std::string patch = (folder / std::filesystem::u8path(u8"traduction é.qmpatch")).string();
    r = patch_maker({"qmpatch", "--dlc", original(target::dlc), translated(target::dlc), "--key",
                     "00112233445566778899aabbccddeeff", "--iv", "0f0e0d0c0b0a09080706050403020100", patch});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("dlc romfs-md5 " + engine::romfs_digest(original(target::dlc), target::dlc) + "\n", 0), 0u)
        << r.out;
    EXPECT_EQ(r.err.find("sans --key"), std::string::npos) << r.err;
    engine::patch_file_pieces source(patch, target::dlc, test_key);
    engine::produce_output(target::dlc, original(target::dlc), source, result.path().string(), named("dlc.cia"));
    EXPECT_EQ(read_file(result.file("dlc.cia")), d.translated);

    // without a key: the build's, and said so
    r = patch_maker({"qmpatch", "--game", original(target::game), translated(target::game), out.file("demo.qmpatch")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("sans --key ni --iv, le fichier est chiffré avec la clé de cette version"), std::string::npos)
        << r.err;
    test_support::temp_folder demo;
    engine::patchgame(original(target::game), out.file("demo.qmpatch"), demo.path().string(), named("jeu.cia"));
    EXPECT_EQ(read_file(demo.file("jeu.cia")), g.translated);

    write_file(in.file("old"), g.old_romfs);
    write_file(in.file("new"), g.new_romfs);
    r = patch_maker({"bsdiff", in.file("old"), in.file("new"), (folder / "delta").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes delta = read_file((folder / "delta").string());
    EXPECT_EQ(r.out, "delta " + std::to_string(delta.size()) + "\n");
    EXPECT_EQ(test_support::bspatch(g.old_romfs, delta), g.new_romfs);
}

// The publisher's mistakes, each refused before any work with a message
// that names the cause: the folder and the inputs stay as they were, and a
// pieces folder the run would have made is not left behind.
TEST_F(maker_case, publisher_mistakes_are_refused) {
    write(target::game);
    write(target::dlc);
    const std::string o = original(target::game);
    const std::string tr = translated(target::game);
    std::filesystem::copy_file(tr, in.file("copie-fr.cia"));
    std::filesystem::copy_file(o, in.file("copie.cia"));
    std::filesystem::create_hard_link(tr, in.file("lien-fr.cia"));
    std::filesystem::create_directories(in.path() / "sous");
    {
        translated_pair p = make_pair(target::game);
        test_support::cia c;
        c.with_tmd = true;
        c.contents = {moved(p.new_romfs, 6), test_support::content(noise(3000, 25))};
        for (auto& content : c.contents) content.title_id = 0x00040000000A1B20ull;
        write_file(in.file("autre-titre.cia"), c.build());
    }
    test_support::ncsd cartridge;
    {
        translated_pair p = make_pair(target::game);
        cartridge.partitions = {moved(p.old_romfs, 1)};
        cartridge.partitions[0].title_id = game_title;
        write_file(in.file("jeu.3ds"), cartridge.build());
    }
    write_file(out.file("déjà.qmpatch"), text("une version précédente"));
    const std::string dir = out.file("pièces");  // not made yet
    const std::string via = (in.path() / "sous" / ".." / "game-fr.cia").string();

    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {"output is the translation",
         {"qmpatch", "--game", o, tr, tr},
         "SORTIE « " + tr + " » et TRADUIT « " + tr + " » sont le même fichier"},
        {"output is the original", {"qmpatch", "--game", o, tr, o}, "et ORIGINAL « " + o + " » sont le même fichier"},
        {"output reaches the translation through ..", {"qmpatch", "--game", o, tr, via}, "et TRADUIT « "},
        {"output is a hard link to the translation",
         {"qmpatch", "--game", o, tr, in.file("lien-fr.cia")},
         "et TRADUIT « " + tr + " » sont le même fichier"},
        {"bare delta onto its new file", {"bsdiff", o, tr, tr}, "et NOUVEAU « " + tr + " » sont le même fichier"},
        {"pieces onto an input", {"pieces", "game", o, in.file("head.bin"), in.path().string()}, ""},
        {"existing output",
         {"qmpatch", "--game", o, tr, out.file("déjà.qmpatch")},
         "SORTIE « " + out.file("déjà.qmpatch") + " » existe déjà : --force pour la remplacer"},
        {"existing output, even with --force an input",
         {"bsdiff", "--force", o, tr, o},
         "l'écrire détruirait une entrée"},
        {"output is a folder", {"bsdiff", o, tr, in.path().string()}, "est un dossier"},
        {"swapped is the same file twice", {"pieces", "game", o, o, dir}, "sont le même fichier"},
        {"same file under another name", {"pieces", "game", tr, in.file("lien-fr.cia"), dir}, "sont le même fichier"},
        {"identical copies", {"pieces", "game", o, in.file("copie.cia"), dir}, "ont la même RomFS"},
        {"another title",
         {"pieces", "game", o, in.file("autre-titre.cia"), dir},
         "est le titre 00040000000F7C40, TRADUIT « " + in.file("autre-titre.cia") + " » le titre 00040000000A1B20"},
        {"dlc on a game", {"pieces", "dlc", o, tr, dir}, "est un jeu de base (titre 00040000000F7C40), pas un DLC"},
        {"game on a DLC",
         {"pieces", "game", original(target::dlc), translated(target::dlc), dir},
         "est un DLC (titre 0004008C000F7C40), pas un jeu de base"},
        {"a cartridge image as the translation",
         {"pieces", "game", o, in.file("jeu.3ds"), dir},
         "est une image de cartouche (.3ds, .cci) : les pièces forment un CIA"},
        {"a cartridge image for the DLC",
         {"pieces", "dlc", in.file("jeu.3ds"), translated(target::dlc), dir},
         "elle ne contient pas de DLC"},
        {"a missing input", {"pieces", "game", in.file("absent.cia"), tr, dir}, "fichier introuvable"},
        {"a missing parent folder", {"pieces", "game", o, tr, out.file("absent/pièces")}, "n'existe pas"},
        {"a missing output folder",
         {"qmpatch", "--game", o, tr, out.file("absent/jeu.qmpatch")},
         "le dossier « " + out.file("absent") + " » de SORTIE « " + out.file("absent/jeu.qmpatch") + " » n'existe pas"},
    };
    // the pieces of the translation's own folder: head.bin there is the translation
    std::filesystem::rename(tr, in.file("head.bin"));
    std::filesystem::create_hard_link(in.file("head.bin"), tr);
    const auto before = snapshot(in.path());
    const auto out_before = snapshot(out.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const command_result r = patch_maker(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("patch-maker : ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says.empty() ? "l'écrire détruirait une entrée" : c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(snapshot(in.path()), before);
        EXPECT_EQ(snapshot(out.path()), out_before);
    }

    // Allowed on purpose: another title, an existing output, a cartridge
    // image as the game's original; each result rebuilds the translation.
    const std::vector<std::vector<std::string>> allowed = {
        {"pieces", "game", "--other-title", o, in.file("autre-titre.cia"), out.file("autre")},
        {"qmpatch", "--force", "--game", o, tr, out.file("déjà.qmpatch")},
        {"pieces", "game", in.file("jeu.3ds"), tr, out.file("cartouche")},
    };
    for (const auto& args : allowed) {
        SCOPED_TRACE(joined_args(args));
        const command_result r = patch_maker(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    test_support::temp_folder result;
    engine::folder_pieces from_cartridge(out.file("cartouche"), target::game);
    engine::produce_output(target::game, in.file("jeu.3ds"), from_cartridge, result.path().string(), named("a.cia"));
    EXPECT_EQ(read_file(result.file("a.cia")), read_file(tr));
    engine::patchgame(o, out.file("déjà.qmpatch"), result.path().string(), named("b.cia"));
    EXPECT_EQ(read_file(result.file("b.cia")), read_file(tr));
}

// Results get the permissions of a plain create under the umask, whatever
// the command.
TEST_F(maker_case, results_follow_the_umask) {
    write(target::game);
    const std::string o = original(target::game);
    const std::string tr = translated(target::game);
    using std::filesystem::perms;
    for (const auto& [umask, mode] : {std::pair{"022", perms(0644)}, std::pair{"077", perms(0600)}}) {
        SCOPED_TRACE(umask);
        test_support::temp_folder dir;
        const std::vector<std::vector<std::string>> commands = {
            {"pieces", "game", o, tr, dir.file("pieces")},
            {"qmpatch", "--game", o, tr, dir.file("jeu.qmpatch")},
            {"bsdiff", o, tr, dir.file("delta")},
            {"check", "game", o, "--pieces", dir.file("pieces"), "--out", dir.file("jeu-fr.cia")},
        };
        for (const auto& args : commands) {
            const command_result r = patch_maker(args, umask);
            ASSERT_EQ(r.status, 0) << joined_args(args) << r.err;
        }
        for (const char* file :
             {"pieces/head.bin", "pieces/gameromfs.bsdiff", "pieces/foot.bin", "jeu.qmpatch", "delta", "jeu-fr.cia"})
            EXPECT_EQ(std::filesystem::status(dir.file(file)).permissions() & perms::all, mode) << file;
        EXPECT_EQ(read_file(dir.file("jeu-fr.cia")), read_file(tr));
    }
}

// check applies good pieces and patch files as the programs do, writing
// nothing unless asked; bad ones fail with what is wrong.
TEST_F(maker_case, check_tries_a_patch_on_a_dump) {
    const translated_pair g = write(target::game);
    write(target::dlc);
    const std::string o = original(target::game);
    const std::string pieces = out.file("pièces");
    const std::string patch = out.file("jeu.qmpatch");
    const std::string k = "00112233445566778899aabbccddeeff";
    const std::string iv = "0f0e0d0c0b0a09080706050403020100";
    ASSERT_EQ(patch_maker({"pieces", "game", o, translated(target::game), pieces}).status, 0);
    ASSERT_EQ(patch_maker({"qmpatch", "--game", o, translated(target::game), "--key", k, "--iv", iv, patch}).status, 0);
    const std::string md5 = engine::md5_hex(g.translated.data(), g.translated.size());
    const std::string facts = "game romfs-md5 " + engine::romfs_digest(o, target::game) + "\ngame output-size " +
                              std::to_string(g.translated.size()) + "\ngame output-md5 " + md5 + "\n";
    for (const auto& args :
         {std::vector<std::string>{"check", "game", o, "--pieces", pieces},
          std::vector<std::string>{"check", "game", o, "--qmpatch", patch, "--key", k, "--iv", iv}}) {
        SCOPED_TRACE(joined_args(args));
        const auto before = snapshot(out.path());
        const command_result r = patch_maker(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, facts);
        EXPECT_NE(r.err.find("rien n'est écrit"), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(out.path()), before);
    }
    command_result r = patch_maker({"check", "game", o, "--pieces", pieces, "--out", out.file("jeu-fr.cia")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out.file("jeu-fr.cia")), g.translated);
    EXPECT_EQ(r.out, facts + "game output-hashes ok\n");  // what is written is checked as the console would
    // a head whose last bytes, the content's NCCH header, end in a wrong hash
    const std::string bad_head = out.file("tête");
    std::filesystem::copy(pieces, bad_head);
    bytes wrong_hash = read_file(bad_head + "/head.bin");
    wrong_hash.back() ^= 0x01;
    write_file(bad_head + "/head.bin", wrong_hash);
    r = patch_maker({"check", "game", o, "--pieces", bad_head, "--out", out.file("cassé.cia")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("game output-hashes fail"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("la console le refuserait"), std::string::npos) << r.err;

    // Bad pieces and patch files.
    const std::string broken = out.file("abîmées");
    std::filesystem::copy(pieces, broken);
    bytes delta = read_file(broken + "/gameromfs.bsdiff");
    delta.resize(delta.size() / 2);
    write_file(broken + "/gameromfs.bsdiff", delta);
    const std::string lacking = out.file("incomplètes");
    std::filesystem::copy(pieces, lacking);
    std::filesystem::remove(lacking + "/foot.bin");
    const std::string short_head = out.file("tête courte");
    std::filesystem::copy(pieces, short_head);
    const bytes head = read_file(short_head + "/head.bin");
    write_file(short_head + "/head.bin", slice(head, 0, head.size() - 512));
    const std::string dlc_only = out.file("dlc.qmpatch");
    ASSERT_EQ(patch_maker({"qmpatch", "--dlc", original(target::dlc), translated(target::dlc), "--key", k, "--iv", iv,
                           dlc_only})
                  .status,
              0);
    const std::string other = std::string(32, '5');
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {"a cut delta",
         {"check", "game", o, "--pieces", broken},
         "le delta du jeu de DOSSIER « " + broken + " » ne s'applique pas"},
        {"a missing piece", {"check", "game", o, "--pieces", lacking}, "pièce foot.bin manquante"},
        {"a head cut short", {"check", "game", o, "--pieces", short_head}, "head.bin n'est pas la tête d'un CIA"},
        {"another key",
         {"check", "game", o, "--qmpatch", patch, "--key", other, "--iv", iv},
         "FICHIER « " + patch + " » ne se déchiffre pas avec cette clé et ce vecteur"},
        {"another IV", {"check", "game", o, "--qmpatch", patch, "--key", k, "--iv", other}, "ne se déchiffre pas"},
        {"no game in the file",
         {"check", "game", o, "--qmpatch", dlc_only, "--key", k, "--iv", iv},
         "ne contient pas de patch du jeu"},
        {"not a patch file", {"check", "game", o, "--qmpatch", o}, "n'est pas un fichier de patch .qmpatch"},
        {"pieces of another target", {"check", "dlc", original(target::dlc), "--pieces", pieces}, "manquante"},
        {"output onto the original", {"check", "game", o, "--pieces", pieces, "--out", o}, "sont le même fichier"},
        {"output exists", {"check", "game", o, "--pieces", pieces, "--out", out.file("jeu-fr.cia")}, "existe déjà"},
    };
    const auto before = snapshot(out.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r = patch_maker(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(snapshot(out.path()), before);
    }
}

// What the console or the programs would refuse stops the command before
// anything is made: a translated dump whose hashes fail (its RomFS edited by
// hand, not rehashed), an original the programs would refuse. The message
// names the file and the failing hash; nothing is written. --no-hash-check
// lets a refused original through, with a warning.
TEST_F(maker_case, command_refuses_what_the_console_would_refuse) {
    const translated_pair g = write(target::game);
    test_support::temp_folder dir;
    const std::uint64_t romfs = engine::locate_romfs(translated(target::game), target::game).offset;
    bytes edited = g.translated;
    edited[romfs + 0x1000 + 10] ^= 0x20;  // level 3, block 0
    write_file(in.file("edited-fr.cia"), edited);
    bytes encrypted = g.original;
    encrypted[static_cast<std::size_t>(engine::locate_romfs(original(target::game), target::game).offset) - 0x200 +
              0x18F] = 0;
    write_file(in.file("encrypted.cia"), encrypted);

    const struct {
        std::vector<std::string> args;
        std::string file, says;
    } cases[] = {
        {{"pieces", "game", original(target::game), in.file("edited-fr.cia"), dir.path().string()},
         in.file("edited-fr.cia"),
         "contenu 0, RomFS niveau 3, bloc 0 : le SHA-256 ne correspond pas au niveau 2"},
        {{"qmpatch", "--game", original(target::game), in.file("edited-fr.cia"), dir.file("t.qmpatch")},
         in.file("edited-fr.cia"),
         "contenu 0 : son SHA-256 ne correspond pas à celui du TMD"},
        {{"pieces", "game", in.file("encrypted.cia"), translated(target::game), dir.path().string()},
         in.file("encrypted.cia"),
         "son NCCH se dit chiffré"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const command_result r = patch_maker(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("« " + c.file + " »"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_TRUE(dir.entries().empty());
    }
    const command_result through = patch_maker(
        {"pieces", "--no-hash-check", "game", in.file("encrypted.cia"), translated(target::game), dir.path().string()});
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_NE(through.err.find("attention"), std::string::npos) << through.err;
    EXPECT_EQ(dir.entries().size(), 3u);
}

// ------------------------------------------- what a publisher trips over

namespace {

namespace fs = std::filesystem;

std::map<std::string, bytes> tree_of(const fs::path& folder) { return test_support::tree_of(folder.string()); }

// Where a run is to get its signal: true for the text of the write (on
// stdout or stderr) of the command's main thread that shows that point.
using hold_point = std::function<bool(const std::string& text)>;

// The first write that matches pattern: a line of progress, a fact.
hold_point shows(const std::string& pattern) {
    return [re = std::regex(pattern)](const std::string& text) { return std::regex_search(text, re); };
}

// Runs the command on a terminal (so that it tells its steps) under ptrace,
// which stops its main thread, where the steps run and report, at each
// write: at the first for which hold is true, the thread is kept there while
// signal is sent, and goes on only once the signal is the command's. So the
// signal comes at that point of the run, whatever the machine's load.
// Returns the status and what the command printed.
command_result interrupted_at(const std::vector<std::string>& args, const hold_point& hold, int signal) {
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        std::vector<char*> argv;
        std::string program = PATCH_MAKER;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        ::raise(SIGSTOP);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    command_result r;
    // the terminal read as the command writes, so that it never fills; a
    // command that hangs is ended after three minutes
    std::thread reader([&r, master, child] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1) continue;
            char buffer[4096];
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) return;  // the command has ended: its terminal is closed
            r.err.append(buffer, static_cast<std::size_t>(got));
        }
        ::kill(child, SIGKILL);
    });
    int status = 0;
    bool held = false;
    ::waitpid(child, &status, 0);  // at its SIGSTOP (or gone: 126, ptrace refused)
    if (WIFSTOPPED(status)) {
        ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
        int pass = 0;  // a signal of the command's own, passed on
        while (::ptrace(PTRACE_SYSCALL, child, nullptr, pass) == 0 && ::waitpid(child, &status, 0) == child &&
               WIFSTOPPED(status)) {
            pass = 0;
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                if (WSTOPSIG(status) != SIGTRAP) pass = WSTOPSIG(status);  // SIGTRAP: the exec
                continue;
            }
            __ptrace_syscall_info call{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof call, &call) <= 0 ||
                call.op != PTRACE_SYSCALL_INFO_ENTRY || call.entry.nr != SYS_write ||
                (call.entry.args[0] != 1 && call.entry.args[0] != 2))
                continue;
            std::string text(call.entry.args[2], '\0');
            const iovec to{text.data(), text.size()};
            const iovec from{reinterpret_cast<void*>(call.entry.args[1]), text.size()};
            if (::process_vm_readv(child, &to, 1, &from, 1, 0) != static_cast<ssize_t>(text.size())) continue;
            if (!hold(text)) continue;
            ::kill(child, signal);
            ::ptrace(PTRACE_DETACH, child, nullptr, 0);
            held = true;
            ::waitpid(child, &status, 0);
            break;
        }
    }
    reader.join();
    ::close(master);
    EXPECT_TRUE(held) << "never got to the point of the signal:\n" << r.err;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // its last words (the terminal shows the progress and the facts too)
    const std::size_t words = r.err.find("patch-maker : interrompu");
    if (words != std::string::npos) {
        EXPECT_FALSE(speaks_english(r.err.substr(words, r.err.find('\n', words) - words))) << r.err;
    }
    return r;
}

// A pair whose steps each take a while: several MiB of RomFS.
translated_pair make_large_pair() {
    translated_pair p;
    const bytes files = cat({noise(6'000'000, 41), dialogue(1'000'000, 42)});
    const bytes raw = testkit::ivfc_image(files);
    const bytes updated = testkit::ivfc_image(cat({noise(3'000'000, 43), slice(files, 2'000'000, 5'000'000)}));
    p.old_romfs = test_support::padded(raw);
    p.new_romfs = test_support::padded(updated);
    test_support::cia o;
    test_support::cia n;
    o.with_tmd = n.with_tmd = true;
    o.contents = {moved(raw, 1)};
    n.contents = {moved(updated, 1)};
    for (test_support::cia* c : {&o, &n})
        for (test_support::ncch& content : c->contents) content.title_id = game_title;
    p.original = o.build();
    p.translated = n.build();
    return p;
}

}  // namespace

// An ending signal in any step removes everything the run made (its
// temporary files and folders, a DOSSIER it created) and says so in one
// French line; the status is 128 + the signal. Once the result is in place
// (the command tells its facts then), the signal finds it whole: it is kept,
// the line names it, and only the temporary files go.
TEST_F(maker_case, a_signal_in_any_step_leaves_the_folders_as_they_were) {
    const translated_pair p = make_large_pair();
    write_file(original(target::game), p.original);
    write_file(translated(target::game), p.translated);
    const std::string o = original(target::game);
    const std::string tr = translated(target::game);
    ASSERT_EQ(patch_maker({"pieces", "game", o, tr, out.file("faites")}).status, 0);
    // earlier pieces, which a making with --force replaces only once its own
    // are whole
    const std::string earlier = out.file("anciennes");
    fs::create_directories(earlier);
    for (const char* name : {engine::piece_files(target::game).head, engine::piece_files(target::game).romfs_patch,
                             engine::piece_files(target::game).foot})
        write_file((fs::path(earlier) / name).string(), text(std::string("ancienne ") + name));
    const struct {
        std::vector<std::string> args;
        const char* at;  // the progress line where the signal comes (100 %: just before the result is put in place)
        int signal;
    } cases[] = {
        {{"pieces", "game", o, tr, out.file("nouveau")}, "tri +100 %", SIGINT},
        {{"pieces", "game", o, tr, out.file("nouveau")}, "compression +[0-9]+ %", SIGTERM},
        {{"pieces", "game", o, tr, out.file("nouveau")}, "vérification +[0-9]+ %", SIGHUP},
        {{"pieces", "game", o, tr, earlier, "--force"}, "vérification +100 %", SIGTERM},
        {{"qmpatch", "--game", o, tr, out.file("jeu.qmpatch")}, "vérification +100 %", SIGTERM},
        {{"bsdiff", o, tr, out.file("delta")}, "compression +[0-9]+ %", SIGINT},
        {{"check", "game", o, "--pieces", out.file("faites"), "--out", out.file("jeu-fr.cia")},
         "application +100 %",
         SIGHUP},
    };
    const auto before = snapshot(out.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(joined_args(c.args) + " at " + c.at);
        const command_result r = interrupted_at(c.args, shows(c.at), c.signal);
        EXPECT_EQ(r.status, 128 + c.signal) << r.err;
        EXPECT_NE(r.err.find("patch-maker : interrompu"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("rien n'est écrit"), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(out.path()), before);
    }

    // The output goes last on each command line.
    const struct {
        std::vector<std::string> command;
        const char* role;
    } placed[] = {
        {{"pieces", "game", o, tr}, "DOSSIER"},
        {{"qmpatch", "--game", o, tr}, "SORTIE"},
        {{"bsdiff", o, tr}, "PATCH"},
        {{"check", "game", o, "--pieces", out.file("faites"), "--out"}, "SORTIE"},
    };
    for (const auto& c : placed) {
        SCOPED_TRACE(joined_args(c.command) + "after its result is in place");
        std::vector<std::string> args = c.command;
        args.push_back(out.file("gardé"));
        const command_result r = interrupted_at(args, shows("romfs-md5|delta [0-9]"), SIGTERM);
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        EXPECT_NE(r.err.find("patch-maker : interrompu (SIGTERM) : le résultat était déjà écrit : " +
                             std::string(c.role) + " « " + out.file("gardé") + " » est complet et gardé"),
                  std::string::npos)
            << r.err;
        // whole: what the same command makes when nothing stops it
        args.back() = out.file("refait");
        ASSERT_EQ(patch_maker(args).status, 0);
        const auto made = [](const fs::path& path) {
            return fs::is_directory(path) ? tree_of(path) : std::map<std::string, bytes>{{"", read_file(path)}};
        };
        EXPECT_EQ(made(out.file("gardé")), made(out.file("refait")));
        fs::remove_all(out.file("gardé"));
        fs::remove_all(out.file("refait"));
        EXPECT_EQ(snapshot(out.path()), before);
    }
}

// A signal while a folder form is made leaves DOSSIER as it was, an earlier
// folder of the title in place, and nothing in the temporary folder,
// whatever step it comes in, the title's folder being written on the card
// included. Once the new folder is in place, the signal finds it whole, the
// earlier one gone, and the line names it.
TEST_F(maker_case, a_signal_leaves_the_card_as_it_was) {
    // a file large enough for each step to take a while
    std::vector<testkit::tree_file> files = {{"msg/fr.bin", noise(4000, 51)}, {"gfx/big.bin", noise(8'000'000, 52)}};
    const bytes code = noise(20000, 53);
    write_file(original(target::game), test_support::game_cia(files, code, false, noise(900, 54)));
    files[1].data = noise(8'000'000, 55);
    files[0].data[9] ^= 0x10;
    write_file(translated(target::game), test_support::game_cia(files, code, false, noise(900, 54)));
    const std::string o = original(target::game);
    const std::string pieces = out.file("pièces");
    ASSERT_EQ(patch_maker({"pieces", "game", o, translated(target::game), pieces}).status, 0);
    const fs::path card = out.path() / "carte";
    const fs::path title = card / engine::title_folder(engine::folder_form::emulator, game_title);
    fs::create_directories(title / "romfs");
    write_file((title / "romfs" / "ancien.bin").string(), text("d'avant"));
    // the new RomFS is made in the system's temporary folder: here, to be seen
    const fs::path temporary = out.path() / "tmp";
    fs::create_directories(temporary);
    ::setenv("TMPDIR", temporary.c_str(), 1);
    const auto before = snapshot(out.path());
    // the title's folder being written, hidden beside where it goes
    const auto on_the_card = [&card] {
        for (const auto& e : fs::recursive_directory_iterator(card))
            if (e.path().filename().string().front() == '.') return true;
        return false;
    };
    const struct {
        const char* form;
        const char* at;  // the progress line where the signal comes
        bool card;       // once the title's folder is being written (100 %: just before it is put in place)
        int signal;
    } cases[] = {
        {"emulator", "application +[0-9]+ %", false, SIGTERM}, {"emulator", "vérification +[0-9]+ %", false, SIGINT},
        {"emulator", "vérification +[0-9]+ %", true, SIGHUP},  {"emulator", "vérification +100 %", true, SIGTERM},
        {"luma", "application +[0-9]+ %", false, SIGHUP},      {"luma", "vérification +100 %", true, SIGINT},
    };
    const auto command = [&](const char* form, const fs::path& root) {
        return std::vector<std::string>{"check",  "game", o,       "--pieces",    pieces,
                                        "--form", form,   "--out", root.string(), "--force"};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.form) + " at " + c.at + (c.card ? " on the card" : ""));
        const hold_point at = shows(c.at);
        const command_result r = interrupted_at(
            command(c.form, card), [&](const std::string& w) { return at(w) && (!c.card || on_the_card()); }, c.signal);
        EXPECT_EQ(r.status, 128 + c.signal) << r.err;
        EXPECT_NE(r.err.find("rien n'est écrit"), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(out.path()), before);
    }

    const command_result r = interrupted_at(command("emulator", card), shows("romfs-md5"), SIGINT);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_NE(r.err.find("patch-maker : interrompu (Ctrl+C, SIGINT) : le résultat était déjà écrit : le dossier du "
                         "jeu « " +
                         title.string() + " » est complet et gardé"),
              std::string::npos)
        << r.err;
    const fs::path fresh = out.path() / "autre carte";
    fs::create_directories(fresh);
    ASSERT_EQ(patch_maker(command("emulator", fresh)).status, 0);
    EXPECT_EQ(tree_of(card), tree_of(fresh));
    EXPECT_FALSE(fs::exists(title / "romfs" / "ancien.bin"));
    EXPECT_TRUE(tree_of(temporary).empty());
    ::unsetenv("TMPDIR");
}

// Once the command has been asked to end, no making or trial puts its result
// in place, whether its DOSSIER is new or holds earlier pieces: each stops
// as cancelled at that point, and its own unwinding leaves the folders as
// they were (an earlier output untouched, no DOSSIER made, nothing
// temporary, on the card or off it).
TEST_F(maker_case, nothing_is_put_in_place_once_an_end_is_asked_for) {
    std::vector<testkit::tree_file> files = {{"msg/fr.bin", noise(4000, 61)}, {"gfx/big.bin", noise(300'000, 62)}};
    const bytes code = noise(20000, 63);
    const std::string o = original(target::game);
    const std::string tr = translated(target::game);
    write_file(o, test_support::game_cia(files, code, false, noise(900, 64)));
    files[0].data[9] ^= 0x10;
    write_file(tr, test_support::game_cia(files, code, false, noise(900, 64)));
    const std::string pieces = out.file("faites");
    const std::string card = out.file("carte");
    engine::making_rules force;
    force.force = true;
    engine::make_pieces(target::game, o, tr, pieces, {}, force);
    const engine::piece_names names = engine::piece_files(target::game);
    fs::create_directories(out.path() / "anciennes");
    for (const char* earlier : {names.head, names.romfs_patch, names.foot})
        write_file((out.path() / "anciennes" / earlier).string(), text("d'avant"));
    for (const char* earlier : {"jeu.qmpatch", "delta", "jeu-fr.cia"}) write_file(out.file(earlier), text("d'avant"));
    fs::create_directories(card);
    fs::create_directories(out.path() / "tmp");
    ::setenv("TMPDIR", (out.path() / "tmp").c_str(), 1);
    const auto before = snapshot(out.path());

    struct asked_for {
        asked_for() {
            engine::end_makings_when([] { return true; });
        }
        ~asked_for() { engine::end_makings_when(nullptr); }
    } const ending;
    const struct {
        const char* what;
        std::function<void()> run;
    } runs[] = {
        {"pieces into a new DOSSIER",
         [&] { engine::make_pieces(target::game, o, tr, out.file("nouveau"), {}, force); }},
        {"pieces over earlier ones",
         [&] { engine::make_pieces(target::game, o, tr, out.file("anciennes"), {}, force); }},
        {"qmpatch",
         [&] {
             engine::make_patch_file({{target::game, o, tr}}, test_key, out.file("jeu.qmpatch"), {}, force);
         }},
        {"bsdiff", [&] { engine::make_delta_file(o, tr, out.file("delta"), {}, force); }},
        {"check --out", [&] { engine::try_pieces(target::game, o, pieces, out.file("jeu-fr.cia"), {}, force); }},
        {"check --form", [&] { engine::try_pieces_folder(engine::folder_form::emulator, o, pieces, card, {}, force); }},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        try {
            r.run();
            ADD_FAILURE() << "the result was put in place";
        } catch (const engine::error& e) {
            EXPECT_TRUE(e.cancelled()) << e.what();
        }
        engine::wait_for_removals();
        EXPECT_EQ(snapshot(out.path()), before);
    }
    ::unsetenv("TMPDIR");
}

// Special files: never replaced as outputs, even with --force; refused as
// inputs by their kind, at once (a FIFO would hang a reader).
TEST_F(maker_case, special_files_are_neither_read_nor_replaced) {
    write(target::game);
    const std::string o = original(target::game);
    const std::string tr = translated(target::game);
    test_support::temp_folder special;
    const std::string fifo = special.file("tube");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> nodes = {fifo};
    // a device node where the system lets the test make one (as root), in
    // the test's own folder
    const std::string device = special.file("zero");
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) nodes.push_back(device);
    ASSERT_EQ(patch_maker({"pieces", "game", o, tr, out.file("pièces")}).status, 0);
    const auto before = snapshot(in.path());
    for (const std::string& node : nodes) {
        const std::vector<std::vector<std::string>> commands = {
            {"qmpatch", "--force", "--game", o, tr, node},
            {"bsdiff", "--force", o, tr, node},
            {"check", "game", o, "--pieces", out.file("pièces"), "--out", node, "--force"},
            {"pieces", "game", node, tr, out.file("autres")},
            {"bsdiff", o, node, out.file("delta")},
            {"check", "game", o, "--qmpatch", node},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(joined_args(args));
            const command_result r = patch_maker(args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(node == fifo ? "est un tube nommé (FIFO)" : "est un périphérique"), std::string::npos)
                << r.err;
            const auto kind = std::filesystem::symlink_status(node).type();
            EXPECT_EQ(kind, node == fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::character);
        }
    }
    EXPECT_EQ(snapshot(in.path()), before);
    EXPECT_FALSE(std::filesystem::exists(out.file("autres")));
}

// A translation players cannot use is refused before anything is made: cut
// short in its meta region, or with NCCH flags that no longer match its TMD.
// --no-hash-check does not let a cut one through.
TEST_F(maker_case, a_translation_is_checked_whole) {
    const translated_pair g = write(target::game);
    write_file(in.file("court-fr.cia"), slice(g.translated, 0, g.translated.size() - 200));
    bytes flags = g.translated;
    flags[static_cast<std::size_t>(g.new_offset) - 6 * 0x200 + 0x18F] &= static_cast<std::uint8_t>(~0x04);
    write_file(in.file("drapeaux-fr.cia"), flags);
    const std::string o = original(target::game);
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"pieces", "game", o, in.file("court-fr.cia"), out.file("a")},
         "est tronqué : d'après son en-tête CIA, il va jusqu'à l'octet " + std::to_string(g.translated.size()) +
             " (fin de ses métadonnées)"},
        {{"pieces", "--no-hash-check", "game", o, in.file("court-fr.cia"), out.file("a")}, "il en manque 200"},
        {{"qmpatch", "--game", o, in.file("drapeaux-fr.cia"), out.file("a.qmpatch")}, "son NCCH se dit chiffré"},
        {{"pieces", "game", o, in.file("drapeaux-fr.cia"), out.file("a")},
         "contenu 0 : son SHA-256 ne correspond pas à celui du TMD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined_args(c.args));
        const command_result r = patch_maker(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(out.entries().empty());
    }
}

// check compares the output with the translated dump when given one, says
// what it did not check, and keeps nothing of an output that fails.
TEST_F(maker_case, check_says_what_it_checked) {
    write(target::game);
    write(target::dlc);
    const std::string o = original(target::game);
    const std::string tr = translated(target::game);
    const std::string pieces = out.file("pièces");
    ASSERT_EQ(patch_maker({"pieces", "game", o, tr, pieces}).status, 0);
    command_result r = patch_maker({"check", "game", o, "--pieces", pieces});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("n'est comparé à aucun dump traduit"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("les hachages de la console ne sont pas vérifiés"), std::string::npos) << r.err;
    r = patch_maker({"check", "game", o, "--pieces", pieces, "--translated", tr, "--out", out.file("a.cia")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("game output-is-translated yes"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("octet pour octet"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out.file("a.cia")), read_file(tr));

    // compared with another translation: no, and nothing kept
    const auto before = snapshot(out.path());
    r = patch_maker(
        {"check", "game", o, "--pieces", pieces, "--translated", original(target::game), "--out", out.file("b.cia")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("game output-is-translated no"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("rien n'est écrit"), std::string::npos) << r.err;
    // a result whose hashes fail: reported, and nothing kept
    bytes head = read_file(pieces + "/head.bin");
    head.back() ^= 0x01;
    write_file(pieces + "/head.bin", head);
    r = patch_maker({"check", "game", o, "--pieces", pieces, "--out", out.file("c.cia")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("game output-hashes fail"), std::string::npos) << r.out;
    head.back() ^= 0x01;
    write_file(pieces + "/head.bin", head);
    EXPECT_EQ(snapshot(out.path()), before);
}

namespace {

namespace fs = std::filesystem;

// The values of stdout's lines that start with key.
std::vector<std::string> facts(const std::string& out, const std::string& key) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + " ", 0) == 0) found.push_back(line.substr(key.size() + 1));
    return found;
}

}  // namespace

// check --form luma|emulator makes the game's folder of that form in
// DOSSIER, from pieces or a patch file, on dumps whose RomFS has a real file
// tree and whose .code is stored plain or compressed: the title's folder holds
// exactly the files that differ, byte for byte the translation's, and
// nothing else is written; stdout names the folder, each file, what luma
// cannot express and the files and bytes written. An earlier folder of the
// title is replaced only with --force.
TEST_F(maker_case, check_makes_the_folder_of_each_form) {
    const std::string k = "00112233445566778899aabbccddeeff";
    const std::string iv = "0f0e0d0c0b0a09080706050403020100";
    for (const bool compressed : {false, true}) {
        const test_support::translation t = test_support::translated_game(compressed);
        const std::string o = original(target::game);
        write_file(o, t.original);
        write_file(translated(target::game), t.translated);
        const std::string pieces = out.file(compressed ? "pièces-lz" : "pièces");
        const std::string patch = out.file(compressed ? "jeu-lz.qmpatch" : "jeu.qmpatch");
        ASSERT_EQ(patch_maker({"pieces", "game", o, translated(target::game), pieces}).status, 0);
        ASSERT_EQ(patch_maker({"qmpatch", "--game", o, translated(target::game), "--key", k, "--iv", iv, patch}).status,
                  0);
        for (const engine::folder_form f : {engine::folder_form::luma, engine::folder_form::emulator}) {
            const std::string form = f == engine::folder_form::luma ? "luma" : "emulator";
            for (const bool from_file : {false, true}) {
                SCOPED_TRACE(form + (compressed ? " compressed" : " plain") + (from_file ? " qmpatch" : " pieces"));
                test_support::temp_folder card;
                const fs::path root = card.path() / fs::u8path(u8"Carte ✓");
                fs::create_directories(root);
                std::vector<std::string> args = {"check", "game", o};
                if (from_file)
                    args.insert(args.end(), {"--qmpatch", patch, "--key", k, "--iv", iv});
                else
                    args.insert(args.end(), {"--pieces", pieces});
                args.insert(args.end(), {"--form", form, "--out", root.string()});
                const command_result r = patch_maker(args);
                ASSERT_EQ(r.status, 0) << r.err;
                const fs::path title = root / engine::title_folder(f, game_title);
                const std::map<std::string, bytes> want = test_support::translation_folder(f, t);
                EXPECT_EQ(test_support::tree_of(title.string()), want);
                // nothing but the title's folder and the folders on its way
                std::size_t around = 0;
                for (const auto& [path, data] : test_support::tree_of(root.string()))
                    around += path.rfind(engine::title_folder(f, game_title) + "/", 0) != 0;
                EXPECT_EQ(around, 2u);  // luma/titles/ or load/mods/

                EXPECT_EQ(facts(r.out, "game folder"), std::vector<std::string>{title.string()});
                std::vector<std::string> files;
                std::uint64_t bytes_written = 0;
                for (const auto& [path, data] : want)
                    if (path.back() != '/') {
                        files.push_back(path);
                        bytes_written += data.size();
                    }
                EXPECT_EQ(sorted(facts(r.out, "game file")), files);
                EXPECT_EQ(facts(r.out, "game not-expressible"),
                          f == engine::folder_form::luma ? t.removed : std::vector<std::string>{});
                EXPECT_EQ(facts(r.out, "game files-written"), std::vector<std::string>{std::to_string(files.size())});
                EXPECT_EQ(facts(r.out, "game bytes-written"), std::vector<std::string>{std::to_string(bytes_written)});
                EXPECT_EQ(facts(r.out, "game romfs-md5"),
                          std::vector<std::string>{engine::romfs_digest(o, target::game)});
                EXPECT_NE(r.err.find(f == engine::folder_form::luma ? "Enable game patching" : "load/mods"),
                          std::string::npos)
                    << r.err;

                // again: refused without --force, the folder as it was; replaced with it
                write_file((title / "romfs" / "vieux.bin").string(), text("d'avant"));
                const auto before = snapshot(card.path());
                const command_result again = patch_maker(args);
                EXPECT_EQ(again.status, 1);
                EXPECT_NE(again.err.find("existe déjà : --force pour le remplacer"), std::string::npos) << again.err;
                EXPECT_EQ(snapshot(card.path()), before);
                args.push_back("--force");
                ASSERT_EQ(patch_maker(args).status, 0);
                EXPECT_EQ(test_support::tree_of(title.string()), want);
            }
        }
    }
}

// What a folder form must not replace, even with --force, and inputs it
// refuses, each before any work: DOSSIER and the title's place must be
// folders, an earlier folder may hold nothing but folders and regular
// files, none of them an input; the card stays as it was.
TEST_F(maker_case, check_form_replaces_only_a_folder_of_plain_files) {
    const test_support::translation t = test_support::translated_game(false);
    const std::string o = original(target::game);
    write_file(o, t.original);
    write_file(translated(target::game), t.translated);
    const std::string pieces = out.file("pièces");
    ASSERT_EQ(patch_maker({"pieces", "game", o, translated(target::game), pieces}).status, 0);
    const std::string title = engine::title_folder(engine::folder_form::luma, game_title);

    const struct {
        const char* name;
        std::function<void(const fs::path& root)> lay;
        std::string says;
    } cases[] = {
        {"a FIFO where the title's folder goes",
         [&](const fs::path& root) {
             fs::create_directories(root / "luma" / "titles");
             ASSERT_EQ(::mkfifo((root / title).c_str(), 0600), 0);
         },
         "est un tube nommé (FIFO) : seul un dossier peut y être remplacé"},
        {"a file where luma/titles goes",
         [&](const fs::path& root) {
             fs::create_directories(root / "luma");
             write_file((root / "luma" / "titles").string(), text("x"));
         },
         "il faut là un dossier"},
        {"a FIFO in the earlier folder",
         [&](const fs::path& root) {
             fs::create_directories(root / title / "romfs");
             ASSERT_EQ(::mkfifo((root / title / "romfs" / "tube").c_str(), 0600), 0);
         },
         "qui est un tube nommé (FIFO) : seul un dossier de fichiers ordinaires est remplacé"},
        {"a link in the earlier folder",
         [&](const fs::path& root) {
             fs::create_directories(root / title);
             fs::create_symlink(o, root / title / "lien");
         },
         "qui est un lien symbolique"},
        {"an input in the earlier folder",
         [&](const fs::path& root) {
             fs::create_directories(root / title);
             fs::create_hard_link(o, root / title / "jeu.cia");
         },
         "le remplacer détruirait une entrée"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::temp_folder card;
        c.lay(card.path());
        const auto before = snapshot(card.path());
        const command_result r = patch_maker(
            {"check", "game", o, "--pieces", pieces, "--form", "luma", "--out", card.path().string(), "--force"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(snapshot(card.path()), before);
    }
    const command_result r =
        patch_maker({"check", "game", o, "--pieces", pieces, "--form", "emulator", "--out", out.file("absent")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("DOSSIER « " + out.file("absent") + " » n'existe pas"), std::string::npos) << r.err;
}

// A translation whose folder would hold names a card takes for one: the
// publisher is told so in French, and that the game plays as a CIA; the
// card stays as it was.
TEST_F(maker_case, check_form_refuses_names_a_card_takes_for_one) {
    const std::vector<testkit::tree_file> files = {{"gfx/a.bin", bytes(500, 1)}};
    std::vector<testkit::tree_file> changed = files;
    changed.push_back({"gfx/A.bin", bytes(60, 2)});
    const std::string o = original(target::game);
    write_file(o, test_support::game_cia(files, bytes(3000, 3), false, bytes(900, 4)));
    write_file(translated(target::game), test_support::game_cia(changed, bytes(3000, 3), false, bytes(900, 4)));
    const std::string pieces = out.file("pièces");
    ASSERT_EQ(patch_maker({"pieces", "game", o, translated(target::game), pieces}).status, 0);
    test_support::temp_folder card;
    const command_result r =
        patch_maker({"check", "game", o, "--pieces", pieces, "--form", "emulator", "--out", card.path().string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ne diffèrent que par les majuscules"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qu'en CIA"), std::string::npos) << r.err;
    EXPECT_TRUE(snapshot(card.path()).empty());
}

// Output names as long as the file system takes (255 bytes) work with every
// command: the temporary names do not grow with them.
TEST_F(maker_case, long_output_names_are_taken) {
    const translated_pair g = write(target::game);
    const std::string o = original(target::game);
    const std::string tr = translated(target::game);
    const auto name = [](const std::string& extension) { return std::string(255 - extension.size(), 'n') + extension; };
    ASSERT_EQ(patch_maker({"pieces", "game", o, tr, out.file("p")}).status, 0);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"qmpatch", "--game", o, tr, out.file(name(".qmpatch"))},
             {"bsdiff", o, tr, out.file(name(".bsdiff"))},
             {"check", "game", o, "--pieces", out.file("p"), "--out", out.file(name(".cia"))},
         }) {
        SCOPED_TRACE(args.front());
        const command_result r = patch_maker(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(args.back().size() - out.path().string().size() - 1, 255u);
    }
    EXPECT_EQ(read_file(out.file(name(".cia"))), g.translated);
    EXPECT_EQ(out.entries().size(), 4u);
}

// The refusals and failures the other tests do not reach, from the engine
// and the system, each named by its cause (patch_maker() checks that no
// English shows through, for every command of every test); each line starts
// with the command's name.
TEST_F(maker_case, every_message_is_french) {
    const translated_pair g = write(target::game);
    const std::string o = original(target::game);
    const std::string tr = translated(target::game);
    ASSERT_EQ(patch_maker({"pieces", "game", o, tr, out.file("p")}).status, 0);
    ASSERT_EQ(patch_maker({"qmpatch", "--game", o, tr, out.file("j.qmpatch")}).status, 0);
    bytes edited = g.translated;
    edited[static_cast<std::size_t>(g.new_offset) + 0x1000 + 10] ^= 0x20;
    write_file(in.file("edited-fr.cia"), edited);
    write_file(in.file("court.cia"), slice(g.original, 0, 100));
    const bytes patch = read_file(out.file("j.qmpatch"));
    write_file(in.file("coupé.qmpatch"), slice(patch, 0, patch.size() - 7));
    test_support::temp_folder locked;
    std::filesystem::permissions(locked.path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    write_file(in.file("fermé.cia"), g.original);
    std::filesystem::permissions(in.file("fermé.cia"), std::filesystem::perms::none);
    const bool root = ::geteuid() == 0;  // root opens and writes anything

    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"pieces", "game", o, in.file("edited-fr.cia"), out.file("x")}, "RomFS niveau 3, bloc 0"},
        {{"pieces", "game", in.file("court.cia"), tr, out.file("x")}, "est tronqué"},
        {{"check", "game", o, "--qmpatch", in.file("coupé.qmpatch")}, "est tronqué ou abîmé"},
        {{"check", "game", o, "--pieces", out.file("absent")}, "n'existe pas"},
        {{"bsdiff", o, "/dev/zero", out.file("x")}, "un périphérique"},
        {{"pieces", "game", o, tr, (locked.path() / "x").string()}, root ? "" : "accès refusé"},
        {{"bsdiff", o, tr, (locked.path() / "x").string()}, root ? "" : "accès refusé"},
        {{"pieces", "game", in.file("fermé.cia"), tr, out.file("x")}, root ? "" : "accès refusé"},
        {{"qmpatch", "--game", o, out.file("x.qmpatch")}, "--game et --dlc prennent chacun deux fichiers"},
        {{"--version", "foo"}, "--version s'emploie seul"},
        {{"pieces", "game", o, tr, out.file(std::string(300, 'n'))}, "nom trop long pour ce système de fichiers"},
        {{"bsdiff", o, tr, out.file(std::string(300, 'n'))}, "nom trop long pour ce système de fichiers"},
        // a RomFS of no file tree, which a folder form cannot compare
        {{"check", "game", o, "--pieces", out.file("p"), "--form", "luma", "--out", out.path().string()},
         "les tables de fichiers de sa RomFS ne tiennent pas"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined_args(c.args));
        const command_result r = patch_maker(c.args);
        if (c.says.empty()) continue;
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        std::istringstream lines(r.err.substr(0, r.err.find("usage :")));
        for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("patch-maker : ", 0), 0u) << line;
    }
    std::filesystem::permissions(locked.path(), std::filesystem::perms::owner_all);
    // the demo-key notice comes only after a success
    const command_result refused = patch_maker({"qmpatch", "--game", o, o, out.file("y.qmpatch")});
    EXPECT_EQ(refused.err.find("sans --key"), std::string::npos) << refused.err;
}
