// The file tree of a dump's RomFS and what a translation changes in it, on
// test dumps whose RomFS holds a real tree (testkit::romfs_level3): every
// file found where it lies, hostile tables refused, and the difference
// between an original and its translation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/romfs.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "testkit/consoledump.hpp"
#include "testkit/romfstree.hpp"

using engine::bytes;
using engine::target;
using test_support::noise;
using testkit::tree_file;

namespace {

constexpr std::size_t level3_at = 0x1000;  // in an IVFC image of 4 KiB blocks

// The fixture is built anew for each test, so dumps from one test are not seen by another.
struct romfs_case : ::testing::Test {
    test_support::temp_folder dir;
    // Numbers the dumps, dump0.cia, dump1.cia and so on, so that a test can hold an original and
    // its translation side by side.
    int count = 0;

    // A base-game CIA whose RomFS holds level3; returns its path.
    std::string dump(const bytes& level3) {
        test_support::cia c;
        c.with_tmd = true;
        c.contents = {test_support::game_content(level3)};
        const std::string path = dir.file("dump" + std::to_string(count++) + ".cia");
        test_support::write_file(path, c.build());
        return path;
    }
    // Lays the files out as a level 3 first, for tests that need no access to the raw tables.
    std::string dump(const std::vector<tree_file>& files) { return dump(testkit::romfs_level3(files)); }

    // The bytes of a listed file, read from the dump at its offset.
    bytes read(const std::string& path, const engine::romfs_file& f) {
        const bytes all = test_support::read_file(path);
        // A listed offset counts from the start of the RomFS and not of the dump, so the position
        // of the RomFS has to be added. The same sum works for a CIA and a cartridge image.
        const std::uint64_t at = engine::locate_romfs(path, target::game).offset + f.offset;
        return bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                     all.begin() + static_cast<std::ptrdiff_t>(at + f.size));
    }
};

// The hostile cases look up several of these entries by path and rely on their names and sizes, so
// a change here has to be checked against them. readme.txt and empty.bin are also expected first
// in the listing.
std::vector<tree_file> sample_tree() {
    return {
        {"readme.txt", noise(100, 1)},
        {"empty.bin", {}},
        {"data/msg/fr.bin", noise(5000, 2)},
        {"data/msg/en.bin", noise(4999, 3)},
        {"data/tables/items.tbl", noise(17, 4)},
        {"gfx/title.ctex", noise(70000, 5)},
        {"gfx/é/ça.bin", noise(33, 6)},             // two-byte UTF-8
        {"gfx/\xF0\x9F\x8E\xAE.bin", noise(9, 7)},  // a surrogate pair in UTF-16
    };
}

// A path that occurred twice would keep just its last data and make the map smaller than the list,
// so the size comparisons need distinct paths.
std::map<std::string, bytes> by_path(const std::vector<tree_file>& files) {
    std::map<std::string, bytes> out;
    for (const tree_file& f : files) out[f.path] = f.data;
    return out;
}

}  // namespace

TEST_F(romfs_case, lists_every_file_where_it_lies) {
    std::vector<tree_file> files = sample_tree();
    // enough files in one directory for the bucket count to skip the
    // multiples of small primes
    for (int i = 0; i < 40; ++i) files.push_back({"many/f" + std::to_string(i), noise(3 + i, 100 + i)});
    const std::string path = dump(files);
    const auto listed = engine::list_romfs(path, target::game);
    const auto expected = by_path(files);
    ASSERT_EQ(listed.size(), expected.size());
    for (const engine::romfs_file& f : listed) {
        // Has to be an ASSERT, because expected.at would throw on a path that is not in the map.
        ASSERT_EQ(expected.count(f.path), 1u) << f.path;
        EXPECT_EQ(read(path, f), expected.at(f.path)) << f.path;
    }
    // a directory's own files come before those of its subdirectories
    EXPECT_EQ(listed[0].path, "readme.txt");
    EXPECT_EQ(listed[1].path, "empty.bin");

    // a cartridge image's partition 0, found as its RomFS is found
    test_support::ncsd image;
    image.partitions = {test_support::game_content(testkit::romfs_level3(files))};
    const std::string cartridge = dir.file("game.3ds");
    test_support::write_file(cartridge, image.build());
    const auto from_cartridge = engine::list_romfs(cartridge, target::game);
    ASSERT_EQ(from_cartridge.size(), listed.size());
    // One file is enough to check the cartridge: if its partition or RomFS were located wrongly,
    // the bytes read at this offset would not match.
    EXPECT_EQ(read(cartridge, from_cartridge.back()), expected.at(from_cartridge.back().path));
}

