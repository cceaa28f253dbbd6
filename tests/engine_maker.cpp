// The patch maker: the bzip2 block writer, BSDIFF40 deltas against Debian's
// bspatch, pieces and patch files made from CIA pairs and rebuilt the way the
// programs rebuild them, the check that keeps a bad result from being
// written, and the patch-maker command.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bz2reader.hpp"
#include "bz2writer.hpp"
#include "ciafixture.hpp"
#include "engine/bsdiff.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/maker.hpp"
#include "engine/output.hpp"
#include "engine/qmpatch.hpp"
#include "tempfolder.hpp"
#include "testkit/consoledump.hpp"
#include "tools.hpp"

using engine::bytes;
using engine::target;
using testsupport::cat;
using testsupport::noise;
using testsupport::readfile;
using testsupport::writefile;

namespace {

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes slice(const bytes& b, std::size_t from, std::size_t n) {
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Lines of dialogue, like the text files of a RomFS.
bytes dialogue(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {"the", "sword", "castle", "knight", "dragon", "river", "quest", "king"};
    const bytes pick = noise(n, seed);
    std::string out;
    for (std::size_t i = 0; out.size() < n; ++i) {
        out += words[pick[i % pick.size()] % 8];
        out += pick[(i + 1) % pick.size()] % 9 == 0 ? "\";\nmsg = \"" : " ";
    }
    out.resize(n);
    return text(out);
}

bytes decodeall(const bytes& stream) {
    const auto r = engine::detail::openbz2(stream);
    bytes out;
    std::uint8_t buffer[1 << 16];
    for (std::size_t n; (n = r->read(buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
    return out;
}

// ----------------------------------------------------------- bzip2 writer

// The pieces the cutter makes each compress into one block, and the stream
// of all of them decodes (CRCs included) to the input.
TEST(bz2writer, piecesmakeonestreamthatdecodestotheinput) {
    bytes fourruns;  // the run-length stage's worst case: every 4 bytes become 5
    for (std::size_t i = 0; fourruns.size() < 2'500'000; ++i) fourruns.insert(fourruns.end(), 4, static_cast<std::uint8_t>(i % 2 ? 'a' : 'b'));
    bytes zeros(9'000'000, 0);  // past the raw limit of a piece
    for (std::size_t i = 0; i < zeros.size(); i += 4093) zeros[i] = 1;
    const struct {
        const char* name;
        bytes input;
        std::size_t minblocks;
    } cases[] = {
        {"one byte", bytes{42}, 1},
        {"incompressible", noise(2'700'000, 7), 3},
        {"runs of four", fourruns, 4},
        {"sparse zeros", zeros, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<engine::detail::bz2block> blocks;
        engine::detail::bz2cutter cutter(std::size_t{8} << 20, [&blocks](bytes&& piece) {
            blocks.push_back(engine::detail::compressblock(piece));
        });
        // fed in uneven pieces
        for (std::size_t at = 0; at < c.input.size();) {
            const std::size_t n = std::min<std::size_t>(c.input.size() - at, 1 + at % 300'001);
            cutter.write(c.input.data() + at, n);
            at += n;
        }
        cutter.finish();
        EXPECT_GE(blocks.size(), c.minblocks);
        std::vector<const engine::detail::bz2block*> all;
        for (const auto& b : blocks) all.push_back(&b);
        bytes stream;
        engine::detail::bz2stream(all, stream);
        EXPECT_EQ(decodeall(stream), c.input);
    }
}

// A stream of one block is bit for bit what bzip2 makes of the same bytes;
// a stream of none is bzip2's empty stream.
TEST(bz2writer, oneblockandnoblockmatchbzip2) {
    for (const bytes& input : {dialogue(300'000, 3), bytes()}) {
        std::vector<engine::detail::bz2block> blocks;
        if (!input.empty()) blocks.push_back(engine::detail::compressblock(input));
        std::vector<const engine::detail::bz2block*> all;
        for (const auto& b : blocks) all.push_back(&b);
        bytes stream;
        engine::detail::bz2stream(all, stream);
        EXPECT_EQ(stream, testsupport::bzip2(input));
    }
}

// ------------------------------------------------------------ BSDIFF40

struct deltacase {
    const char* name;
    bytes old, updated;
};

std::vector<deltacase> deltacases() {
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
        {"new larger",
         base, cat({slice(base, 0, 120'000), noise(30'000, 6), base, text("\"; msg = \"the dragon\"")})},
    };
}

bytes applied(const bytes& old, const bytes& delta) { return engine::applybsdiff(old, delta); }

// Every case, whole and in slices, with 32- and 64-bit suffix positions,
// rebuilds the new data through Debian's bspatch and the engine's applier.
TEST(bsdiff, roundtripsthroughbspatch) {
    const struct {
        const char* name;
        engine::bsdiff_options options;
    } ways[] = {
        {"one slice", {1, 1, false, {}, {}}},
        {"seven slices on three threads", {3, 7, false, {}, {}}},
        {"64-bit positions", {2, 3, true, {}, {}}},
    };
    for (const deltacase& c : deltacases()) {
        for (const auto& w : ways) {
            SCOPED_TRACE(std::string(c.name) + ", " + w.name);
            const bytes delta = engine::makebsdiff(c.old, c.updated, w.options);
            ASSERT_GE(delta.size(), 32u);
            EXPECT_EQ(std::memcmp(delta.data(), "BSDIFF40", 8), 0);
            const auto rebuilt = testsupport::bspatch(c.old, delta);
            ASSERT_TRUE(rebuilt.has_value()) << "bspatch refused the delta";
            EXPECT_EQ(*rebuilt, c.updated);
            EXPECT_EQ(applied(c.old, delta), c.updated);
        }
    }
}

// The 64-bit index finds the same matches as the 32-bit one, and slicing
// the new data costs at most 2 % of the delta on RomFS-like data.
TEST(bsdiff, widepositionsandslicesbarelychangethedelta) {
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
    const bytes whole = engine::makebsdiff(old, updated, {1, 1, false, {}, {}});
    EXPECT_EQ(engine::makebsdiff(old, updated, {1, 1, true, {}, {}}), whole);
    const bytes sliced = engine::makebsdiff(old, updated, {2, 16, false, {}, {}});
    EXPECT_EQ(applied(old, sliced), updated);
    EXPECT_LE(static_cast<double>(sliced.size()), 1.02 * static_cast<double>(whole.size()))
        << "whole " << whole.size() << ", in 16 slices " << sliced.size();
}

// --------------------------------------------------------------- dumps

// An original dump and its translation, for one target. The translated
// dump's RomFS starts later (its ExeFS grew) and its meta region changed.
struct dumppair {
    bytes oldromfs, newromfs;
    bytes original, translated;
    std::uint64_t newoffset = 0;  // where the translated RomFS starts
};

// A decrypted content (NoCrypto) whose RomFS starts units media units in.
testsupport::ncch moved(const bytes& romfs, std::uint32_t units) {
    testsupport::ncch c = testsupport::content(romfs);
    c.flags7 = 0x04;
    c.romfsoff = units;
    c.contentsize = c.romfsoff + c.romfssize;
    return c;
}

dumppair makepair(target t) {
    dumppair p;
    // consistent dumps, as patch-maker accepts: IVFC images whose hashes
    // hold, in CIAs whose TMD holds the contents' hashes
    const bytes files = cat({noise(90'000, 21), dialogue(60'000, 22)});
    const bytes raw = testkit::ivfcimage(files);
    p.oldromfs = testsupport::padded(raw);
    const bytes updated = testkit::ivfcimage(
        cat({slice(files, 0, 70'000), noise(1500, 23), slice(files, 70'000, 80'000), dialogue(4000, 24)}));
    p.newromfs = testsupport::padded(updated);
    testsupport::cia o;
    testsupport::cia n;
    o.withtmd = n.withtmd = true;
    if (t == target::game) {
        o.contents = {moved(raw, 1), testsupport::content(noise(3000, 25))};
        n.contents = {moved(updated, 6), testsupport::content(noise(3000, 25))};
    } else {
        // the largest content is the DLC's; a smaller one before and after
        o.contents = {testsupport::content(noise(4000, 26)), moved(raw, 1), testsupport::content(noise(900, 27))};
        n.contents = {testsupport::content(noise(4000, 26)), moved(updated, 3), testsupport::content(noise(900, 27))};
    }
    n.meta = cat({noise(700, 28), text("traduction")});
    p.original = o.build();
    p.translated = n.build();
    return p;
}

const char* tname(target t) { return t == target::game ? "game" : "dlc"; }

struct makercase : ::testing::Test {
    testsupport::tempfolder in, out;

    // Writes the pair of t as <t>.cia and <t>-fr.cia; returns it.
    dumppair write(target t) {
        dumppair p = makepair(t);
        writefile(original(t), p.original);
        writefile(translated(t), p.translated);
        p.newoffset = engine::locateromfs(translated(t), t).offset;
        return p;
    }
    std::string original(target t) const { return in.file(std::string(tname(t)) + ".cia"); }
    std::string translated(target t) const { return in.file(std::string(tname(t)) + "-fr.cia"); }
};

}  // namespace

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

bytes tail(const bytes& b, std::uint64_t from) { return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.end()); }

engine::name_lookup named(const std::string& name) {
    return [name] { return name; };
}

const engine::aes_key testkey =
    engine::parsekey("00112233445566778899aabbccddeeff", "0f0e0d0c0b0a09080706050403020100");

}  // namespace

// Head, delta and foot of each target, under the names of a "patches"
// folder; applied as builtin-patcher applies them they rebuild the
// translated dump, and Debian's bspatch agrees on the delta.
TEST_F(makercase, piecesrebuildthetranslateddump) {
    for (const target t : {target::game, target::dlc}) {
        SCOPED_TRACE(tname(t));
        const dumppair p = write(t);
        testsupport::tempfolder dir;
        const engine::made_target m = engine::makepieces(t, original(t), translated(t), dir.path().string());

        const engine::piece_names names = engine::piecefiles(t);
        EXPECT_EQ(dir.entries(), sorted({names.romfspatch, names.head, names.foot}));
        const bytes head = readfile(dir.file(names.head));
        const bytes delta = readfile(dir.file(names.romfspatch));
        const bytes foot = readfile(dir.file(names.foot));
        EXPECT_EQ(head, slice(p.translated, 0, p.newoffset));
        EXPECT_EQ(foot, tail(p.translated, p.newoffset + p.newromfs.size()));
        EXPECT_EQ(testsupport::bspatch(p.oldromfs, delta), p.newromfs);
        EXPECT_EQ(m.which, t);
        EXPECT_EQ(m.romfsmd5, engine::romfsdigest(original(t), t));
        EXPECT_EQ(m.romfsmd5, engine::md5hex(p.oldromfs.data(), p.oldromfs.size()));
        EXPECT_EQ(m.headsize, head.size());
        EXPECT_EQ(m.deltasize, delta.size());
        EXPECT_EQ(m.footsize, foot.size());

        engine::folder_pieces source(dir.path().string(), t);
        engine::produceoutput(t, original(t), source, out.path().string(), named("out.cia"));
        EXPECT_EQ(readfile(out.file("out.cia")), p.translated);
    }
}

// A missing pieces folder is made (its parent must exist), before the
// making's minutes rather than at their end.
TEST_F(makercase, piecesgointoafoldermadeforthem) {
    write(target::game);
    testsupport::tempfolder dir;
    const std::filesystem::path made = dir.path() / u8"pièces";
    engine::makepieces(target::game, original(target::game), translated(target::game), made.string());
    const engine::piece_names names = engine::piecefiles(target::game);
    for (const char* name : {names.romfspatch, names.head, names.foot})
        EXPECT_TRUE(std::filesystem::is_regular_file(made / name)) << name;

    testsupport::tempfolder other;
    const std::filesystem::path deep = other.path() / "absent" / "pieces";
    try {
        engine::makepieces(target::game, original(target::game), translated(target::game), deep.string());
        ADD_FAILURE() << "no failure";
    } catch (const engine::error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot create the folder"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(other.entries().empty());
}

// One patch file for both targets: each rebuilds through the patch-file
// source under the key it was made with.
TEST_F(makercase, patchfilerebuildsbothtargets) {
    const dumppair g = write(target::game);
    const dumppair d = write(target::dlc);
    const std::string path = out.file("traduction.qmpatch");
    const auto made = engine::makepatchfile(
        {{target::dlc, original(target::dlc), translated(target::dlc)},
         {target::game, original(target::game), translated(target::game)}},
        testkey, path);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].which, target::dlc);
    EXPECT_EQ(made[1].romfsmd5, engine::romfsdigest(original(target::game), target::game));
    EXPECT_TRUE(engine::headertest(path));
    EXPECT_EQ(out.entries(), std::vector<std::string>{"traduction.qmpatch"});

    testsupport::tempfolder result;
    for (const target t : {target::game, target::dlc}) {
        SCOPED_TRACE(tname(t));
        engine::patchfile_pieces source(path, t, testkey);
        engine::produceoutput(t, original(t), source, result.path().string(), named(tname(t)));
        EXPECT_EQ(readfile(result.file(tname(t))), t == target::game ? g.translated : d.translated);
    }
}

// With one target only, the other section stays zero; the build's own key is
// the default, so the program's patchdlc reads the file as it is.
TEST_F(makercase, patchfilewithonetarget) {
    const dumppair d = write(target::dlc);
    const std::string path = out.file("dlc.qmpatch");
    engine::makepatchfile({{target::dlc, original(target::dlc), translated(target::dlc)}}, engine::buildkey(), path);
    const bytes file = readfile(path);
    ASSERT_GT(file.size(), 64u);
    EXPECT_TRUE(std::all_of(file.begin() + 16, file.begin() + 40, [](std::uint8_t b) { return b == 0; }));
    testsupport::tempfolder result;
    engine::patchdlc(original(target::dlc), path, result.path().string(), named("dlc.cia"));
    EXPECT_EQ(readfile(result.file("dlc.cia")), d.translated);
}

// When the result does not rebuild the translated dump (here the original
// changes just before the check), nothing is written and what was there
// stays as it was.
TEST_F(makercase, afailedcheckleavesnothing) {
    const dumppair p = write(target::game);
    const std::uint64_t romfs = engine::locateromfs(original(target::game), target::game).offset;
    bool changed = false;
    engine::bsdiff_options options;
    options.progress = [&](const char* step, std::uint64_t, std::uint64_t) {
        if (changed || std::string(step) != "verifying") return;
        bytes altered = p.original;
        altered[romfs + 100] ^= 0x01;
        writefile(original(target::game), altered);
        changed = true;
    };
    testsupport::tempfolder dir;
    writefile(dir.file("head.bin"), text("earlier head"));
    writefile(dir.file("patch.qmpatch"), text("earlier patch"));
    const std::vector<std::function<void()>> makers = {
        [&] { engine::makepieces(target::game, original(target::game), translated(target::game), dir.path().string(), options); },
        [&] {
            engine::makepatchfile({{target::game, original(target::game), translated(target::game)}}, testkey,
                                  dir.file("patch.qmpatch"), options);
        },
    };
    for (const auto& make : makers) {
        writefile(original(target::game), p.original);
        changed = false;
        try {
            make();
            ADD_FAILURE() << "no failure";
        } catch (const engine::error& e) {
            EXPECT_NE(std::string(e.what()).find("check failed"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(changed);
        EXPECT_EQ(dir.entries(), sorted({"head.bin", "patch.qmpatch"}));
        EXPECT_EQ(readfile(dir.file("head.bin")), text("earlier head"));
        EXPECT_EQ(readfile(dir.file("patch.qmpatch")), text("earlier patch"));
    }
}

// Inputs that are no dump, have no RomFS, cannot be read or are cut short
// fail with a message that says so, and nothing is written.
TEST_F(makercase, badinputsfailwithaclearmessage) {
    const dumppair p = write(target::game);
    testsupport::cia none;
    none.contents = {testsupport::content(noise(2000, 31))};
    none.contents[0].romfs.clear();
    none.contents[0].romfsoff = 0;
    none.contents[0].romfssize = 0;
    writefile(in.file("offset0.cia"), none.build());
    none.contents[0].romfsoff = 1;
    writefile(in.file("size0.cia"), none.build());
    writefile(in.file("text.cia"), text("bonjour, ceci n'est pas un dump\n"));
    writefile(in.file("empty.cia"), {});
    writefile(in.file("cut.cia"), slice(p.translated, 0, p.newoffset + 1000));
    const std::string o = original(target::game);
    const std::string tr = translated(target::game);
    const struct {
        const char* name;
        target t;
        std::string original, translated, says;
    } cases[] = {
        {"not a dump", target::game, in.file("text.cia"), tr, "is not a CIA dump"},
        {"not a dump, DLC", target::dlc, o, in.file("text.cia"), "is not a CIA dump"},
        {"empty file", target::game, in.file("empty.cia"), tr, "is not a CIA dump"},
        {"RomFS offset 0", target::game, o, in.file("offset0.cia"), "no game RomFS found"},
        {"RomFS size 0", target::game, in.file("size0.cia"), tr, "has no RomFS"},
        {"missing file", target::game, in.file("absent.cia"), tr, "cannot open"},
        {"a folder", target::game, o, in.path().string(), "not a regular file"},
        {"cut short", target::game, o, in.file("cut.cia"), "ends inside its RomFS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::tempfolder dir;
        try {
            engine::makepieces(c.t, c.original, c.translated, dir.path().string());
            ADD_FAILURE() << "no failure";
        } catch (const engine::error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_TRUE(dir.entries().empty());
    }
}

// ------------------------------------------------------ the command line

namespace {

struct commandresult {
    int status = -1;
    std::string out, err;
};

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

commandresult patchmaker(const std::vector<std::string>& args) {
    testsupport::tempfolder t;
    std::string cmd = quoted(PATCH_MAKER);
    for (const std::string& a : args) cmd += " " + quoted(a);
    cmd += " >" + quoted(t.file("out")) + " 2>" + quoted(t.file("err")) + " </dev/null";
    commandresult r;
    r.status = testsupport::run(cmd);
    const bytes out = readfile(t.file("out"));
    const bytes err = readfile(t.file("err"));
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    return r;
}

}  // namespace

TEST(patchmaker, usageerrorsexitwith2) {
    const std::string key(32, 'a');
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"pieces", "game", "a.cia", "b.cia"},
        {"pieces", "demo", "a.cia", "b.cia", "out"},
        {"qmpatch", "out.qmpatch"},
        {"qmpatch", "--game", "a.cia", "b.cia"},
        {"qmpatch", "--game", "a.cia"},
        {"qmpatch", "--game", "a.cia", "b.cia", "--game", "c.cia", "d.cia", "out.qmpatch"},
        {"qmpatch", "--game", "a.cia", "b.cia", "--key", key, "out.qmpatch"},
        {"qmpatch", "--dlc", "a.cia", "b.cia", "one.qmpatch", "two.qmpatch"},
        {"bsdiff", "old", "new"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const commandresult r = patchmaker(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// The three commands end to end, in folders with accented and non-Latin
// names; their output names every value a release build needs.
TEST_F(makercase, commandmakeswhatitsays) {
    const dumppair g = write(target::game);
    const dumppair d = write(target::dlc);
    const std::filesystem::path folder = out.path() / std::filesystem::u8path(u8"Pièces ✓ 翻訳");
    std::filesystem::create_directories(folder);

    commandresult r = patchmaker({"pieces", "game", original(target::game), translated(target::game), folder.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string md5 = engine::romfsdigest(original(target::game), target::game);
    std::ostringstream expected;
    expected << "game romfs-md5 " << md5 << "\n"
             << "game head.bin " << g.newoffset << "\n"
             << "game gameromfs.bsdiff " << readfile((folder / "gameromfs.bsdiff").string()).size() << "\n"
             << "game foot.bin " << g.translated.size() - g.newoffset - g.newromfs.size() << "\n";
    EXPECT_EQ(r.out, expected.str());
    testsupport::tempfolder result;
    engine::folder_pieces pieces(folder.string(), target::game);
    engine::produceoutput(target::game, original(target::game), pieces, result.path().string(), named("jeu.cia"));
    EXPECT_EQ(readfile(result.file("jeu.cia")), g.translated);

    const std::string patch = (folder / std::filesystem::u8path(u8"traduction é.qmpatch")).string();
    r = patchmaker({"qmpatch", "--dlc", original(target::dlc), translated(target::dlc), "--key",
                    "00112233445566778899aabbccddeeff", "--iv", "0f0e0d0c0b0a09080706050403020100", patch});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("dlc romfs-md5 " + engine::romfsdigest(original(target::dlc), target::dlc) + "\n", 0), 0u)
        << r.out;
    engine::patchfile_pieces source(patch, target::dlc, testkey);
    engine::produceoutput(target::dlc, original(target::dlc), source, result.path().string(), named("dlc.cia"));
    EXPECT_EQ(readfile(result.file("dlc.cia")), d.translated);

    writefile(in.file("old"), g.oldromfs);
    writefile(in.file("new"), g.newromfs);
    r = patchmaker({"bsdiff", in.file("old"), in.file("new"), (folder / "delta").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes delta = readfile((folder / "delta").string());
    EXPECT_EQ(r.out, "delta " + std::to_string(delta.size()) + "\n");
    EXPECT_EQ(testsupport::bspatch(g.oldromfs, delta), g.newromfs);

    const auto before = std::distance(std::filesystem::directory_iterator(folder), {});
    const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
        {{"qmpatch", "--game", original(target::game), translated(target::game), "--key", "xyz", "--iv",
          std::string(32, '0'), (folder / "bad.qmpatch").string()},
         "key is not 32 hex digits"},
        {{"bsdiff", in.file("absent"), in.file("new"), (folder / "bad.bsdiff").string()}, "cannot open"},
        {{"pieces", "dlc", in.file("new"), translated(target::dlc), folder.string()}, "is not a CIA dump"},
    };
    for (const auto& [args, says] : failures) {
        SCOPED_TRACE(says);
        r = patchmaker(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("patch-maker: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), before);
}

// What the console or the programs would refuse stops the command before
// anything is made: a translated dump whose hashes fail (its RomFS edited by
// hand, not rehashed), an original the programs would refuse. The message
// names the file and the failing hash; nothing is written. --no-hash-check
// lets a refused original through, with a warning.
TEST_F(makercase, commandrefuseswhattheconsolewouldrefuse) {
    const dumppair g = write(target::game);
    testsupport::tempfolder dir;
    const std::uint64_t romfs = engine::locateromfs(translated(target::game), target::game).offset;
    bytes edited = g.translated;
    edited[romfs + 0x1000 + 10] ^= 0x20;  // level 3, block 0
    writefile(in.file("edited-fr.cia"), edited);
    bytes encrypted = g.original;
    encrypted[static_cast<std::size_t>(engine::locateromfs(original(target::game), target::game).offset) - 0x200 + 0x18F] = 0;
    writefile(in.file("encrypted.cia"), encrypted);

    const struct {
        std::vector<std::string> args;
        std::string file, says;
    } cases[] = {
        {{"pieces", "game", original(target::game), in.file("edited-fr.cia"), dir.path().string()},
         in.file("edited-fr.cia"), "content 0: RomFS level 3, block 0: SHA-256 does not match level 2"},
        {{"qmpatch", "--game", original(target::game), in.file("edited-fr.cia"), dir.file("t.qmpatch")},
         in.file("edited-fr.cia"), "content 0: SHA-256 does not match the TMD"},
        {{"pieces", "game", in.file("encrypted.cia"), translated(target::game), dir.path().string()},
         in.file("encrypted.cia"), "verdict : encrypted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const commandresult r = patchmaker(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("« " + c.file + " »"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_TRUE(dir.entries().empty());
    }
    const commandresult through =
        patchmaker({"pieces", "--no-hash-check", "game", in.file("encrypted.cia"), translated(target::game),
                    dir.path().string()});
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_NE(through.err.find("attention"), std::string::npos) << through.err;
    EXPECT_EQ(dir.entries().size(), 3u);
}
