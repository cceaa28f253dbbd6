// The demo's sample dumps: laid out so the engine finds the RomFS that the
// pieces were made for, patched end to end by those pieces, and (with the
// default build settings) accepted by the digests the editions are built with.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "build_settings.hpp"
#include "engine/cia.hpp"
#include "engine/inspect.hpp"
#include "engine/output.hpp"
#include "samples.hpp"
#include "tempfolder.hpp"
#include "tools.hpp"

using engine::bytes;
using engine::target;

namespace {

bytes patched(const samples::dump& d) { return testsupport::cat({d.head, d.newromfs, d.foot}); }

}  // namespace

TEST(samples, extractorsfindtheromfstopatch) {
    for (const std::string& edition : samples::editions()) {
        SCOPED_TRACE(edition);
        const auto s = samples::make(edition);
        testsupport::tempfolder dir;
        testsupport::writefile(dir.file("game.cia"), s.game.cia);
        testsupport::writefile(dir.file("dlc.cia"), s.dlc.cia);
        testsupport::writefile(dir.file("game-fr.cia"), patched(s.game));
        testsupport::writefile(dir.file("dlc-fr.cia"), patched(s.dlc));

        EXPECT_EQ(engine::getromfs(dir.file("game.cia")), s.game.romfs);
        EXPECT_EQ(engine::getdlcromfs(dir.file("dlc.cia")), s.dlc.romfs);
        // the patched CIAs are consistent too: their headers lead to the new RomFS
        EXPECT_EQ(engine::getromfs(dir.file("game-fr.cia")), s.game.newromfs);
        EXPECT_EQ(engine::getdlcromfs(dir.file("dlc-fr.cia")), s.dlc.newromfs);
        // the cartridge image holds the same game RomFS (partition 0) and is
        // a well-formed decrypted dump of a base game
        testsupport::writefile(dir.file("game.3ds"), s.game.cci);
        EXPECT_EQ(engine::getromfs(dir.file("game.3ds")), s.game.romfs);
        EXPECT_EQ(engine::inspectdump(dir.file("game.3ds"), target::game).verdict, engine::verdict::otherversion);
        EXPECT_EQ(engine::inspectdump(dir.file("game.3ds"), target::dlc).verdict, engine::verdict::game);
        EXPECT_EQ(engine::inspectdump(dir.file("game.cia"), target::game).verdict, engine::verdict::otherversion);
        EXPECT_EQ(engine::inspectdump(dir.file("dlc.cia"), target::dlc).verdict, engine::verdict::otherversion);
        EXPECT_EQ(engine::inspectdump(dir.file("dlc.cia"), target::game).verdict, engine::verdict::dlc);
        // the DLC's patched content is not its first one
        EXPECT_NE(engine::getromfs(dir.file("dlc.cia")), s.dlc.romfs);

        EXPECT_NE(s.game.romfs, s.game.newromfs);
        EXPECT_NE(s.dlc.romfs, s.dlc.newromfs);
        EXPECT_EQ(s.game.romfs.size() % 512, 0u);
        EXPECT_GE(s.game.romfs.size(), 1u << 20);
    }
}

TEST(samples, deterministicanddistinctperedition) {
    const auto a = samples::make("file-patcher");
    const auto b = samples::make("builtin-patcher");
    EXPECT_EQ(samples::make("file-patcher").game.cia, a.game.cia);
    EXPECT_EQ(samples::make("builtin-patcher").dlc.foot, b.dlc.foot);
    const std::set<std::string> digests = {samples::md5hex(a.game.romfs), samples::md5hex(a.dlc.romfs),
                                           samples::md5hex(b.game.romfs), samples::md5hex(b.dlc.romfs)};
    EXPECT_EQ(digests.size(), 4u);
    EXPECT_THROW(samples::make("other-patcher"), std::invalid_argument);
}

TEST(samples, digestsarethedefaultbuildsettings) {
#if !SAMPLE_DIGESTS_ARE_DEFAULTS
    GTEST_SKIP() << "this build sets digests of its own; the samples only match the defaults";
#endif
    const auto f = samples::make("file-patcher");
    const auto b = samples::make("builtin-patcher");
    EXPECT_TRUE(engine::checkdigest(f.game.romfs, settings::file_patcher_game_romfs_md5));
    EXPECT_TRUE(engine::checkdigest(f.dlc.romfs, settings::file_patcher_dlc_romfs_md5));
    EXPECT_TRUE(engine::checkdigest(b.game.romfs, settings::builtin_patcher_game_romfs_md5));
    EXPECT_TRUE(engine::checkdigest(b.dlc.romfs, settings::builtin_patcher_dlc_romfs_md5));
    // each edition takes only its own dumps
    EXPECT_FALSE(engine::checkdigest(b.game.romfs, settings::file_patcher_game_romfs_md5));
}

// The built-in pieces as the demo release ships them (a bsdiff delta, head
// and foot) turn the sample dump into exactly the patched CIA.
TEST(samples, builtinpiecespatchthedumps) {
    const auto s = samples::make("builtin-patcher");
    testsupport::tempfolder dir;
    const auto pieces = dir.path() / "patches";
    const auto out = dir.path() / "out";
    std::filesystem::create_directories(pieces);
    std::filesystem::create_directories(out);
    testsupport::writefile((pieces / "gameromfs.bsdiff").string(), testsupport::bsdiff(s.game.romfs, s.game.newromfs));
    testsupport::writefile((pieces / "head.bin").string(), s.game.head);
    testsupport::writefile((pieces / "foot.bin").string(), s.game.foot);
    testsupport::writefile((pieces / "dlcromfs.bsdiff").string(), testsupport::bsdiff(s.dlc.romfs, s.dlc.newromfs));
    testsupport::writefile((pieces / "dlchead.bin").string(), s.dlc.head);
    testsupport::writefile((pieces / "dlcfoot.bin").string(), s.dlc.foot);
    testsupport::writefile(dir.file("game.cia"), s.game.cia);
    testsupport::writefile(dir.file("dlc.cia"), s.dlc.cia);

    engine::folder_pieces game(pieces.string(), target::game);
    engine::produceoutput(target::game, dir.file("game.cia"), game, out.string(), [] { return "jeu.cia"; });
    engine::folder_pieces dlc(pieces.string(), target::dlc);
    engine::produceoutput(target::dlc, dir.file("dlc.cia"), dlc, out.string(), [] { return "dlc.cia"; });

    EXPECT_EQ(testsupport::readfile((out / "jeu.cia").string()), patched(s.game));
    EXPECT_EQ(testsupport::readfile((out / "dlc.cia").string()), patched(s.dlc));
}
