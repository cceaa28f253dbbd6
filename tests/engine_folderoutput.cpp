// The folder forms of a patched game: from a dump and a translation's
// pieces, the title's folder holds exactly the translation's files that
// differ, byte for byte, and appears whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/exefs.hpp"
#include "engine/folderoutput.hpp"
#include "folder_tree.hpp"
#include "output/output_options.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "testkit/romfstree.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using engine::folder_form;
using engine::target;
using test_support::tree_of;
namespace fs = std::filesystem;

struct folder_case : ::testing::Test {
    test_support::temp_folder dir;
    std::string original = dir.file("original.cia");
    std::string pieces = dir.file("pieces");
    std::string root = dir.file("card");
    std::string scratch = dir.file("scratch");
    test_support::translation t;
    bool compressed = false;
    test_support::code_change change = test_support::code_change::in_place;

    void make(bool code_compressed, test_support::code_change how = test_support::code_change::in_place) {
        compressed = code_compressed;
        change = how;
        t = test_support::translated_game(compressed, change);
        make_pieces(t.original, t.translated);
    }

    // The original dump and the pieces that make translated_cia of it.
    void make_pieces(const bytes& original_cia, const bytes& translated_cia) {
        test_support::write_file(original, original_cia);
        const std::string translated = dir.file("translated.cia");
        test_support::write_file(translated, translated_cia);
        const engine::romfs_extent o = engine::locate_romfs(original, target::game);
        const engine::romfs_extent n = engine::locate_romfs(translated, target::game);
        auto part = [](const bytes& b, std::uint64_t from, std::uint64_t to) {
            return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
        };
        fs::create_directories(test_support::fspath(pieces));
        fs::create_directories(test_support::fspath(root));
        fs::create_directories(test_support::fspath(scratch));
        test_support::write_file(pieces + "/gameromfs.bsdiff",
                                 test_support::bsdiff(part(original_cia, o.offset, o.offset + o.size),
                                                      part(translated_cia, n.offset, n.offset + n.size)));
        test_support::write_file(pieces + "/head.bin", part(translated_cia, 0, n.offset));
        test_support::write_file(pieces + "/foot.bin", part(translated_cia, n.offset + n.size, translated_cia.size()));
    }

    engine::folder_report produce(folder_form f, engine::progress& p = engine::no_progress(),
                                  engine::detail::readback_hook hook = {}) {
        engine::folder_pieces source(pieces, target::game);
        engine::detail::output_options options;
        options.scratch = scratch;
        options.before_readback = std::move(hook);
        return engine::detail::produce_folder(f, original, source, root, p, options);
    }

    std::map<std::string, bytes> wanted(folder_form f) const {
        return test_support::translation_folder(f, t, compressed, change);
    }

    std::string title(folder_form f) const { return root + "/" + engine::title_folder(f, 0x00040000000F7C40ull); }
};

// For code stored plain and compressed, changed in place, grown past the
// extended header's sizes (which then change with it), or kept while the
// extended header changes.
TEST_F(folder_case, each_form_holds_exactly_the_files_that_differ) {
    using test_support::code_change;
    for (const bool plain_or_not : {false, true}) {
        for (const code_change how : {code_change::in_place, code_change::grows, code_change::header_only}) {
            make(plain_or_not, how);
            for (const folder_form f : {folder_form::luma, folder_form::emulator}) {
                SCOPED_TRACE(std::string(compressed ? "compressed" : "plain") + " change " +
                             std::to_string(static_cast<int>(how)) + (f == folder_form::luma ? " luma" : " emulator"));
                const engine::folder_report report = produce(f);
                const std::map<std::string, bytes> want = wanted(f);
                EXPECT_EQ(tree_of(title(f)), want);
                EXPECT_EQ(report.folder, test_support::utf8(test_support::fspath(title(f)).make_preferred()));
                std::uint64_t sizes = 0;
                std::size_t files = 0;
                for (const auto& [path, data] : want)
                    if (path.back() != '/') sizes += data.size(), ++files;
                EXPECT_EQ(report.files.size(), files);
                EXPECT_EQ(report.bytes_written, sizes);
                EXPECT_EQ(report.not_expressible, f == folder_form::luma ? t.removed : std::vector<std::string>{});
                // nothing of ours beside it, nor in the folder the RomFS was made in
                EXPECT_EQ(tree_of(test_support::utf8(test_support::fspath(title(f)).parent_path())).size(),
                          tree_of(title(f)).size() + 1);
                EXPECT_TRUE(tree_of(scratch).empty());
            }
            fs::remove_all(test_support::fspath(root));
        }
    }
}

