// The game-patching folders: where a title's folder lies for each form, and
// which files it holds for a translation's changes.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/gamefolder.hpp"
#include "engine/integrity.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "testkit/codelz.hpp"

using engine::bytes;
using engine::folder_form;
using kind = engine::folder_file::kind;

// A title's folder is a relative path: the form's own prefix, then the id as sixteen hexadecimal
// digits with its leading zeros kept. The id goes through the base-title rule first, which swaps
// only the upper half: 0004000E000ABCD0 gives 00040000000ABCD0, the lower half untouched.
TEST(game_folder, title_folders_name_the_base_game_in_uppercase) {
    EXPECT_EQ(engine::title_folder(folder_form::luma, 0x00040000000F7C40ull), "luma/titles/00040000000F7C40");
    EXPECT_EQ(engine::title_folder(folder_form::emulator, 0x00040000000F7C40ull), "load/mods/00040000000F7C40");
    // an update's files are looked up under its base game; a DLC keeps its own
    EXPECT_EQ(engine::title_folder(folder_form::luma, 0x0004000E000ABCD0ull), "luma/titles/00040000000ABCD0");
    // The upper half 0004008C comes back unchanged, so only some kinds of title are folded onto
    // the base game.
    EXPECT_EQ(engine::base_title(0x0004008C000F7C40ull), 0x0004008C000F7C40ull);
}

// The plan is worked out from the two difference records alone, so no dump is built here. Both
// forms get the same input, and what luma has no place for shows by comparison: the banner and
// icon are left out, and the removed file is reported instead of planned.
TEST(game_folder, each_form_holds_what_it_can_express) {
    // Each entry is a path, an offset within the RomFS and a size. The three offsets differ, so a
    // plan that took its source from the wrong entry would be noticed.
    const engine::romfs_file changed{"msg/fr.bin", 0x2000, 10}, added{"msg/new.bin", 0x3000, 5},
        removed{"old/gone.bin", 0x4000, 7};
    // The flag beside each file tells an added one (true) from a changed one (false). Both end up
    // as the same kind in the plan, since either way the folder holds the translation's whole
    // file.
    const engine::romfs_difference romfs{{{changed, false}, {added, true}}, {removed}};
    // With every flag set, a file absent from a plan was left out by the form and not for want of
    // a change.
    const engine::executable_difference exefs{true, true, true, true};
    // Keyed by path, so the comparisons below don't depend on the order in which the plan lists
    // its files.
    auto files = [](const engine::folder_plan& p) {
        std::map<std::string, kind> out;
        for (const engine::folder_file& f : p.files) out[f.path] = f.what;
        return out;
    };
    const engine::folder_plan luma = engine::plan_folder(folder_form::luma, romfs, exefs);
    EXPECT_EQ(files(luma), (std::map<std::string, kind>{{"romfs/msg/fr.bin", kind::romfs},
                                                        {"romfs/msg/new.bin", kind::romfs},
                                                        {"code.bin", kind::code},
                                                        {"exheader.bin", kind::exheader}}));
    // Must stop the test when it fails, because the next line reads element 0.
    ASSERT_EQ(luma.not_expressible.size(), 1u);
    EXPECT_EQ(luma.not_expressible[0].path, "old/gone.bin");
    // The changed file was given first and is planned first, with its own offset carried along;
    // whoever writes the folder finds the bytes through that offset.
    EXPECT_EQ(luma.files[0].source.offset, 0x2000u);

    // The emulator's form expresses a removal as a stub: old/gone.bin becomes
    // romfs_ext/old/gone.bin.stub. That is why its list of what can't be expressed stays empty.
    const engine::folder_plan emulator = engine::plan_folder(folder_form::emulator, romfs, exefs);
    EXPECT_EQ(files(emulator), (std::map<std::string, kind>{{"romfs/msg/fr.bin", kind::romfs},
                                                            {"romfs/msg/new.bin", kind::romfs},
                                                            {"romfs_ext/old/gone.bin.stub", kind::stub},
                                                            {"exefs/code.bin", kind::code},
                                                            {"exefs/banner.bnr", kind::banner},
                                                            {"exefs/icon.bin", kind::icon},
                                                            {"exheader.bin", kind::exheader}}));
    EXPECT_TRUE(emulator.not_expressible.empty());
    // nothing changed: an empty folder
    EXPECT_TRUE(engine::plan_folder(folder_form::emulator, {}, {}).files.empty());
}

