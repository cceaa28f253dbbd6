#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testkit/ciafixture.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "systemfeatures.hpp"
#include "tempfolder.hpp"
#include "tools.hpp"

using engine::bytes;
using engine::target;
using testsupport::cat;
using testsupport::noise;

namespace {

// Pieces from memory that note the order in which they are asked for.
class recording_pieces : public engine::piece_source {
public:
    recording_pieces(bytes patch, bytes head, bytes foot, std::vector<std::string>& log)
        : patch_(std::move(patch)), head_(std::move(head)), foot_(std::move(foot)), log_(log) {}
    bytes romfspatch() override { return note("romfspatch", patch_); }
    bytes head() override { return note("head", head_); }
    bytes foot() override { return note("foot", foot_); }

private:
    bytes note(const char* what, const bytes& b) {
        log_.push_back(what);
        return b;
    }
    bytes patch_, head_, foot_;
    std::vector<std::string>& log_;
};

struct outputcase : ::testing::Test {
    testsupport::tempfolder in, out;
    bytes oldromfs = testsupport::padded(noise(6000, 1));
    bytes newromfs = cat({bytes(oldromfs.begin(), oldromfs.begin() + 4000), noise(700, 2),
                          bytes(oldromfs.begin() + 3000, oldromfs.end())});
    bytes head = noise(1500, 3);
    bytes foot = noise(900, 4);
    bytes delta = testsupport::bsdiff(oldromfs, newromfs);
    std::string game, dlc;  // CIA paths

    void SetUp() override {
        testsupport::cia g;
        g.contents = {testsupport::content(oldromfs), testsupport::content(noise(9000, 5))};
        game = in.file("game.cia");
        testsupport::writefile(game, g.build());
        testsupport::cia d;
        d.contents = {testsupport::content(noise(2000, 6)), testsupport::content(oldromfs)};
        dlc = in.file("dlc.cia");
        testsupport::writefile(dlc, d.build());
    }

    void pieces(target t) {
        const bool g = t == target::game;
        testsupport::writefile(in.file(g ? "gameromfs.bsdiff" : "dlcromfs.bsdiff"), delta);
        testsupport::writefile(in.file(g ? "head.bin" : "dlchead.bin"), head);
        testsupport::writefile(in.file(g ? "foot.bin" : "dlcfoot.bin"), foot);
    }

    bytes expected() const { return cat({head, newromfs, foot}); }
};

engine::name_lookup named(const std::string& name) {
    return [name] { return name; };
}

}  // namespace

TEST_F(outputcase, writesheadnewromfsfootforbothtargets) {
    for (const target t : {target::game, target::dlc}) {
        pieces(t);
        engine::folder_pieces source(in.path().string(), t);
        const std::string name = t == target::game ? "Jeu patché.cia" : "DLC patché.cia";
        engine::produceoutput(t, t == target::game ? game : dlc, source, out.path().string(), named(name));
        EXPECT_EQ(testsupport::readfile(out.file(name)), expected());
    }
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"DLC patché.cia", "Jeu patché.cia"}));

    // the permissions of any new file, where files have them
    EXPECT_EQ(testsupport::permissionbits(out.file("Jeu patché.cia")), testsupport::newfilebits());
}

// The RomFS length comes from the delta, whatever dump it is applied to; the
// bytes are what bspatch makes of it.
TEST_F(outputcase, anotherdumpgivesthedeltaslength) {
    testsupport::cia other;
    const bytes otherromfs = testsupport::padded(noise(20000, 9));
    other.contents = {testsupport::content(otherromfs)};
    testsupport::writefile(game, other.build());
    std::vector<std::string> log;
    recording_pieces source(delta, head, foot, log);
    engine::produceoutput(target::game, game, source, out.path().string(), named("out.cia"));
    const bytes written = testsupport::readfile(out.file("out.cia"));
    EXPECT_EQ(written.size(), head.size() + newromfs.size() + foot.size());
    EXPECT_EQ(written, cat({head, testsupport::bspatch(otherromfs, delta).value(), foot}));
}

TEST_F(outputcase, replacesanexistingoutput) {
    testsupport::writefile(out.file("out.cia"), noise(50000, 7));
    std::vector<std::string> log;
    recording_pieces source(delta, head, foot, log);
    engine::produceoutput(target::game, game, source, out.path().string(), named("out.cia"));
    EXPECT_EQ(testsupport::readfile(out.file("out.cia")), expected());
    EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
}

