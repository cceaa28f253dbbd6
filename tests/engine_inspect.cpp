// The verdict on a refused dump, from fixtures laid out from the public
// layouts of CIA, TMD, NCSD and NCCH: one for every verdict, each kind of
// title in each row, cartridge images with one and several partitions, and
// files cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testkit/ciafixture.hpp"
#include "engine/error.hpp"
#include "engine/inspect.hpp"
#include "tempfolder.hpp"

using engine::bytes;
using engine::target;
using engine::verdict;
using testsupport::noise;

namespace {

constexpr std::uint64_t gameid = 0x00040000000F7C40ull;
constexpr std::uint64_t updateid = 0x0004000E000F7C40ull;
constexpr std::uint64_t dlcid = 0x0004008C000F7C40ull;
constexpr std::uint64_t demoid = 0x00040002000F7C41ull;

struct inspectcase : ::testing::Test {
    testsupport::tempfolder dir;
    int files = 0;

    std::string write(const bytes& data) {
        const std::string path = dir.file("dump" + std::to_string(files++) + ".bin");
        testsupport::writefile(path, data);
        return path;
    }
    engine::inspection inspect(const bytes& data, target t) { return engine::inspectdump(write(data), t); }
    verdict of(const bytes& data, target t) { return inspect(data, t).verdict; }
};

// A CIA of one well-formed decrypted content (or several: the first is the
// game's, the largest the DLC's), with a TMD.
testsupport::cia ciaof(std::vector<testsupport::ncch> contents, std::vector<std::uint16_t> types = {}) {
    testsupport::cia c;
    c.withtmd = true;
    c.contents = std::move(contents);
    c.contenttypes = std::move(types);
    return c;
}

testsupport::ncch withflags(testsupport::ncch n, std::uint8_t flags) {
    n.flags7 = flags;
    return n;
}

testsupport::ncch game(std::uint32_t seed = 1, std::uint64_t id = gameid) {
    return testsupport::gamecontent(noise(3000, seed), id);
}

std::string word(verdict v) { return engine::verdictword(v); }

}  // namespace

TEST_F(inspectcase, wellformeddumpsofanotherversion) {
    const auto found = inspect(ciaof({game()}).build(), target::game);
    EXPECT_EQ(word(found.verdict), "other-version");
    ASSERT_TRUE(found.titleid.has_value());
    EXPECT_EQ(*found.titleid, gameid);
    // the DLC row reads the largest content
    EXPECT_EQ(word(of(ciaof({game(2, dlcid), game(3, dlcid), withflags(game(4, dlcid), 0)}).build(), target::dlc)),
              "other-version");
    // a demo is no other kind for either row
    EXPECT_EQ(word(of(ciaof({game(5, demoid)}).build(), target::game)), "other-version");
}

TEST_F(inspectcase, everyverdicthasitsword) {
    const std::pair<verdict, const char*> words[] = {{verdict::notadump, "not-a-dump"},
                                                     {verdict::encryptedcia, "encrypted-cia"},
                                                     {verdict::update, "update"},
                                                     {verdict::dlc, "dlc"},
                                                     {verdict::game, "game"},
                                                     {verdict::seed, "seed"},
                                                     {verdict::encrypted, "encrypted"},
                                                     {verdict::baddecryption, "bad-decryption"},
                                                     {verdict::otherversion, "other-version"}};
    for (const auto& [v, w] : words) EXPECT_STREQ(engine::verdictword(v), w);
}