TEST_F(folder_case, an_earlier_folder_is_replaced_whole) {
    make(true);
    for (const folder_form f : {folder_form::luma, folder_form::emulator}) {
        fs::create_directories(test_support::fspath(title(f) + "/romfs/msg"));
        test_support::write_file(title(f) + "/romfs/msg/fr.bin", bytes(10, 1));
        test_support::write_file(title(f) + "/romfs/stale.bin", bytes(10, 2));
        produce(f);
        EXPECT_EQ(tree_of(title(f)), wanted(f));
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(test_support::fspath(title(f)).parent_path()))
            beside.push_back(test_support::utf8(e.path().filename()));
        EXPECT_EQ(beside, std::vector<std::string>{"00040000000F7C40"});
    }
}

// Tables of the original's RomFS that no dump holds: refused with an engine
// error before anything is written, on the card or off it.
TEST_F(folder_case, a_hostile_original_romfs_is_refused) {
    make(false);
    const bytes good = t.original;
    const std::uint64_t level3 = engine::locate_romfs(original, target::game).offset + 0x1000;
    auto at = [&](std::uint32_t field) { return static_cast<std::size_t>(level3 + field); };
    const std::uint32_t directories = testkit::get32(good, at(0x0C));
    const std::uint32_t files = testkit::get32(good, at(0x1C));
    const struct {
        const char* what;
        std::size_t offset;
        std::uint32_t value;
    } cases[] = {
        {"a table out of range", at(0x20), 0x7FFFFFF0},
        {"two tables overlapping", at(0x04), testkit::get32(good, at(0x1C))},
        {"a file's data out of range", at(files + 0x0C), 0x40000000},
        {"a directory that is its own child", at(directories + 0x08), 0},
        {"a file listed twice", at(files + 0x04), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes damaged = good;
        testkit::put32(damaged, c.offset, c.value);
        test_support::write_file(original, damaged);
        for (const folder_form f : {folder_form::luma, folder_form::emulator}) EXPECT_THROW(produce(f), engine::error);
        EXPECT_TRUE(tree_of(root).empty());
        EXPECT_TRUE(tree_of(scratch).empty());
    }
}

// A RomFS nested deeper than any game's is refused likewise.
TEST_F(folder_case, a_deep_original_romfs_is_refused) {
    make(false);
    std::string deep = "d";
    for (std::uint64_t i = 0; i < engine::romfs_limits::depth; ++i) deep += "/d";
    test_support::cia c;
    c.with_tmd = true;
    c.contents = {test_support::executable_content(testkit::romfs_level3({{deep + "/f.bin", bytes(5, 1)}}),
                                                   {{".code", bytes(512, 3)}}, false)};
    test_support::write_file(original, c.build());
    EXPECT_THROW(produce(folder_form::emulator), engine::error);
    EXPECT_TRUE(tree_of(root).empty());
}

// A cancel, a file that reads back differently from the card, or a new
// RomFS that reads back differently off the card: the card stays as it was,
// an earlier folder of the title in place, and no folder is left that the
// run made (luma/titles, where there was none).
TEST_F(folder_case, a_failure_or_a_cancel_leaves_the_card_as_it_was) {
    make(true);
    enum class trouble { cancel, damaged_on_card, damaged_off_card };
    for (const bool earlier : {true, false}) {
        for (const trouble what : {trouble::cancel, trouble::damaged_on_card, trouble::damaged_off_card}) {
            for (const folder_form f : {folder_form::luma, folder_form::emulator}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(what)) + (earlier ? " earlier" : " none") +
                             (f == folder_form::luma ? " luma" : " emulator"));
                fs::remove_all(test_support::fspath(root));
                fs::create_directories(test_support::fspath(root));
                if (earlier) {
                    fs::create_directories(test_support::fspath(title(f) + "/romfs"));
                    test_support::write_file(title(f) + "/romfs/kept.bin", bytes(10, 1));
                }
                const std::map<std::string, bytes> before = tree_of(root);
                engine::progress p;
                int on_card = 0;
                auto hook = [&](const std::string& path, std::uint64_t offset, std::uint64_t size) {
                    const bool card = path.rfind(root, 0) == 0;
                    if (what == trouble::cancel && card && ++on_card == 3) p.cancel();
                    const bool damage = (what == trouble::damaged_on_card && card && ++on_card == 2) ||
                                        (what == trouble::damaged_off_card && !card);
                    if (damage && size > 0) {
                        bytes b = test_support::read_file(path);
                        b[static_cast<std::size_t>(offset + size - 1)] ^= 1;
                        test_support::write_file(path, b);
                    }
                };
                try {
                    produce(f, p, hook);
                    ADD_FAILURE() << "no failure";
                } catch (const engine::error& e) {
                    EXPECT_EQ(e.cancelled(), what == trouble::cancel) << e.what();
                }
                EXPECT_EQ(tree_of(root), before);
                EXPECT_TRUE(tree_of(scratch).empty());
            }
        }
    }
}

