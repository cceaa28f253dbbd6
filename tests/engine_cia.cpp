#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/ciafixture.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "tempfolder.hpp"

using engine::bytes;
using engine::target;
using testsupport::cia;
using testsupport::content;
using testsupport::noise;
using testsupport::padded;

namespace {

constexpr std::size_t unit = 512;

struct ciacase : ::testing::Test {
    testsupport::tempfolder dir;
    std::string write(const bytes& data, const std::string& name = "dump.cia") {
        const std::string path = dir.file(name);
        testsupport::writefile(path, data);
        return path;
    }
};

// A content of exactly n media units (n >= 2) whose RomFS fills all but its
// first unit.
testsupport::ncch unitscontent(std::uint32_t n, std::uint32_t seed) { return content(noise((n - 1) * unit, seed)); }

}  // namespace

TEST(blocksround, roundsuptomultiplesof64) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0}, {1, 64}, {63, 64}, {64, 64}, {65, 128}, {0x2020, 0x2040}, {0xFFFFFFFF, 0x100000000}};
    for (const auto& [n, want] : cases) EXPECT_EQ(engine::blocksround(n), want) << n;
}

TEST_F(ciacase, gamereadsthefirstcontentsromfs) {
    cia c;
    const bytes first = noise(3 * unit, 1);
    c.contents = {content(first), content(noise(9 * unit, 2))};
    const std::string path = write(c.build());
    EXPECT_EQ(engine::getromfs(path), first);
    EXPECT_EQ(engine::extractromfs(path, target::game), first);
    const auto e = engine::locateromfs(path, target::game);
    EXPECT_EQ(e.offset, c.firstcontent() + unit);
    EXPECT_EQ(e.size, first.size());
}