TEST(game_folder, code_is_compared_as_the_firmware_runs_it) {
    bytes code(6000, 0);
    // Every seventh byte gets the low byte of its index, for example 3 at index 259; the rest stay
    // zero. This gives the compressor repetition to work on.
    for (std::size_t i = 0; i < code.size(); i += 7) code[i] = static_cast<std::uint8_t>(i);
    engine::executable plain;
    plain.files = {{".code", code}, {"banner", {1, 2, 3}}, {"icon", {4}}};
    engine::executable compressed = plain;
    // The flag and the stored data have to change together, since the flag is what tells a reader
    // of the executable how .code is stored.
    compressed.code_compressed = true;
    compressed.files[0].data = testkit::compress_code(code);
    // Gives one letter for each part found different, so one string checks all three at once and
    // an empty one means no difference. The extended header is not reported here; it has its own
    // test below.
    auto differ = [](const engine::executable& a, const engine::executable& b) {
        const engine::executable_difference d = engine::compare_executables(folder_form::emulator, a, b);
        return std::string(d.code ? "c" : "") + (d.banner ? "b" : "") + (d.icon ? "i" : "");
    };
    EXPECT_EQ(differ(plain, compressed), "");
    // Starts from the compressed copy, so comparing it with the plain one crosses both storage
    // forms. Index 100 is not a multiple of seven, so the flip turns a 0 into a 1 there.
    engine::executable changed = compressed;
    changed.files[0].data = testkit::compress_code([&] {
        bytes c = code;
        c[100] ^= 1;
        return c;
    }());
    // The banner grows from three bytes to four while its first three stay equal, so the length
    // has to count as a difference too.
    changed.files[1].data.push_back(9);
    EXPECT_EQ(differ(plain, changed), "cb");
    // The icon is the last entry, so this removes exactly that one. A part that only one side has
    // counts as changed.
    changed.files.pop_back();  // no icon
    EXPECT_EQ(differ(compressed, changed), "cbi");
}

// The extended header is given only where the loader would read another
// than the installed game's: its flag "compressed code" is not looked at
// when code.bin is given (then says "not compressed"), and tells how the
// installed .code is stored when it is not; luma reads the header alone,
// the emulator the access descriptor behind it as well.
TEST(game_folder, the_extended_header_is_given_where_the_loader_reads_another) {
    bytes code(3000, 0);
    for (std::size_t i = 0; i < code.size(); i += 5) code[i] = static_cast<std::uint8_t>(i);
    engine::executable original;
    original.extended_header = bytes(0x400, 0x11);
    // Byte 0x0D holds the flag that says the code is compressed. It is set here to agree with
    // code_compressed below.
    original.extended_header[0x0D] = 0x01;
    original.access_descriptor = bytes(0x400, 0x5A);
    original.code_compressed = true;
    original.files = {{".code", testkit::compress_code(code)}};
    // Takes the executable by value, so the original stays as it was for the other cases. The code
    // is altered before compressing, which keeps the storage form and changes only the content.
    auto changed_code = [&](engine::executable x) {
        bytes c = code;
        c[7] ^= 1;
        x.files[0].data = testkit::compress_code(c);
        return x;
    };
    // Storage is recorded in two places, the field and the header's byte 0x0D, and both are
    // cleared along with the data. The header thus differs from the original's in that byte alone,
    // which by itself must not cause exheader.bin to be given.
    auto stored_plain = [](engine::executable x, const bytes& data) {
        x.code_compressed = false;
        x.extended_header[0x0D] = 0x00;
        x.files[0].data = data;
        return x;
    };
    // Changes a header byte outside the flag, from 0x11 to 0x40, which both forms have to notice.
    auto bigger_text = [](engine::executable x) {
        x.extended_header[0x18] = 0x40;
        return x;
    };
    // Leaves the header itself equal and changes only the descriptor, the one case where the two
    // forms disagree.
    auto new_descriptor = [](engine::executable x) {
        x.access_descriptor[0x300] ^= 1;
        return x;
    };
    // The flag column counts only where a form is given the file; rows that expect none hold a 0
    // that is not looked at.
    const struct {
        const char* what;
        engine::executable translated;
        bool luma, emulator;  // exheader.bin given
        std::uint8_t flag;    // of the one given
    } cases[] = {
        {"nothing changes", original, false, false, 0},
        {"only the code changes", changed_code(original), false, false, 0},
        {"the same code stored plain", stored_plain(original, code), false, false, 0},
        {"changed code stored plain", stored_plain(changed_code(original), code), false, false, 0},
        {"the header changes, the code does not", bigger_text(original), true, true, 0x01},
        {"both change", bigger_text(changed_code(original)), true, true, 0x00},
        {"the access descriptor changes", new_descriptor(original), false, true, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const folder_form f : {folder_form::luma, folder_form::emulator}) {
            const engine::executable_difference d = engine::compare_executables(f, original, c.translated);
            const bool given = f == folder_form::luma ? c.luma : c.emulator;
            EXPECT_EQ(d.exheader, given);
            if (!given) continue;
            // Whether the code differs is passed on because it settles the flag: with a code.bin
            // beside it the flag is 0x00, otherwise it describes the installed code, here
            // compressed and so 0x01.
            const bytes b = engine::exheader_bin(f, original, c.translated, d.code);
            // Luma's file is the 0x400 bytes of the header; the emulator's adds the 0x400 of the
            // descriptor. The size is asserted first because the next line indexes into the
            // result.
            ASSERT_EQ(b.size(), f == folder_form::luma ? 0x400u : 0x800u);
            EXPECT_EQ(b[0x0D], c.flag);
            // all else as the translation has it
            bytes expected = c.translated.extended_header;
            if (f == folder_form::emulator)
                expected.insert(expected.end(), c.translated.access_descriptor.begin(),
                                c.translated.access_descriptor.end());
            // The flag is the one byte that may depart from the translation's. When both header
            // and code change, the translation's header says 0x01 while the file must say 0x00.
            expected[0x0D] = c.flag;
            EXPECT_EQ(b, expected);
        }
    }
    // the emulator reads the descriptor with it: none is refused
    engine::executable without = bigger_text(original);
    without.access_descriptor.clear();
    EXPECT_THROW(engine::exheader_bin(folder_form::emulator, original, without, false), engine::error);
}

