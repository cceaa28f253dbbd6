#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dump_case.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"

using engine::bytes;
using engine::target;
using test_support::cia;
using test_support::content;
using test_support::noise;
using test_support::padded;

namespace {

constexpr std::size_t unit = 512;

using cia_case = test_support::dump_case;

// A content of exactly n media units (n >= 2) whose RomFS fills all but its
// first unit.
test_support::ncch units_content(std::uint32_t n, std::uint32_t seed) { return content(noise((n - 1) * unit, seed)); }

}  // namespace

TEST(blocksround, rounds_up_to_multiples_of64) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0}, {1, 64}, {63, 64}, {64, 64}, {65, 128}, {0x2020, 0x2040}, {0xFFFFFFFF, 0x100000000}};
    for (const auto& [n, want] : cases) EXPECT_EQ(engine::blocksround(n), want) << n;
}

TEST_F(cia_case, game_reads_the_first_contents_romfs) {
    cia c;
    const bytes first = noise(3 * unit, 1);
    c.contents = {content(first), content(noise(9 * unit, 2))};
    const std::string path = write(c.build());
    EXPECT_EQ(engine::getromfs(path), first);
    EXPECT_EQ(engine::extract_romfs(path, target::game), first);
    const auto e = engine::locate_romfs(path, target::game);
    EXPECT_EQ(e.offset, c.first_content() + unit);
    EXPECT_EQ(e.size, first.size());
}

// Every region is found at the next multiple of 64 after the previous one.
TEST_F(cia_case, regions_start_on_multiples_of64) {
    const struct {
        std::uint32_t head, cert, ticket, tmd;
    } layouts[] = {{1, 0, 0, 0}, {24, 1, 1, 1}, {64, 64, 64, 64}, {65, 0xA00, 0x350, 0xB34}, {0x2020, 3, 0, 130}};
    for (const auto& l : layouts) {
        cia c;
        c.headsize = l.head;
        c.certsize = l.cert;
        c.ticketsize = l.ticket;
        c.tmdsize = l.tmd;
        const bytes romfs = noise(2 * unit, l.head);
        c.contents = {content(romfs)};
        const std::string path = write(c.build());
        EXPECT_EQ(engine::getromfs(path), romfs) << l.head;
        EXPECT_EQ(engine::getdlcromfs(path), romfs) << l.head;
    }
}

TEST_F(cia_case, dlc_reads_the_first_largest_content) {
    cia c;
    c.contents = {units_content(2, 1), units_content(7, 2), units_content(7, 3)};
    const std::string path = write(c.build());
    EXPECT_EQ(engine::getdlcromfs(path), c.contents[1].romfs);
    EXPECT_EQ(engine::extract_romfs(path, target::dlc), c.contents[1].romfs);
    EXPECT_EQ(engine::getromfs(path), c.contents[0].romfs);
}

TEST_F(cia_case, dlc_walk_stops_at_the_first_content_without_the_magic) {
    cia c;
    auto hidden = units_content(9, 3);
    hidden.magic = false;
    c.contents = {units_content(3, 1), hidden, units_content(5, 2)};
    EXPECT_EQ(engine::getdlcromfs(write(c.build())), c.contents[0].romfs);
}

TEST_F(cia_case, dlc_whose_only_content_ends_the_file) {
    cia c;
    c.contents = {units_content(4, 5)};
    c.meta.clear();
    EXPECT_EQ(engine::getdlcromfs(write(c.build())), c.contents[0].romfs);
}

TEST_F(cia_case, empty_romfs_and_zero_offset) {
    cia c;
    c.contents = {test_support::ncch{.content_size = 2, .romfsoff = 1, .romfssize = 0, .romfs = {}, .magic = true}};
    const std::string empty = write(c.build(), "empty.cia");
    EXPECT_TRUE(engine::getromfs(empty).empty());
    EXPECT_TRUE(engine::getdlcromfs(empty).empty());
    EXPECT_EQ(engine::romfs_digest(empty, target::game), engine::md5_hex(nullptr, 0));

    for (const std::uint32_t size : {0u, 1u, 5u}) {
        c.contents = {
            test_support::ncch{.content_size = 6, .romfsoff = 0, .romfssize = size, .romfs = {}, .magic = true}};
        const std::string path = write(c.build(), "zero.cia");
        EXPECT_THROW(engine::getromfs(path), engine::error) << size;
        EXPECT_THROW(engine::getdlcromfs(path), engine::error) << size;
        EXPECT_THROW(engine::romfs_digest(path, target::game), engine::error) << size;
    }
}