TEST_F(romfs_case, limits_hold_up_to_their_bound) {
    std::string deep, too_deep;
    // Gives exactly as many nested directories as the limit allows; too_deep has one more.
    for (std::uint64_t i = 0; i < engine::romfs_limits::depth; ++i) deep += "d/";
    too_deep = deep + "d/";
    // Plain ASCII, so the length is the same number whether bytes, characters or UTF-16 units are
    // counted.
    const std::string longest(engine::romfs_limits::name, 'n');
    // Both limits are reached in one dump, one by the nested file and one by the long name, and
    // both files must be listed.
    EXPECT_EQ(engine::list_romfs(dump({{deep + "f", noise(5, 1)}, {longest, {}}}), target::game).size(), 2u);
    // past them: refused
    EXPECT_THROW(engine::list_romfs(dump({{too_deep + "f", noise(5, 1)}}), target::game), engine::error);
    EXPECT_THROW(engine::list_romfs(dump({{longest + "n", {}}}), target::game), engine::error);
    // As many subdirectories as the limit, so that together with the root the tree holds one
    // directory too many.
    std::vector<tree_file> crowd;
    for (std::uint64_t i = 0; i < engine::romfs_limits::directories; ++i)
        crowd.push_back({std::to_string(i) + "/f", {}});
    EXPECT_THROW(engine::list_romfs(dump(crowd), target::game), engine::error);
}