// From a dump and its translation to the folder's files, for code stored
// plain and compressed: each file planned is the translation's, byte for
// byte, and nothing else is.
TEST(game_folder, a_translation_plans_exactly_what_differs) {
    for (const bool compressed : {false, true}) {
        const test_support::translation t = test_support::translated_game(compressed);
        test_support::temp_folder dir;
        const std::string original = dir.file("original.cia"), translated = dir.file("translated.cia");
        test_support::write_file(original, t.original);
        test_support::write_file(translated, t.translated);
        // both dumps as consistent as the console wants them
        EXPECT_EQ(engine::check_dump_hashes(original), engine::hash_failures{});
        EXPECT_EQ(engine::check_dump_hashes(translated), engine::hash_failures{});
        const engine::executable from = engine::read_executable(original), to = engine::read_executable(translated);
        // Makes sure the dump really stores its code the way this pass asks for, or the two passes
        // could end up testing the same thing.
        ASSERT_EQ(to.code_compressed, compressed);
        const engine::folder_plan plan = engine::plan_folder(
            folder_form::emulator, engine::compare_romfs(original, translated, engine::target::game),
            engine::compare_executables(folder_form::emulator, from, to));

        // Built in two steps: the names come first with empty contents, then the translation's
        // files fill in those whose names are listed. Unchanged files find no entry and are
        // skipped, and the stubs stay empty.
        std::map<std::string, bytes> wanted;
        for (const std::string& p : t.changed) wanted["romfs/" + p] = {};
        for (const std::string& p : t.added) wanted["romfs/" + p] = {};
        for (const std::string& p : t.removed) wanted["romfs_ext/" + p + ".stub"] = {};
        for (const testkit::tree_file& f : t.translated_files)
            if (wanted.count("romfs/" + f.path) != 0) wanted["romfs/" + f.path] = f.data;
        wanted["exefs/code.bin"] = t.translated_code;
        wanted["exefs/banner.bnr"] = to.find("banner")->data;

        // A planned file's offset counts from the start of the RomFS, so the RomFS's own place in
        // the dump has to be added before reading from it.
        const std::uint64_t romfs = engine::locate_romfs(translated, engine::target::game).offset;
        std::map<std::string, bytes> planned;
        for (const engine::folder_file& f : plan.files) {
            // Creates the entry whatever the kind, so a planned file that no branch below fills,
            // such as a stub, still appears with empty contents. An unexpected extended header or
            // icon would therefore make the maps differ.
            bytes& b = planned[f.path];
            if (f.what == kind::romfs)
                b.assign(t.translated.begin() + static_cast<std::ptrdiff_t>(romfs + f.source.offset),
                         t.translated.begin() + static_cast<std::ptrdiff_t>(romfs + f.source.offset + f.source.size));
            if (f.what == kind::code) b = engine::code_bin(to);
            if (f.what == kind::banner) b = to.find("banner")->data;
        }
        EXPECT_EQ(planned, wanted) << (compressed ? "compressed" : "plain");
    }
}

