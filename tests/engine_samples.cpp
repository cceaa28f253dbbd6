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

bytes patched(const samples::dump& d) { return test_support::cat({d.head, d.new_romfs, d.foot}); }

}  // namespace

TEST(samples, extractors_find_the_romfs_to_patch) {
    for (const std::string& edition : samples::editions()) {
        SCOPED_TRACE(edition);
        const auto s = samples::make(edition);
        test_support::temp_folder dir;
        test_support::write_file(dir.file("game.cia"), s.game.cia);
        test_support::write_file(dir.file("dlc.cia"), s.dlc.cia);
        test_support::write_file(dir.file("game-fr.cia"), patched(s.game));
        test_support::write_file(dir.file("dlc-fr.cia"), patched(s.dlc));

        EXPECT_EQ(engine::getromfs(dir.file("game.cia")), s.game.romfs);
        EXPECT_EQ(engine::getdlcromfs(dir.file("dlc.cia")), s.dlc.romfs);
        // the patched CIAs are consistent too: their headers lead to the new RomFS
        EXPECT_EQ(engine::getromfs(dir.file("game-fr.cia")), s.game.new_romfs);
        EXPECT_EQ(engine::getdlcromfs(dir.file("dlc-fr.cia")), s.dlc.new_romfs);
        // the cartridge image holds the same game RomFS (partition 0) and is
        // a well-formed decrypted dump of a base game
        test_support::write_file(dir.file("game.3ds"), s.game.cci);
        EXPECT_EQ(engine::getromfs(dir.file("game.3ds")), s.game.romfs);
        EXPECT_EQ(engine::inspect_dump(dir.file("game.3ds"), target::game).verdict, engine::verdict::other_version);
        EXPECT_EQ(engine::inspect_dump(dir.file("game.3ds"), target::dlc).verdict, engine::verdict::game);
        EXPECT_EQ(engine::inspect_dump(dir.file("game.cia"), target::game).verdict, engine::verdict::other_version);
        EXPECT_EQ(engine::inspect_dump(dir.file("dlc.cia"), target::dlc).verdict, engine::verdict::other_version);
        EXPECT_EQ(engine::inspect_dump(dir.file("dlc.cia"), target::game).verdict, engine::verdict::dlc);
        // the DLC's patched content is not its first one
        EXPECT_NE(engine::getromfs(dir.file("dlc.cia")), s.dlc.romfs);

        EXPECT_NE(s.game.romfs, s.game.new_romfs);
        EXPECT_NE(s.dlc.romfs, s.dlc.new_romfs);
        EXPECT_EQ(s.game.romfs.size() % 512, 0u);
        EXPECT_GE(s.game.romfs.size(), 1u << 20);
    }
}

TEST(samples, deterministic_and_distinct_per_edition) {
    const auto a = samples::make("file-patcher");
    const auto b = samples::make("builtin-patcher");
    EXPECT_EQ(samples::make("file-patcher").game.cia, a.game.cia);
    EXPECT_EQ(samples::make("builtin-patcher").dlc.foot, b.dlc.foot);
    const std::set<std::string> digests = {samples::md5_hex(a.game.romfs), samples::md5_hex(a.dlc.romfs),
                                           samples::md5_hex(b.game.romfs), samples::md5_hex(b.dlc.romfs)};
    EXPECT_EQ(digests.size(), 4u);
    EXPECT_THROW(samples::make("other-patcher"), std::invalid_argument);
}

TEST(samples, digests_are_the_default_build_settings) {
#if !SAMPLE_DIGESTS_ARE_DEFAULTS
    GTEST_SKIP() << "this build sets digests of its own; the samples only match the defaults";
#endif
    const auto f = samples::make("file-patcher");
    const auto b = samples::make("builtin-patcher");
    EXPECT_TRUE(engine::check_digest(f.game.romfs, settings::file_patcher_game_romfs_md5));
    EXPECT_TRUE(engine::check_digest(f.dlc.romfs, settings::file_patcher_dlc_romfs_md5));
    EXPECT_TRUE(engine::check_digest(b.game.romfs, settings::builtin_patcher_game_romfs_md5));
    EXPECT_TRUE(engine::check_digest(b.dlc.romfs, settings::builtin_patcher_dlc_romfs_md5));
    // each edition takes only its own dumps
    EXPECT_FALSE(engine::check_digest(b.game.romfs, settings::file_patcher_game_romfs_md5));
}

// The built-in pieces as the demo release ships them (a bsdiff delta, head
// and foot) turn the sample dump into exactly the patched CIA.
TEST(samples, builtin_pieces_patch_the_dumps) {
    const auto s = samples::make("builtin-patcher");
    test_support::temp_folder dir;
    const auto pieces = dir.path() / "patches";
    const auto out = dir.path() / "out";
    std::filesystem::create_directories(pieces);
    std::filesystem::create_directories(out);
    test_support::write_file((pieces / "gameromfs.bsdiff").string(),
                             test_support::bsdiff(s.game.romfs, s.game.new_romfs));
    test_support::write_file((pieces / "head.bin").string(), s.game.head);
    test_support::write_file((pieces / "foot.bin").string(), s.game.foot);
    test_support::write_file((pieces / "dlcromfs.bsdiff").string(), test_support::bsdiff(s.dlc.romfs, s.dlc.new_romfs));
    test_support::write_file((pieces / "dlchead.bin").string(), s.dlc.head);
    test_support::write_file((pieces / "dlcfoot.bin").string(), s.dlc.foot);
    test_support::write_file(dir.file("game.cia"), s.game.cia);
    test_support::write_file(dir.file("dlc.cia"), s.dlc.cia);

    engine::folder_pieces game(pieces.string(), target::game);
    engine::produce_output(target::game, dir.file("game.cia"), game, out.string(), [] { return "jeu.cia"; });
    engine::folder_pieces dlc(pieces.string(), target::dlc);
    engine::produce_output(target::dlc, dir.file("dlc.cia"), dlc, out.string(), [] { return "dlc.cia"; });

    EXPECT_EQ(test_support::read_file((out / "jeu.cia").string()), patched(s.game));
    EXPECT_EQ(test_support::read_file((out / "dlc.cia").string()), patched(s.dlc));
}