// Each case damages a well-formed level 3 as a hostile or broken dump would,
// and names the check that must refuse it.
TEST_F(romfs_case, hostile_tables_are_refused) {
    using testkit::get32;
    using testkit::put32;
    using layout = testkit::level3_layout;
    struct damage {
        const char* name;
        std::function<void(bytes&, const layout&)> apply;
        // A part of the message that the error must contain. It shows that the intended check
        // refused the dump and not another one that happened to fail first, so rewording a message
        // in the engine can break a case here.
        const char* refusal;
    };
    // Gives the entry's position in level 3, for writing to it. The links inside the tables are
    // relative to their own table instead, which is why the cases store directory_at and file_at
    // values without the table's start.
    auto dir_entry = [](const layout& l, const std::string& p) { return l.directories + l.directory_at.at(p); };
    auto file_entry = [](const layout& l, const std::string& p) { return l.file_entries + l.file_at.at(p); };
    // Overwrites one UTF-16 unit of a name, low byte first. The name follows the fixed fields, at
    // 0x18 in a directory entry and at 0x20 in a file entry; adding 2 reaches the next unit.
    auto name_unit = [](bytes& b, std::size_t entry, std::size_t fixed, std::uint16_t unit) {
        b[entry + fixed] = static_cast<std::uint8_t>(unit);
        b[entry + fixed + 1] = static_cast<std::uint8_t>(unit >> 8);
    };
    // Small offsets used directly are header fields: 0x0C is the start of the directory table,
    // 0x18 the size of the file hash table, 0x20 the size of the file table and 0x24 the start of
    // the file data. Both kinds of entry begin with the parent and the next sibling at 0x04. A
    // directory then has its first subdirectory at 0x08, first file at 0x0C and name length at
    // 0x14; a file has its data offset at 0x08, size at 0x10, hash link at 0x18 and name length at
    // 0x1C.
    const damage cases[] = {
        {"header length", [](bytes& b, const layout&) { put32(b, 0, 0x20); }, "0x28"},
        {"tables overlap", [](bytes& b, const layout& l) { put32(b, 0x0C, l.directory_hashes); }, "overlap"},
        {"table past level 3", [](bytes& b, const layout&) { put32(b, 0x20, 0x7FFFFFF0); }, "outside level 3"},
        {"table over the data",
         [](bytes& b, const layout& l) { put32(b, 0x24, l.file_entries + l.file_entries_size - 4); }, "file data"},
        {"file past level 3",
         [&](bytes& b, const layout& l) { put32(b, file_entry(l, "gfx/title.ctex") + 0x10, 0x7FFFFFFF); },
         "outside level 3"},
        {"files overlap",
         [&](bytes& b, const layout& l) {
             // fr.bin holds 5000 bytes, so data starting 16 bytes after its beginning lies inside
             // it.
             put32(b, file_entry(l, "data/msg/en.bin") + 8, get32(b, file_entry(l, "data/msg/fr.bin") + 8) + 16);
         },
         "overlap"},
        {"directory loop",
         [&](bytes& b, const layout& l) { put32(b, dir_entry(l, "data/msg") + 0x04, l.directory_at.at("data")); },
         "twice"},
        {"subdirectory is the root", [&](bytes& b, const layout& l) { put32(b, dir_entry(l, "gfx/é") + 0x08, 0); },
         "twice"},
        {"file loop",
         [&](bytes& b, const layout& l) {
             // Leads the sibling chain back to a file of the same directory. A walk that did not
             // remember its visits would go round without end.
             put32(b, file_entry(l, "data/msg/en.bin") + 0x04, l.file_at.at("data/msg/fr.bin"));
         },
         "twice"},
        {"entry past its table",
         [&](bytes& b, const layout& l) { put32(b, dir_entry(l, "gfx") + 0x0C, l.file_entries_size - 8); },
         "outside its table"},
        {"name past its table",
         [&](bytes& b, const layout& l) { put32(b, file_entry(l, "gfx/title.ctex") + 0x1C, 0x1FE); }, "past the end"},
        {"odd name length", [&](bytes& b, const layout& l) { put32(b, file_entry(l, "readme.txt") + 0x1C, 19); },
         "odd"},
        {"wrong parent", [&](bytes& b, const layout& l) { put32(b, file_entry(l, "data/msg/fr.bin"), 0); },
         "not the one"},
        {"slash in a name", [&](bytes& b, const layout& l) { name_unit(b, file_entry(l, "readme.txt"), 0x20, '/'); },
         "character"},
        {"nul in a name", [&](bytes& b, const layout& l) { name_unit(b, dir_entry(l, "data"), 0x18, 0); }, "character"},
        {"reserved character", [&](bytes& b, const layout& l) { name_unit(b, file_entry(l, "empty.bin"), 0x20, ':'); },
         "character"},
        {"dot dot",
         [&](bytes& b, const layout& l) {
             const std::size_t e = dir_entry(l, "gfx");
             // The length is in bytes, so 4 leaves two of the three units of "gfx", which the next
             // two lines turn into dots.
             put32(b, e + 0x14, 4);
             name_unit(b, e, 0x18, '.');
             name_unit(b, e, 0x1A, '.');
         },
         "\"..\""},
        {"lone surrogate", [&](bytes& b, const layout& l) { name_unit(b, file_entry(l, "readme.txt"), 0x20, 0xD834); },
         "surrogate"},
        {"two entries of one name",
         [&](bytes& b, const layout& l) {
             const std::size_t e = file_entry(l, "data/msg/en.bin");
             // Two units are enough to turn en.bin into fr.bin, a name its directory already has.
             name_unit(b, e, 0x20, 'f');
             name_unit(b, e, 0x22, 'r');
         },
         "one name"},
        {"root not its own parent", [](bytes& b, const layout& l) { put32(b, l.directories, 0x18); }, "root"},
        {"bucket to no entry",
         [](bytes& b, const layout& l) {
             // 0xFFFFFFFF marks an empty bucket. The first one found is pointed at offset 4,
             // inside the first entry and not at the start of one. The return ends the search; a
             // table without an empty bucket would stay undamaged and the case would report that
             // nothing was refused.
             for (std::uint32_t i = 0; i < l.file_hashes_size; i += 4)
                 if (get32(b, l.file_hashes + i) == 0xFFFFFFFF) return put32(b, l.file_hashes + i, 4);
         },
         "no entry"},
        {"entry in another bucket",
         [](bytes& b, const layout& l) {
             // the first two non-empty buckets swapped
             std::vector<std::uint32_t> full;
             for (std::uint32_t i = 0; i < l.directory_hashes_size; i += 4)
                 if (get32(b, l.directory_hashes + i) != 0xFFFFFFFF) full.push_back(l.directory_hashes + i);
             // The swap keeps both chains intact and all entries present, so the one thing left to
             // notice is that the names do not hash to the buckets they are found in. It needs two
             // non-empty buckets.
             const std::uint32_t a = get32(b, full[0]);
             put32(b, full[0], get32(b, full[1]));
             put32(b, full[1], a);
         },
         "not its own"},
        {"entry missing from the hash table",
         [](bytes& b, const layout& l) {
             // With all buckets emptied, the files can still be reached through the directory
             // links but not by a lookup through the hash table, and the two views have to agree.
             for (std::uint32_t i = 0; i < l.file_hashes_size; i += 4) put32(b, l.file_hashes + i, 0xFFFFFFFF);
         },
         "missing"},
        {"hash chain loop",
         [&](bytes& b, const layout& l) {
             const std::size_t e = file_entry(l, "readme.txt");
             // The entry becomes its own successor in the hash chain.
             put32(b, e + 0x18, l.file_at.at("readme.txt"));
         },
         "twice"},
        {"hash table of no bucket", [](bytes& b, const layout&) { put32(b, 0x18, 2); }, "bucket"},
    };
    for (const damage& d : cases) {
        testkit::level3_layout l;
        // Built afresh for each case, because apply changes the bytes in place. The call also
        // fills l with the table and entry positions that the damage needs.
        bytes level3 = testkit::romfs_level3(sample_tree(), &l);
        d.apply(level3, l);
        try {
            engine::list_romfs(dump(level3), target::game);
            // Reached only when list_romfs returns normally. An exception of another type is not
            // caught here and fails the test too.
            ADD_FAILURE() << d.name << ": not refused";
        } catch (const engine::error& e) {
            EXPECT_NE(std::string(e.what()).find(d.refusal), std::string::npos) << d.name << ": " << e.what();
        }
    }
}