TEST_F(cia_case, unreadable_files_fail) {
    const std::string empty = write({}, "empty.cia");
    cia zero_head;
    zero_head.headsize = 0;
    zero_head.contents = {units_content(2, 1)};
    cia no_content;  // header regions, then straight to the meta region
    cia past_end;
    past_end.contents = {units_content(2, 1)};
    bytes past_end_file = past_end.build();
    past_end_file[19] = 0x7F;  // the TMD size now points past the end of the file
    const std::string paths[] = {
        "",
        dir.file("missing.cia"),
        dir.path().string(),  // a folder
        empty,
        write(zero_head.build(), "zerohead.cia"),
        write(past_end_file, "pastend.cia"),
    };
    for (const auto& path : paths) {
        for (const target t : {target::game, target::dlc}) {
            EXPECT_THROW(engine::extract_romfs(path, t), engine::error) << path;
            EXPECT_THROW(engine::romfs_digest(path, t), engine::error) << path;
            EXPECT_THROW(engine::locate_romfs(path, t), engine::error) << path;
        }
    }
    EXPECT_THROW(engine::getdlcromfs(write(no_content.build(), "nocontent.cia")), engine::error);
}

TEST_F(cia_case, dlc_content_of_size_zero_fails) {
    cia c;
    auto zero = units_content(3, 2);
    zero.content_size = 0;
    c.contents = {units_content(3, 1), zero};
    const std::string path = write(c.build());
    EXPECT_THROW(engine::getdlcromfs(path), engine::error);
    EXPECT_EQ(engine::getromfs(path), c.contents[0].romfs);  // the base-game walk never looks there
}

// A file that ends early gives the bytes that are there, however large the
// sizes in its header.
TEST_F(cia_case, truncated_files_give_what_is_there) {
    cia c;
    c.contents = {units_content(8, 7)};
    const bytes full = c.build();
    const std::size_t romfs_at = static_cast<std::size_t>(c.first_content()) + unit;

    const bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(romfs_at + 1000));
    const std::string cut_path = write(cut, "cut.cia");
    const bytes want(cut.begin() + static_cast<std::ptrdiff_t>(romfs_at), cut.end());
    EXPECT_EQ(engine::getromfs(cut_path), want);
    EXPECT_EQ(engine::getdlcromfs(cut_path), want);
    EXPECT_EQ(engine::romfs_digest(cut_path, target::game), engine::md5_hex(want.data(), want.size()));

    // a RomFS size of 0xFFFFFFFF media units (2 TiB) in a file of a few KiB
    c.contents[0].romfssize = 0xFFFFFFFF;
    const bytes huge = c.build();
    const std::string huge_path = write(huge, "huge.cia");
    const bytes tail(huge.begin() + static_cast<std::ptrdiff_t>(romfs_at), huge.end());
    EXPECT_EQ(engine::getromfs(huge_path), tail);
    EXPECT_EQ(engine::locate_romfs(huge_path, target::game).size, std::uint64_t{0xFFFFFFFF} * unit);
    EXPECT_EQ(engine::romfs_digest(huge_path, target::game), engine::md5_hex(tail.data(), tail.size()));

    // a RomFS offset past the end
    c.contents[0].romfssize = 7;
    c.contents[0].romfsoff = 0xFFFFFFFF;
    EXPECT_TRUE(engine::getromfs(write(c.build(), "far.cia")).empty());
}

// A u32 that the end of the file cuts short is formed from the bytes present.
TEST_F(cia_case, fields_cut_by_the_end_of_file) {
    cia c;
    c.contents = {units_content(4, 3)};
    const bytes full = c.build();
    const std::size_t field = static_cast<std::size_t>(c.first_content()) + 0x1B0;
    const struct {
        std::size_t keep;  // bytes of the file kept, counted from the RomFS offset field
        bool fails;
    } cases[] = {
        {0, true},   // no bytes of the offset: 0, the skip is negative
        {1, false},  // offset 1 from one byte; size 0: empty RomFS
        {4, false},  // whole offset, no size bytes: empty RomFS
        {6, false},  // size formed from two bytes, RomFS past the end: empty
    };
    for (const auto& k : cases) {
        const bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(field + k.keep));
        const std::string path = write(cut, "field.cia");
        if (k.fails) {
            EXPECT_THROW(engine::getromfs(path), engine::error) << k.keep;
        } else {
            EXPECT_TRUE(engine::getromfs(path).empty()) << k.keep;
        }
    }
    // a zero low byte with the rest cut off reads as offset 0
    bytes zero_low(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(field + 1));
    zero_low.back() = 0;
    EXPECT_THROW(engine::getromfs(write(zero_low, "zerolow.cia")), engine::error);
}

TEST(md5, known_values_in_lowercase) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (const auto& [text, want] : cases) {
        const bytes data(text.begin(), text.end());
        EXPECT_EQ(engine::md5_hex(data.data(), data.size()), want);
        EXPECT_TRUE(engine::check_digest(data, want));
    }
}