// Every region is found at the next multiple of 64 after the previous one.
TEST_F(ciacase, regionsstartonmultiplesof64) {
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

TEST_F(ciacase, dlcreadsthefirstlargestcontent) {
    cia c;
    c.contents = {unitscontent(2, 1), unitscontent(7, 2), unitscontent(7, 3)};
    const std::string path = write(c.build());
    EXPECT_EQ(engine::getdlcromfs(path), c.contents[1].romfs);
    EXPECT_EQ(engine::extractromfs(path, target::dlc), c.contents[1].romfs);
    EXPECT_EQ(engine::getromfs(path), c.contents[0].romfs);
}

TEST_F(ciacase, dlcwalkstopsatthefirstcontentwithoutthemagic) {
    cia c;
    auto hidden = unitscontent(9, 3);
    hidden.magic = false;
    c.contents = {unitscontent(3, 1), hidden, unitscontent(5, 2)};
    EXPECT_EQ(engine::getdlcromfs(write(c.build())), c.contents[0].romfs);
}

TEST_F(ciacase, dlcwhoseonlycontentendsthefile) {
    cia c;
    c.contents = {unitscontent(4, 5)};
    c.meta.clear();
    EXPECT_EQ(engine::getdlcromfs(write(c.build())), c.contents[0].romfs);
}

TEST_F(ciacase, emptyromfsandzerooffset) {
    cia c;
    c.contents = {testsupport::ncch{.contentsize = 2, .romfsoff = 1, .romfssize = 0, .romfs = {}, .magic = true}};
    const std::string empty = write(c.build(), "empty.cia");
    EXPECT_TRUE(engine::getromfs(empty).empty());
    EXPECT_TRUE(engine::getdlcromfs(empty).empty());
    EXPECT_EQ(engine::romfsdigest(empty, target::game), engine::md5hex(nullptr, 0));

    for (const std::uint32_t size : {0u, 1u, 5u}) {
        c.contents = {
            testsupport::ncch{.contentsize = 6, .romfsoff = 0, .romfssize = size, .romfs = {}, .magic = true}};
        const std::string path = write(c.build(), "zero.cia");
        EXPECT_THROW(engine::getromfs(path), engine::error) << size;
        EXPECT_THROW(engine::getdlcromfs(path), engine::error) << size;
        EXPECT_THROW(engine::romfsdigest(path, target::game), engine::error) << size;
    }
}

TEST_F(ciacase, unreadablefilesfail) {
    const std::string empty = write({}, "empty.cia");
    cia zerohead;
    zerohead.headsize = 0;
    zerohead.contents = {unitscontent(2, 1)};
    cia nocontent;  // header regions, then straight to the meta region
    cia pastend;
    pastend.contents = {unitscontent(2, 1)};
    bytes pastendfile = pastend.build();
    pastendfile[19] = 0x7F;  // the TMD size now points past the end of the file
    const std::string paths[] = {
        "",
        dir.file("missing.cia"),
        dir.path().string(),  // a folder
        empty,
        write(zerohead.build(), "zerohead.cia"),
        write(pastendfile, "pastend.cia"),
    };
    for (const auto& path : paths) {
        for (const target t : {target::game, target::dlc}) {
            EXPECT_THROW(engine::extractromfs(path, t), engine::error) << path;
            EXPECT_THROW(engine::romfsdigest(path, t), engine::error) << path;
            EXPECT_THROW(engine::locateromfs(path, t), engine::error) << path;
        }
    }
    EXPECT_THROW(engine::getdlcromfs(write(nocontent.build(), "nocontent.cia")), engine::error);
}

TEST_F(ciacase, dlccontentofsizezerofails) {
    cia c;
    auto zero = unitscontent(3, 2);
    zero.contentsize = 0;
    c.contents = {unitscontent(3, 1), zero};
    const std::string path = write(c.build());
    EXPECT_THROW(engine::getdlcromfs(path), engine::error);
    EXPECT_EQ(engine::getromfs(path), c.contents[0].romfs);  // the base-game walk never looks there
}

// A file that ends early gives the bytes that are there, however large the
// sizes in its header.
TEST_F(ciacase, truncatedfilesgivewhatisthere) {
    cia c;
    c.contents = {unitscontent(8, 7)};
    const bytes full = c.build();
    const std::size_t romfsat = static_cast<std::size_t>(c.firstcontent()) + unit;

    const bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(romfsat + 1000));
    const std::string cutpath = write(cut, "cut.cia");
    const bytes want(cut.begin() + static_cast<std::ptrdiff_t>(romfsat), cut.end());
    EXPECT_EQ(engine::getromfs(cutpath), want);
    EXPECT_EQ(engine::getdlcromfs(cutpath), want);
    EXPECT_EQ(engine::romfsdigest(cutpath, target::game), engine::md5hex(want.data(), want.size()));

    // a RomFS size of 0xFFFFFFFF media units (2 TiB) in a file of a few KiB
    c.contents[0].romfssize = 0xFFFFFFFF;
    const bytes huge = c.build();
    const std::string hugepath = write(huge, "huge.cia");
    const bytes tail(huge.begin() + static_cast<std::ptrdiff_t>(romfsat), huge.end());
    EXPECT_EQ(engine::getromfs(hugepath), tail);
    EXPECT_EQ(engine::locateromfs(hugepath, target::game).size, std::uint64_t{0xFFFFFFFF} * unit);
    EXPECT_EQ(engine::romfsdigest(hugepath, target::game), engine::md5hex(tail.data(), tail.size()));

    // a RomFS offset past the end
    c.contents[0].romfssize = 7;
    c.contents[0].romfsoff = 0xFFFFFFFF;
    EXPECT_TRUE(engine::getromfs(write(c.build(), "far.cia")).empty());
}

// A u32 that the end of the file cuts short is formed from the bytes present.
TEST_F(ciacase, fieldscutbytheendoffile) {
    cia c;
    c.contents = {unitscontent(4, 3)};
    const bytes full = c.build();
    const std::size_t field = static_cast<std::size_t>(c.firstcontent()) + 0x1B0;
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
    bytes zerolow(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(field + 1));
    zerolow.back() = 0;
    EXPECT_THROW(engine::getromfs(write(zerolow, "zerolow.cia")), engine::error);
}

TEST(md5, knownvaluesinlowercase) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (const auto& [text, want] : cases) {
        const bytes data(text.begin(), text.end());
        EXPECT_EQ(engine::md5hex(data.data(), data.size()), want);
        EXPECT_TRUE(engine::checkdigest(data, want));
    }
}