// The delta is read before the dump, head and foot once the dump is open,
// the delta's header is sound and the folder has room, and the name is asked
// for last.
TEST_F(outputcase, readsthepiecesinorder) {
    std::vector<std::string> log;
    recording_pieces source(delta, head, foot, log);
    engine::produceoutput(target::game, game, source, out.path().string(), [&log] {
        log.push_back("name");
        return std::string("out.cia");
    });
    EXPECT_EQ(log, (std::vector<std::string>{"romfspatch", "head", "foot", "name"}));

    log.clear();
    EXPECT_THROW(engine::produceoutput(target::game, in.file("missing.cia"), source, out.path().string(), named("x")),
                 engine::error);
    EXPECT_EQ(log, std::vector<std::string>{"romfspatch"});

    // a delta whose header is not BSDIFF40's, or whose blocks run past its end
    bytes lengths = delta;
    lengths[14] = 0x7f;  // a control block of petabytes
    for (const bytes& bad : {bytes(delta.begin(), delta.begin() + 20), lengths}) {
        log.clear();
        recording_pieces broken(bad, head, foot, log);
        EXPECT_THROW(engine::produceoutput(target::game, game, broken, out.path().string(), named("x")), engine::error);
        EXPECT_EQ(log, std::vector<std::string>{"romfspatch"});
        EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
    }
}

// Any failing step leaves the output folder as it was: an existing output
// untouched, no new file, no temporary file.
TEST_F(outputcase, failuresleavetheoutputfolderasitwas) {
    const bytes previous = noise(3000, 8);
    testsupport::writefile(out.file("out.cia"), previous);
    bytes corrupt = delta;
    corrupt[40] ^= 0xFF;
    pieces(target::game);

    const struct {
        const char* name;
        std::string cia;
        bytes patch;
        engine::name_lookup outname;
    } cases[] = {
        {"missing dump", in.file("missing.cia"), delta, named("out.cia")},
        {"corrupt delta", game, corrupt, named("out.cia")},
        {"delta cut short", game, bytes(delta.begin(), delta.begin() + 60), named("out.cia")},
        {"name lookup fails", game, delta, []() -> std::string { engine::fail("no such key"); }},
        {"empty name", game, delta, named("")},
        {"name is a folder", game, delta, named("sub")},
        {"name in a missing folder", game, delta, named("missing/out.cia")},
    };
    std::filesystem::create_directory(out.path() / "sub");
    for (const auto& c : cases) {
        std::vector<std::string> log;
        recording_pieces source(c.patch, head, foot, log);
        EXPECT_THROW(engine::produceoutput(target::game, c.cia, source, out.path().string(), c.outname), engine::error)
            << c.name;
        EXPECT_EQ(out.entries(), (std::vector<std::string>{"out.cia", "sub"})) << c.name;
        EXPECT_EQ(testsupport::readfile(out.file("out.cia")), previous) << c.name;
    }

    // pieces missing from the folder
    for (const char* missing : {"gameromfs.bsdiff", "head.bin", "foot.bin"}) {
        pieces(target::game);
        std::filesystem::remove(in.path() / missing);
        engine::folder_pieces source(in.path().string(), target::game);
        EXPECT_THROW(engine::produceoutput(target::game, game, source, out.path().string(), named("out.cia")),
                     engine::error)
            << missing;
        EXPECT_EQ(out.entries(), (std::vector<std::string>{"out.cia", "sub"})) << missing;
        EXPECT_EQ(testsupport::readfile(out.file("out.cia")), previous) << missing;
    }

    std::vector<std::string> log;
    recording_pieces source(delta, head, foot, log);
    EXPECT_THROW(engine::produceoutput(target::game, game, source, out.file("missing"), named("out.cia")),
                 engine::error);
}

// A write that fails part way (here: the file size limit) removes what was
// written.
TEST_F(outputcase, failedwriteleavesnothing) {
    if (!testsupport::filesizelimit::available())
        GTEST_SKIP() << "no per-process file size limit here to make a write fail part way";
    testsupport::writefile(out.file("out.cia"), noise(100, 1));
    // the new RomFS fits, head + new RomFS + foot does not
    for (const std::uint64_t limit : {std::uint64_t{1000}, std::uint64_t{newromfs.size() + 10}}) {
        {
            const testsupport::filesizelimit cap(limit);
            std::vector<std::string> log;
            recording_pieces source(delta, head, foot, log);
            try {
                engine::produceoutput(target::game, game, source, out.path().string(), named("out.cia"));
                ADD_FAILURE() << "written past the limit " << limit;
            } catch (const engine::error& e) {
                // the system's answer (EFBIG): larger than this file system allows
                EXPECT_EQ(e.fault(), engine::fault::toolarge) << limit << ": " << e.what();
            }
        }
        EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"}) << limit;
        EXPECT_EQ(testsupport::readfile(out.file("out.cia")), noise(100, 1)) << limit;
    }
}