TEST_F(inspectcase, notadump) {
    EXPECT_EQ(word(of({}, target::game)), "not-a-dump");
    EXPECT_EQ(word(of({1, 2, 3}, target::game)), "not-a-dump");
    const std::string text = "Ceci est un fichier texte, pas un dump.\n";
    EXPECT_EQ(word(of(bytes(text.begin(), text.end()), target::game)), "not-a-dump");
    EXPECT_EQ(word(of(noise(70000, 9), target::dlc)), "not-a-dump");

    // A CIA whose TMD is filler (no known signature type): a fixture's
    // default (withtmd false).
    testsupport::cia filler;
    filler.contents = {game()};
    EXPECT_EQ(word(of(filler.build(), target::game)), "not-a-dump");

    // header size below the header's own fields
    bytes small = ciaof({game()}).build();
    small[0] = 0x10;
    small[1] = 0;
    EXPECT_EQ(word(of(small, target::game)), "not-a-dump");

    // regions running past the end of the file
    bytes pastend = ciaof({game()}).build();
    pastend[19] = 0x7F;  // TMD size
    EXPECT_EQ(word(of(pastend, target::game)), "not-a-dump");

    // a TMD that lists no content, or whose chunk records run past its end
    auto tmdfield = [](bytes b, std::size_t at, std::uint8_t hi, std::uint8_t lo) {
        const std::size_t tmd = 0x2040 + 0xA00 + 0x380;
        b[tmd + at] = hi;
        b[tmd + at + 1] = lo;
        return b;
    };
    EXPECT_EQ(word(of(tmdfield(ciaof({game()}).build(), 0x140 + 0x9E, 0, 0), target::game)), "not-a-dump");
    EXPECT_EQ(word(of(tmdfield(ciaof({game()}).build(), 0x140 + 0x9E, 0, 2), target::game)), "not-a-dump");
    // an unknown signature type
    EXPECT_EQ(word(of(tmdfield(ciaof({game()}).build(), 2, 0, 9), target::game)), "not-a-dump");

    // a content index that marks no content
    bytes none = ciaof({game()}).build();
    none[0x20] = 0;
    EXPECT_EQ(word(of(none, target::game)), "not-a-dump");

    // NCCH fields that do not fit its content
    testsupport::ncch big = game();
    big.contentsize += 1;  // the TMD says one unit less
    testsupport::cia lying = ciaof({game()});
    lying.contents = {big};
    bytes liar = lying.build();
    // the TMD was written from the NCCH: make it say the content is a unit shorter
    const std::size_t chunk = 0x2040 + 0xA00 + 0x380 + 0xB04;
    liar[chunk + 8 + 6] = static_cast<std::uint8_t>(liar[chunk + 8 + 6] - 2);
    EXPECT_EQ(word(of(liar, target::game)), "not-a-dump");
    testsupport::ncch farromfs = game();
    farromfs.romfssize += 4;
    EXPECT_EQ(word(of(ciaof({farromfs}).build(), target::game)), "not-a-dump");
    testsupport::ncch inheader = game();
    inheader.romfsoff = 0;
    inheader.romfs.clear();  // else written over the header
    EXPECT_EQ(word(of(ciaof({inheader}).build(), target::game)), "not-a-dump");
}