// What a run ended without removing (its process gone, here a process id no
// system gives): its folders in the making go, and an earlier folder it had
// moved aside is put back, or goes where a new one took its place. Those of
// another title stay.
TEST_F(folder_case, what_an_ended_run_left_is_cleared) {
    make(false);
    const folder_form f = folder_form::luma;
    const std::string titles = root + "/luma/titles";
    const std::string gone = ".patching-4294967295.";
    auto beside = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(test_support::fspath(titles)))
            names.push_back(test_support::utf8(e.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    };
    // moved aside, and no new folder in place: put back, then replaced
    fs::create_directories(test_support::fspath(titles + "/.00040000000F7C40" + gone + "Abc123/romfs"));
    fs::create_directories(test_support::fspath(titles + "/.00040000000F7C40.earlier" + gone + "Def456/romfs"));
    test_support::write_file(titles + "/.00040000000F7C40.earlier" + gone + "Def456/romfs/old.bin", bytes(3, 1));
    // another title's: left alone
    fs::create_directories(test_support::fspath(titles + "/.0004000000012300" + gone + "Ghi789"));
    fs::create_directories(test_support::fspath(titles + "/0004000000012300"));
    const std::vector<std::string> others = {".0004000000012300" + gone + "Ghi789", "0004000000012300"};
    // a run that fails once it writes to the card shows what was cleared
    // before
    EXPECT_THROW(produce(f, engine::no_progress(),
                         [&](const std::string& path, std::uint64_t, std::uint64_t) {
                             if (path.rfind(root, 0) == 0) test_support::write_file(path, bytes(1, 0));
                         }),
                 engine::error);
    EXPECT_EQ(beside(), (std::vector<std::string>{others[0], others[1], "00040000000F7C40"}));
    EXPECT_EQ(tree_of(title(f)), (std::map<std::string, bytes>{{"romfs/", {}}, {"romfs/old.bin", bytes(3, 1)}}));
    produce(f);
    EXPECT_EQ(beside(), (std::vector<std::string>{others[0], others[1], "00040000000F7C40"}));
    EXPECT_EQ(tree_of(title(f)), wanted(f));

    // the same, with the folder in place: the one aside goes
    fs::create_directories(test_support::fspath(titles + "/.00040000000F7C40.earlier" + gone + "Jkl012"));
    produce(f);
    EXPECT_EQ(beside(), (std::vector<std::string>{others[0], others[1], "00040000000F7C40"}));
    EXPECT_EQ(tree_of(title(f)), wanted(f));
}

// A translation that adds a file beside one whose name differs only by
// letter case: a memory card would take one for the other, so both forms
// refuse it with their own fault before the card is touched, an earlier
// folder kept.
TEST_F(folder_case, names_a_card_takes_for_one_are_refused_before_writing) {
    const std::vector<testkit::tree_file> files = {{"msg/fr.bin", bytes(700, 1)}, {"readme.txt", bytes(30, 2)}};
    std::vector<testkit::tree_file> translated = files;
    translated[0].data[5] ^= 1;
    translated.push_back({"Msg/Fr.bin", bytes(90, 3)});
    const bytes code(4000, 4);
    make_pieces(test_support::game_cia(files, code, false, bytes(900, 5)),
                test_support::game_cia(translated, code, false, bytes(900, 5)));
    for (const folder_form f : {folder_form::luma, folder_form::emulator}) {
        SCOPED_TRACE(f == folder_form::luma ? "luma" : "emulator");
        fs::remove_all(test_support::fspath(root));
        fs::create_directories(test_support::fspath(title(f) + "/romfs"));
        test_support::write_file(title(f) + "/romfs/kept.bin", bytes(10, 1));
        const std::map<std::string, bytes> before = tree_of(root);
        try {
            produce(f);
            ADD_FAILURE() << "no refusal";
        } catch (const engine::error& e) {
            EXPECT_EQ(e.fault(), engine::fault::name_clash) << e.what();
        }
        EXPECT_EQ(tree_of(root), before);
        EXPECT_TRUE(tree_of(scratch).empty());
    }
}

// A file where luma/titles must be a folder: refused, and left as it is.
TEST_F(folder_case, a_file_in_the_way_is_refused_and_kept) {
    make(false);
    fs::create_directories(test_support::fspath(root + "/luma"));
    test_support::write_file(root + "/luma/titles", bytes(4, 7));
    const std::map<std::string, bytes> before = tree_of(root);
    EXPECT_THROW(produce(folder_form::luma), engine::error);
    EXPECT_EQ(tree_of(root), before);
}

TEST(output_forms, only_the_folder_forms_have_a_folder) {
    EXPECT_EQ(engine::folder_form_of(engine::output_form::cia), std::nullopt);
    EXPECT_EQ(engine::folder_form_of(engine::output_form::luma), folder_form::luma);
    EXPECT_EQ(engine::folder_form_of(engine::output_form::emulator), folder_form::emulator);
}

}  // namespace