// The new RomFS is written behind room for a head of the length the source
// expects; a head of any other length is still put in front of it exactly.
TEST_F(outputcase, headofanotherlengththanexpected) {
    class hinted_pieces : public recording_pieces {
    public:
        hinted_pieces(bytes patch, bytes head, bytes foot, std::vector<std::string>& log,
                      std::optional<std::uint64_t> hint)
            : recording_pieces(std::move(patch), std::move(head), std::move(foot), log), hint_(hint) {}
        std::optional<std::uint64_t> headsizehint() override { return hint_; }

    private:
        std::optional<std::uint64_t> hint_;
    };
    const struct {
        const char* name;
        bytes head;
        std::optional<std::uint64_t> hint;
    } cases[] = {
        {"exact", head, head.size()},
        {"none", head, std::nullopt},
        {"shorter", head, head.size() - 1},
        {"longer", head, head.size() + 4096},
        {"far too long", head, std::uint64_t{1} << 32},
        {"empty head, none", {}, std::nullopt},
        {"empty head, expected longer", {}, 100},
    };
    for (const auto& c : cases) {
        // The expected head counts in the room the output needs: a hint
        // larger than the free space is refused before writing.
        if (c.hint && *c.hint > std::filesystem::space(out.path()).available) continue;
        std::vector<std::string> log;
        hinted_pieces source(delta, c.head, foot, log, c.hint);
        engine::produceoutput(target::game, game, source, out.path().string(), named("out.cia"));
        EXPECT_EQ(testsupport::readfile(out.file("out.cia")), cat({c.head, newromfs, foot})) << c.name;
        EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"}) << c.name;
    }

    // the head file grows or shrinks between the look at its size and its reading
    class changing_head : public engine::folder_pieces {
    public:
        changing_head(const std::string& folder, std::string headpath, bytes replacement)
            : folder_pieces(folder, target::game), path_(std::move(headpath)), replacement_(std::move(replacement)) {}
        bytes head() override {
            testsupport::writefile(path_, replacement_);
            return folder_pieces::head();
        }

    private:
        std::string path_;
        bytes replacement_;
    };
    pieces(target::game);
    for (const bytes& replacement : {noise(2000, 10), noise(10, 11), bytes{}}) {
        changing_head source(in.path().string(), in.file("head.bin"), replacement);
        engine::produceoutput(target::game, game, source, out.path().string(), named("out.cia"));
        EXPECT_EQ(testsupport::readfile(out.file("out.cia")), cat({replacement, newromfs, foot})) << replacement.size();
        EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
    }
}

// A decrypted cartridge image (NCSD) of the base game holding the same RomFS
// as a CIA: the same digest and the same patched CIA, head and foot from the
// patch.
TEST_F(outputcase, cartridgeimagegivesthesameoutputasthecia) {
    testsupport::ncsd image;
    image.partitions = {testsupport::content(oldromfs), testsupport::content(noise(4000, 12))};
    image.partitions[0].titleid = 0x00040000000F7C40ull;
    const std::string cci = in.file("game.3ds");
    testsupport::writefile(cci, image.build());
    EXPECT_EQ(engine::romfsdigest(cci, target::game), engine::romfsdigest(game, target::game));

    pieces(target::game);
    engine::folder_pieces source(in.path().string(), target::game);
    engine::produceoutput(target::game, game, source, out.path().string(), named("from-cia.cia"));
    engine::produceoutput(target::game, cci, source, out.path().string(), named("from-3ds.cia"));
    EXPECT_EQ(testsupport::readfile(out.file("from-3ds.cia")), expected());
    EXPECT_EQ(testsupport::readfile(out.file("from-3ds.cia")), testsupport::readfile(out.file("from-cia.cia")));

    // and not for the DLC: that row takes a CIA only
    pieces(target::dlc);
    engine::folder_pieces dlcsource(in.path().string(), target::dlc);
    EXPECT_THROW(engine::produceoutput(target::dlc, cci, dlcsource, out.path().string(), named("dlc.cia")),
                 engine::error);
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"from-3ds.cia", "from-cia.cia"}));
}

// An output larger than the free space of its folder fails before a byte of
// it is written, as a full disk.
TEST_F(outputcase, nooutputlargerthanthefreespace) {
    const auto room = std::filesystem::space(out.path()).available;
    if (room == static_cast<std::uintmax_t>(-1) || room > (std::uintmax_t{1} << 60))
        GTEST_SKIP() << "the free space here is not known";
    testsupport::writefile(out.file("out.cia"), noise(100, 1));
    // a delta whose header promises more than the folder holds (by a margin:
    // others may free space meanwhile)
    bytes huge = delta;
    const std::uint64_t newsize = static_cast<std::uint64_t>(room) + room / 2 + (std::uint64_t{1} << 30);
    for (int i = 0; i < 8; ++i) huge[24 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(newsize >> (8 * i));
    std::vector<std::string> log;
    recording_pieces source(huge, head, foot, log);
    struct watched : engine::progress {
        std::uint64_t applied = 0;
        void reported() override {
            if (stage() == engine::stage::apply) applied = std::max(applied, done());
        }
    } p;
    try {
        engine::produceoutput(target::game, game, source, out.path().string(), named("out.cia"), p);
        ADD_FAILURE() << "an output of " << newsize << " bytes was written";
    } catch (const engine::error& e) {
        EXPECT_EQ(e.fault(), engine::fault::diskfull) << e.what();
    }
    EXPECT_EQ(p.applied, 0u);
    EXPECT_EQ(log, std::vector<std::string>{"romfspatch"});
    EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
    EXPECT_EQ(testsupport::readfile(out.file("out.cia")), noise(100, 1));
}