TEST_F(inspectcase, filescutshortarenodumps) {
    const bytes cia = ciaof({game(1), game(2, dlcid)}).build();
    const testsupport::cia layout = ciaof({game(1), game(2, dlcid)});
    const std::size_t first = static_cast<std::size_t>(layout.firstcontent());
    // cut in the header, the TMD, the first content's header, its RomFS, the second content
    for (const std::size_t keep : {std::size_t{0x30}, first - 100, first + 0x150, first + 0x400, cia.size() - 5000}) {
        SCOPED_TRACE(keep);
        const bytes cut(cia.begin(), cia.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_EQ(word(of(cut, target::game)), "not-a-dump");
    }
    // the meta region after the contents is not needed
    const bytes nometa(cia.begin(), cia.end() - static_cast<std::ptrdiff_t>(layout.meta.size()));
    EXPECT_EQ(word(of(nometa, target::game)), "other-version");

    testsupport::ncsd image;
    image.partitions = {game(1), game(3, 0x00050000000F7C40ull)};
    const bytes cci = image.build();
    for (const std::size_t keep :
         {std::size_t{0x150}, std::size_t{0x3000}, std::size_t{0x4000} + 0x100, std::size_t{0x4000} + 0x800}) {
        SCOPED_TRACE(keep);
        const bytes cut(cci.begin(), cci.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_EQ(word(of(cut, target::game)), "not-a-dump");
    }
    // a trimmed image (cut after its partitions, before the size its header gives) is whole
    bytes trimmed = cci;
    trimmed[0x104 + 2] = 0x10;
    EXPECT_EQ(word(of(trimmed, target::game)), "other-version");
    // a cut in partition 1 leaves partition 0, the one read, whole
    const bytes cutlater(cci.begin(), cci.end() - 300);
    EXPECT_EQ(word(of(cutlater, target::game)), "other-version");
}

TEST_F(inspectcase, encryptedcia) {
    // the TMD marks the content encrypted
    const auto found = inspect(ciaof({game()}, {0x0001}).build(), target::game);
    EXPECT_EQ(word(found.verdict), "encrypted-cia");
    EXPECT_EQ(found.titleid, gameid);
    // the content does not begin with an NCCH header (encrypted with the title key)
    testsupport::ncch scrambled = game();
    scrambled.magic = false;
    const auto unreadable = inspect(ciaof({scrambled}).build(), target::game);
    EXPECT_EQ(word(unreadable.verdict), "encrypted-cia");
    EXPECT_FALSE(unreadable.titleid.has_value());
    // the same for the DLC row, on the content it reads
    const testsupport::ncch larger = testsupport::gamecontent(noise(6000, 2), dlcid);
    EXPECT_EQ(word(of(ciaof({game(1, dlcid), larger}, {0x4000, 0x4001}).build(), target::dlc)), "encrypted-cia");
    EXPECT_EQ(word(of(ciaof({game(1, dlcid), larger}, {0x4001, 0x4000}).build(), target::dlc)), "other-version");
    // other type bits mean nothing here
    EXPECT_EQ(word(of(ciaof({game()}, {0xC006}).build(), target::game)), "other-version");
}

TEST_F(inspectcase, kindsoftitleineachrow) {
    const struct {
        std::uint64_t id;
        const char* ingame;
        const char* indlc;
    } kinds[] = {
        {gameid, "other-version", "game"},
        {updateid, "update", "update"},
        {dlcid, "dlc", "other-version"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.ingame);
        const bytes cia = ciaof({game(1, k.id)}).build();
        EXPECT_EQ(word(of(cia, target::game)), k.ingame);
        EXPECT_EQ(word(of(cia, target::dlc)), k.indlc);
        const auto found = inspect(cia, target::game);
        EXPECT_EQ(found.titleid, k.id);
        // a wrong file matters more than its encryption: the NCCH header is
        // never encrypted
        for (const std::uint8_t flags : {std::uint8_t{0}, std::uint8_t{0x20}, std::uint8_t{0x24}}) {
            const bytes encrypted = ciaof({withflags(game(1, k.id), flags)}).build();
            if (std::string(k.ingame) != "other-version") {
                EXPECT_EQ(word(of(encrypted, target::game)), k.ingame);
            }
            if (std::string(k.indlc) != "other-version") {
                EXPECT_EQ(word(of(encrypted, target::dlc)), k.indlc);
            }
        }
    }
    // a cartridge image of the game in the DLC row
    testsupport::ncsd image;
    image.partitions = {game()};
    EXPECT_EQ(word(of(image.build(), target::dlc)), "game");
}

TEST_F(inspectcase, ncchencryption) {
    // seed: whatever the other bits say
    for (const std::uint8_t flags : {std::uint8_t{0x20}, std::uint8_t{0x24}, std::uint8_t{0x21}}) {
        EXPECT_EQ(word(of(ciaof({withflags(game(), flags)}).build(), target::game)), "seed") << int(flags);
    }
    // without NoCrypto: encrypted (also with the fixed key)
    for (const std::uint8_t flags : {std::uint8_t{0}, std::uint8_t{0x01}, std::uint8_t{0x02}}) {
        EXPECT_EQ(word(of(ciaof({withflags(game(), flags)}).build(), target::game)), "encrypted") << int(flags);
    }
    // NoCrypto with other bits
    EXPECT_EQ(word(of(ciaof({withflags(game(), 0x06)}).build(), target::game)), "other-version");
}

TEST_F(inspectcase, baddecryption) {
    // NoCrypto set, but no "IVFC" where the RomFS begins
    testsupport::ncch garbled = game();
    garbled.romfs[0] = 'J';
    EXPECT_EQ(word(of(ciaof({garbled}).build(), target::game)), "bad-decryption");
    testsupport::ncch plain = testsupport::content(noise(3000, 4));
    plain.titleid = gameid;
    plain.flags7 = 0x04;
    EXPECT_EQ(word(of(ciaof({plain}).build(), target::game)), "bad-decryption");
    // no RomFS at all
    testsupport::ncch empty = game();
    empty.romfssize = 0;
    EXPECT_EQ(word(of(ciaof({empty}).build(), target::game)), "bad-decryption");
}

TEST_F(inspectcase, cartridgeimages) {
    for (const std::uint8_t shift : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{3}}) {
        SCOPED_TRACE(int(shift));
        testsupport::ncsd one;
        one.unitshift = shift;
        one.partitions = {game()};
        const auto found = inspect(one.build(), target::game);
        EXPECT_EQ(word(found.verdict), "other-version");
        EXPECT_EQ(found.titleid, gameid);

        // several partitions: partition 0 is read, whatever the others hold
        testsupport::ncsd several;
        several.unitshift = shift;
        several.partitions = {withflags(game(), 0x20), game(2, 0x00050000000F7C40ull), game(3, updateid)};
        EXPECT_EQ(word(of(several.build(), target::game)), "seed");
        several.partitions[0] = game(4, updateid);
        EXPECT_EQ(word(of(several.build(), target::game)), "update");
        several.partitions[0] = withflags(game(), 0);
        EXPECT_EQ(word(of(several.build(), target::game)), "encrypted");
        several.partitions[0] = game();
        several.partitions[0].romfs[1] = 'X';
        EXPECT_EQ(word(of(several.build(), target::game)), "bad-decryption");
    }

    testsupport::ncsd image;
    image.partitions = {game()};
    const bytes good = image.build();
    auto changed = [&](std::size_t at, std::uint8_t value) {
        bytes b = good;
        b[at] = value;
        return b;
    };
    // partition 0 missing, within the header, past the end, without "NCCH"
    bytes nopartition = good;
    std::memset(nopartition.data() + 0x120, 0, 4);
    EXPECT_EQ(word(of(nopartition, target::game)), "not-a-dump");
    bytes inheader = good;
    std::memset(inheader.data() + 0x120, 0, 4);
    inheader[0x120] = 1;  // at 0x200, in the card info
    EXPECT_EQ(word(of(inheader, target::game)), "not-a-dump");
    EXPECT_EQ(word(of(changed(0x123, 0x40), target::game)), "not-a-dump");
    EXPECT_EQ(word(of(changed(0x4000 + 0x100, 'X'), target::game)), "not-a-dump");
    // a media unit out of range
    EXPECT_EQ(word(of(changed(0x188 + 6, 40), target::game)), "not-a-dump");
    // the NCCH header copy at 0x1100 is never read
    bytes copy = good;
    std::fill(copy.begin() + 0x1000, copy.begin() + 0x1200, std::uint8_t{0xEE});
    EXPECT_EQ(word(of(copy, target::game)), "other-version");
}

TEST_F(inspectcase, unreadablefilesfail) {
    EXPECT_THROW(engine::inspectdump("", target::game), engine::error);
    EXPECT_THROW(engine::inspectdump(dir.file("missing.cia"), target::game), engine::error);
    EXPECT_THROW(engine::inspectdump(dir.path().string(), target::dlc), engine::error);
}