TEST(md5, checkdigestcomparesexactly) {
    const std::string text = "abc";
    const bytes data(text.begin(), text.end());
    EXPECT_TRUE(engine::checkdigest(data, "900150983cd24fb0d6963f7d28e17f72"));
    for (const std::string wrong : {"900150983CD24FB0D6963F7D28E17F72", "900150983cd24fb0d6963f7d28e17f7",
                                    "900150983cd24fb0d6963f7d28e17f72 ", "", "00000000000000000000000000000000"})
        EXPECT_FALSE(engine::checkdigest(data, wrong)) << wrong;
}

// The streamed digest equals the digest of the extracted bytes, across the
// reading chunk size.
TEST_F(ciacase, streameddigestmatchesextraction) {
    cia c;
    c.contents = {content(noise(5 * unit, 1)), content(noise((std::size_t{5} << 20) / 2 + 3 * unit, 2)),
                  content(noise(7 * unit, 3))};
    const std::string path = write(c.build());
    for (const target t : {target::game, target::dlc}) {
        const bytes romfs = engine::extractromfs(path, t);
        EXPECT_EQ(engine::romfsdigest(path, t), engine::md5hex(romfs.data(), romfs.size()));
    }
    EXPECT_EQ(engine::getdlcromfs(path), c.contents[1].romfs);
}

// A decrypted cartridge image (NCSD) is read for the base game: the RomFS of
// its partition 0, found from that partition's own NCCH header (never from
// the copy at 0x1100), the same bytes and digest as a CIA holding it.
TEST_F(ciacase, cartridgeimagesgivepartitionzerosromfs) {
    const bytes romfs = testsupport::ivfc(noise(5 * unit, 11));
    cia c;
    c.contents = {testsupport::gamecontent(romfs)};
    const std::string ciapath = write(c.build(), "game.cia");
    const bytes want = engine::getromfs(ciapath);
    ASSERT_EQ(want, c.contents[0].romfs);

    for (const std::uint8_t shift : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{5}}) {
        for (const std::size_t count : {std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE(std::to_string(shift) + " " + std::to_string(count));
            testsupport::ncsd image;
            image.unitshift = shift;
            image.partitions = {testsupport::gamecontent(romfs)};
            for (std::size_t i = 1; i < count; ++i)
                image.partitions.push_back(testsupport::gamecontent(noise(9 * unit, static_cast<std::uint32_t>(i))));
            const std::string path = write(image.build(), "game.3ds");
            EXPECT_EQ(engine::getromfs(path), want);
            EXPECT_EQ(engine::extractromfs(path, target::game), want);
            EXPECT_EQ(engine::romfsdigest(path, target::game), engine::romfsdigest(ciapath, target::game));
            const auto e = engine::locateromfs(path, target::game);
            EXPECT_EQ(e.offset, image.partition(0) + unit);
            EXPECT_EQ(e.size, want.size());
            // the DLC row stays CIA-only
            EXPECT_THROW(engine::getdlcromfs(path), engine::error);
            EXPECT_THROW(engine::romfsdigest(path, target::dlc), engine::error);
            EXPECT_THROW(engine::locateromfs(path, target::dlc), engine::error);
        }
    }
}

TEST_F(ciacase, damagedcartridgeimagesfail) {
    testsupport::ncsd image;
    image.partitions = {testsupport::gamecontent(noise(4 * unit, 12))};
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
        EXPECT_THROW(engine::romfsdigest(path, target::game), engine::error);
        EXPECT_THROW(engine::locateromfs(path, target::game), engine::error);
    }
    // a RomFS running past the end gives the bytes that are there, as in a CIA
    const bytes cut(good.begin(), good.end() - 100);
    const std::string path = write(cut, "cut.3ds");
    const bytes tail(cut.begin() + static_cast<std::ptrdiff_t>(image.partition(0) + unit), cut.end());
    EXPECT_EQ(engine::getromfs(path), tail);
    EXPECT_EQ(engine::romfsdigest(path, target::game), engine::md5hex(tail.data(), tail.size()));
}