// Paths the loader would take for one on a memory card: a folder's file (or
// a folder on its way) against every path of the plan and of both RomFS
// trees, whatever the script of the letters; paths that differ otherwise,
// or whose clash the folder does not touch, pass.
TEST(game_folder, names_that_differ_only_by_case_clash) {
    // Only names matter to this check, so the offset and size are fillers.
    auto file = [](const std::string& path) { return engine::romfs_file{path, 0, 1}; };
    const struct {
        const char* what;
        std::vector<std::string> original, translated;
        std::vector<std::string> written;  // RomFS paths the folder replaces
        std::vector<std::string> hidden;   // and hides (emulator's stubs)
        const char* clash;                 // the folder's path refused, or null
    } cases[] = {
        {"a file added beside one of other case",
         {"readme.txt"},
         {"readme.txt", "README.txt"},
         {"README.txt"},
         {},
         "romfs/README.txt"},
        {"a file changed beside one of other case",
         {"a.bin", "A.BIN"},
         {"a.bin", "A.BIN"},
         {"a.bin"},
         {},
         "romfs/a.bin"},
        {"a folder on the way", {"msg/fr.bin"}, {"msg/fr.bin", "Msg/de.bin"}, {"Msg/de.bin"}, {}, "romfs/Msg"},
        {"a hidden file", {"old/x.bin"}, {"OLD/x.bin"}, {"OLD/x.bin"}, {"old/x.bin"}, "romfs/OLD"},
        {"accented capitals", {"été.bin"}, {"été.bin", "ÉTÉ.bin"}, {"ÉTÉ.bin"}, {}, "romfs/ÉTÉ.bin"},
        {"Latin Extended-A", {"łódź.bin"}, {"łódź.bin", "ŁÓDŹ.bin"}, {"ŁÓDŹ.bin"}, {}, "romfs/ŁÓDŹ.bin"},
        {"Cyrillic and Greek",
         {"ёлка.bin", "ω.bin"},
         {"ёлка.bin", "ЁЛКА.bin", "ω.bin"},
         {"ЁЛКА.bin"},
         {},
         "romfs/ЁЛКА.bin"},
        {"full-width Latin", {"ｍｓｇ.bin"}, {"ｍｓｇ.bin", "ＭＳＧ.bin"}, {"ＭＳＧ.bin"}, {}, "romfs/ＭＳＧ.bin"},
        {"another name", {"a1.bin"}, {"a1.bin", "a2.bin"}, {"a2.bin"}, {}, nullptr},
        {"one case in two folders", {"a/x.bin"}, {"a/x.bin", "b/X.bin"}, {"b/X.bin"}, {}, nullptr},
        {"a clash the folder does not touch",
         {"Data/x", "data/y"},
         {"Data/x", "data/y", "z.bin"},
         {"z.bin"},
         {},
         nullptr},
        {"letters no card folds", {"straße.bin"}, {"straße.bin", "STRASSE.bin"}, {"STRASSE.bin"}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<engine::romfs_file> original, translated;
        for (const std::string& p : c.original) original.push_back(file(p));
        for (const std::string& p : c.translated) translated.push_back(file(p));
        engine::folder_plan plan;
        for (const std::string& p : c.written) plan.files.push_back({"romfs/" + p, kind::romfs, file(p)});
        // A stub lies under another top folder and has a longer name, yet it stands for a RomFS
        // path. In the hidden-file case the translation holds only OLD/x.bin, so its own tree
        // shows no clash; old comes from the original's tree and the stub.
        for (const std::string& p : c.hidden) plan.files.push_back({"romfs_ext/" + p + ".stub", kind::stub, file(p)});
        // Every plan also has a file from outside the RomFS, which must neither clash nor get in
        // the way.
        plan.files.push_back({"exefs/code.bin", kind::code, {}});
        const std::optional<engine::name_clash> clash = engine::case_clash(plan, original, translated);
        if (c.clash == nullptr) {
            // The message is evaluated only when the expectation fails, which is exactly when
            // there is a clash to read from.
            EXPECT_FALSE(clash.has_value()) << clash->written << " " << clash->other;
        } else {
            ASSERT_TRUE(clash.has_value());
            // The path reported is the folder's own spelling, cut at the part that clashes: for
            // Msg/de.bin beside msg/fr.bin it is romfs/Msg, not the whole file path.
            EXPECT_EQ(clash->written, c.clash);
        }
    }
}