TEST(md5, check_digest_compares_exactly) {
    const std::string text = "abc";
    const bytes data(text.begin(), text.end());
    EXPECT_TRUE(engine::check_digest(data, "900150983cd24fb0d6963f7d28e17f72"));
    for (const std::string wrong : {"900150983CD24FB0D6963F7D28E17F72", "900150983cd24fb0d6963f7d28e17f7",
                                    "900150983cd24fb0d6963f7d28e17f72 ", "", "00000000000000000000000000000000"})
        EXPECT_FALSE(engine::check_digest(data, wrong)) << wrong;
}

// The streamed digest equals the digest of the extracted bytes, across the
// reading chunk size.
TEST_F(cia_case, streamed_digest_matches_extraction) {
    cia c;
    c.contents = {content(noise(5 * unit, 1)), content(noise((std::size_t{5} << 20) / 2 + 3 * unit, 2)),
                  content(noise(7 * unit, 3))};
    const std::string path = write(c.build());
    for (const target t : {target::game, target::dlc}) {
        const bytes romfs = engine::extract_romfs(path, t);
        EXPECT_EQ(engine::romfs_digest(path, t), engine::md5_hex(romfs.data(), romfs.size()));
    }
    EXPECT_EQ(engine::getdlcromfs(path), c.contents[1].romfs);
}

// A decrypted cartridge image (NCSD) is read for the base game: the RomFS of
// its partition 0, found from that partition's own NCCH header (never from
// the copy at 0x1100), the same bytes and digest as a CIA holding it.
TEST_F(cia_case, cartridge_images_give_partition_zeros_romfs) {
    const bytes romfs = test_support::ivfc(noise(5 * unit, 11));
    cia c;
    c.contents = {test_support::game_content(romfs)};
    const std::string cia_path = write(c.build(), "game.cia");
    const bytes want = engine::getromfs(cia_path);
    ASSERT_EQ(want, c.contents[0].romfs);

    for (const std::uint8_t shift : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{5}}) {
        for (const std::size_t count : {std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE(std::to_string(shift) + " " + std::to_string(count));
            test_support::ncsd image;
            image.unit_shift = shift;
            image.partitions = {test_support::game_content(romfs)};
            for (std::size_t i = 1; i < count; ++i)
                image.partitions.push_back(test_support::game_content(noise(9 * unit, static_cast<std::uint32_t>(i))));
            const std::string path = write(image.build(), "game.3ds");
            EXPECT_EQ(engine::getromfs(path), want);
            EXPECT_EQ(engine::extract_romfs(path, target::game), want);
            EXPECT_EQ(engine::romfs_digest(path, target::game), engine::romfs_digest(cia_path, target::game));
            const auto e = engine::locate_romfs(path, target::game);
            EXPECT_EQ(e.offset, image.partition(0) + unit);
            EXPECT_EQ(e.size, want.size());
            // the DLC row stays CIA-only
            EXPECT_THROW(engine::getdlcromfs(path), engine::error);
            EXPECT_THROW(engine::romfs_digest(path, target::dlc), engine::error);
            EXPECT_THROW(engine::locate_romfs(path, target::dlc), engine::error);
        }
    }
}

TEST_F(cia_case, damaged_cartridge_images_fail) {
    test_support::ncsd image;
    image.partitions = {test_support::game_content(noise(4 * unit, 12))};
    const bytes good = image.build();
    auto changed = [&](std::size_t at, std::uint8_t value) {
        bytes b = good;
        b[at] = value;
        return b;
    };
    const bytes cases[] = {
        bytes(good.begin(), good.begin() + 0x180),   // header cut short
        bytes(good.begin(), good.begin() + 0x4100),  // partition 0 header cut short
        changed(0x120, 0),                           // partition 0 at 0: none
        changed(0x123, 0x7F),                        // past the end
        changed(0x4000 + 0x100, 'Y'),                // no NCCH there
        changed(0x188 + 6, 16),                      // media unit out of range
        changed(0x4000 + 0x1B0, 0),                  // RomFS offset 0
    };
    for (const bytes& b : cases) {
        const std::string path = write(b, "bad.3ds");
        EXPECT_THROW(engine::getromfs(path), engine::error);
        EXPECT_THROW(engine::romfs_digest(path, target::game), engine::error);
        EXPECT_THROW(engine::locate_romfs(path, target::game), engine::error);
    }
    // a RomFS running past the end gives the bytes that are there, as in a CIA
    const bytes cut(good.begin(), good.end() - 100);
    const std::string path = write(cut, "cut.3ds");
    const bytes tail(cut.begin() + static_cast<std::ptrdiff_t>(image.partition(0) + unit), cut.end());
    EXPECT_EQ(engine::getromfs(path), tail);
    EXPECT_EQ(engine::romfs_digest(path, target::game), engine::md5_hex(tail.data(), tail.size()));
}