TEST_F(romfs_case, a_romfs_cut_short_is_refused) {
    bytes cia = [&] {
        test_support::cia c;
        c.contents = {test_support::game_content(testkit::romfs_level3(sample_tree()))};
        return c.build();
    }();
    const std::string whole = dir.file("whole.cia");
    test_support::write_file(whole, cia);
    // Located in the whole dump, where the headers and the RomFS are all present.
    const std::uint64_t romfs = engine::locate_romfs(whole, target::game).offset;
    for (const std::uint64_t keep : {romfs + 0x20, romfs + level3_at + 0x10, romfs + level3_at + 0x2000}) {
        cia.resize(static_cast<std::size_t>(keep));
        const std::string path = dir.file("cut" + std::to_string(keep) + ".cia");
        test_support::write_file(path, cia);
        EXPECT_THROW(engine::list_romfs(path, target::game), engine::error) << keep;
    }
}

TEST_F(romfs_case, difference_holds_what_the_translation_changes) {
    bytes large = noise(2'500'000, 9);  // compared over several chunks
    std::vector<tree_file> original = {
        {"same.bin", noise(300, 1)},
        {"empty.bin", {}},
        {"msg/changed.bin", noise(4000, 2)},
        {"msg/grown.bin", noise(1000, 3)},
        {"msg/gone.bin", noise(50, 4)},
        {"gfx/large.bin", large},
        {"gfx/large_same.bin", noise(1'500'000, 10)},
    };
    // Starts as a copy, so the indexes below follow the order of the original list until an entry
    // is erased.
    std::vector<tree_file> translated = original;
    translated[2].data[3999] ^= 1;                              // changed, same size
    translated[3].data.push_back(7);                            // grown
    // Erasing index 4 moves gfx/large.bin from 5 to 4, and the next line relies on that, so the
    // two must stay in this order.
    translated.erase(translated.begin() + 4);                   // removed
    translated[4].data[large.size() - 1] ^= 0x80;               // its last byte only
    translated.push_back({"msg/new/added.bin", noise(77, 5)});  // added, in a new directory
    const std::string from = dump(original);
    const std::string to = dump(translated);

    const engine::romfs_difference d = engine::compare_romfs(from, to, target::game);
    std::map<std::string, bool> differing;
    for (const engine::romfs_change& c : d.differing) {
        differing[c.file.path] = c.added;
        // A differing file is described by its entry in the translation, so it is read from there.
        // A removed file exists only in the original and is read from that dump further down.
        EXPECT_EQ(read(to, c.file), by_path(translated).at(c.file.path)) << c.file.path;
    }
    // The flag is true for a file that the original lacks. same.bin, empty.bin and
    // gfx/large_same.bin must not appear: the comparison goes by content, and two empty files
    // count as equal.
    const std::map<std::string, bool> expected = {
        {"msg/changed.bin", false}, {"msg/grown.bin", false}, {"gfx/large.bin", false}, {"msg/new/added.bin", true}};
    EXPECT_EQ(differing, expected);
    ASSERT_EQ(d.removed.size(), 1u);
    EXPECT_EQ(d.removed[0].path, "msg/gone.bin");
    EXPECT_EQ(read(from, d.removed[0]), original[4].data);

    // a RomFS against itself, and a translation that only removes
    const engine::romfs_difference none = engine::compare_romfs(from, from, target::game);
    EXPECT_TRUE(none.differing.empty());
    EXPECT_TRUE(none.removed.empty());
    // With the arguments swapped, the file added by the translation is the one that goes missing.
    const engine::romfs_difference back = engine::compare_romfs(to, from, target::game);
    ASSERT_EQ(back.removed.size(), 1u);
    EXPECT_EQ(back.removed[0].path, "msg/new/added.bin");
}

TEST_F(romfs_case, difference_stops_when_cancelled) {
    struct cancel_at_first_chunk : engine::progress {
        void reported() override {
            // Reports made before any progress are let through, so the cancellation falls in the
            // middle of the work and not before its start.
            if (done() > 0) cancel();
        }
    } p;
    std::vector<tree_file> files = {{"a.bin", noise(3'000'000, 1)}};
    const std::string from = dump(files);
    // Only the last of 3,000,000 bytes differs, so the comparison cannot finish early on a
    // difference and has work left when the cancellation arrives.
    files[0].data.back() ^= 1;
    const std::string to = dump(files);
    try {
        engine::compare_romfs(from, to, target::game, p);
        ADD_FAILURE() << "not cancelled";
    } catch (const engine::error& e) {
        // Cancelling comes out as the same engine::error type as a failure; this flag is what
        // tells the two apart.
        EXPECT_TRUE(e.cancelled());
    }
}
