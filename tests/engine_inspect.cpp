// The verdict on a refused dump, from fixtures laid out from the public
// layouts of CIA, TMD, NCSD and NCCH: one for every verdict, each kind of
// title in each row, cartridge images with one and several partitions, and
// files cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dump_case.hpp"
#include "engine/error.hpp"
#include "engine/inspect.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"

using engine::bytes;
using engine::target;
using engine::verdict;
using test_support::noise;

namespace {

constexpr std::uint64_t game_id = 0x00040000000F7C40ull;
constexpr std::uint64_t update_id = 0x0004000E000F7C40ull;
constexpr std::uint64_t dlc_id = 0x0004008C000F7C40ull;
constexpr std::uint64_t demo_id = 0x00040002000F7C41ull;

struct inspect_case : test_support::dump_case {
    engine::inspection inspect(const bytes& data, target t) { return engine::inspect_dump(write(data), t); }
    verdict of(const bytes& data, target t) { return inspect(data, t).verdict; }
};

// A CIA of one well-formed decrypted content (or several: the first is the
// game's, the largest the DLC's), with a TMD.
test_support::cia cia_of(std::vector<test_support::ncch> contents, std::vector<std::uint16_t> types = {}) {
    test_support::cia c;
    c.with_tmd = true;
    c.contents = std::move(contents);
    c.content_types = std::move(types);
    return c;
}

test_support::ncch with_flags(test_support::ncch n, std::uint8_t flags) {
    n.flags7 = flags;
    return n;
}

test_support::ncch game(std::uint32_t seed = 1, std::uint64_t id = game_id) {
    return test_support::game_content(noise(3000, seed), id);
}

std::string word(verdict v) { return engine::verdict_word(v); }

}  // namespace

TEST_F(inspect_case, well_formed_dumps_of_another_version) {
    const auto found = inspect(cia_of({game()}).build(), target::game);
    EXPECT_EQ(word(found.verdict), "other-version");
    ASSERT_TRUE(found.title_id.has_value());
    EXPECT_EQ(*found.title_id, game_id);
    // the DLC row reads the largest content
    EXPECT_EQ(word(of(cia_of({game(2, dlc_id), game(3, dlc_id), with_flags(game(4, dlc_id), 0)}).build(), target::dlc)),
              "other-version");
    // a demo is no other kind for either row
    EXPECT_EQ(word(of(cia_of({game(5, demo_id)}).build(), target::game)), "other-version");
}

TEST_F(inspect_case, every_verdict_has_its_word) {
    const std::pair<verdict, const char*> words[] = {{verdict::not_a_dump, "not-a-dump"},
                                                     {verdict::encrypted_cia, "encrypted-cia"},
                                                     {verdict::update, "update"},
                                                     {verdict::dlc, "dlc"},
                                                     {verdict::game, "game"},
                                                     {verdict::seed, "seed"},
                                                     {verdict::encrypted, "encrypted"},
                                                     {verdict::bad_decryption, "bad-decryption"},
                                                     {verdict::other_version, "other-version"}};
    for (const auto& [v, w] : words) EXPECT_STREQ(engine::verdict_word(v), w);
}

TEST_F(inspect_case, not_a_dump) {
    EXPECT_EQ(word(of({}, target::game)), "not-a-dump");
    EXPECT_EQ(word(of({1, 2, 3}, target::game)), "not-a-dump");
    const std::string text = "Ceci est un fichier texte, pas un dump.\n";
    EXPECT_EQ(word(of(bytes(text.begin(), text.end()), target::game)), "not-a-dump");
    EXPECT_EQ(word(of(noise(70000, 9), target::dlc)), "not-a-dump");

    // A CIA whose TMD is filler (no known signature type): a fixture's
    // default (with_tmd false).
    test_support::cia filler;
    filler.contents = {game()};
    EXPECT_EQ(word(of(filler.build(), target::game)), "not-a-dump");

    // header size below the header's own fields
    bytes small = cia_of({game()}).build();
    small[0] = 0x10;
    small[1] = 0;
    EXPECT_EQ(word(of(small, target::game)), "not-a-dump");

    // regions running past the end of the file
    bytes past_end = cia_of({game()}).build();
    past_end[19] = 0x7F;  // TMD size
    EXPECT_EQ(word(of(past_end, target::game)), "not-a-dump");

    // a TMD that lists no content, or whose chunk records run past its end
    auto tmd_field = [](bytes b, std::size_t at, std::uint8_t hi, std::uint8_t lo) {
        const std::size_t tmd = 0x2040 + 0xA00 + 0x380;
        b[tmd + at] = hi;
        b[tmd + at + 1] = lo;
        return b;
    };
    EXPECT_EQ(word(of(tmd_field(cia_of({game()}).build(), 0x140 + 0x9E, 0, 0), target::game)), "not-a-dump");
    EXPECT_EQ(word(of(tmd_field(cia_of({game()}).build(), 0x140 + 0x9E, 0, 2), target::game)), "not-a-dump");
    // an unknown signature type
    EXPECT_EQ(word(of(tmd_field(cia_of({game()}).build(), 2, 0, 9), target::game)), "not-a-dump");

    // a content index that marks no content
    bytes none = cia_of({game()}).build();
    none[0x20] = 0;
    EXPECT_EQ(word(of(none, target::game)), "not-a-dump");

    // NCCH fields that do not fit its content
    test_support::ncch big = game();
    big.content_size += 1;  // the TMD says one unit less
    test_support::cia lying = cia_of({game()});
    lying.contents = {big};
    bytes liar = lying.build();
    // the TMD was written from the NCCH: make it say the content is a unit shorter
    const std::size_t chunk = 0x2040 + 0xA00 + 0x380 + 0xB04;
    liar[chunk + 8 + 6] = static_cast<std::uint8_t>(liar[chunk + 8 + 6] - 2);
    EXPECT_EQ(word(of(liar, target::game)), "not-a-dump");
    test_support::ncch far_romfs = game();
    far_romfs.romfssize += 4;
    EXPECT_EQ(word(of(cia_of({far_romfs}).build(), target::game)), "not-a-dump");
    test_support::ncch in_header = game();
    in_header.romfsoff = 0;
    in_header.romfs.clear();  // else written over the header
    EXPECT_EQ(word(of(cia_of({in_header}).build(), target::game)), "not-a-dump");
}

TEST_F(inspect_case, files_cut_short_are_no_dumps) {
    const bytes cia = cia_of({game(1), game(2, dlc_id)}).build();
    const test_support::cia layout = cia_of({game(1), game(2, dlc_id)});
    const std::size_t first = static_cast<std::size_t>(layout.first_content());
    // cut in the header, the TMD, the first content's header, its RomFS, the second content
    for (const std::size_t keep : {std::size_t{0x30}, first - 100, first + 0x150, first + 0x400, cia.size() - 5000}) {
        SCOPED_TRACE(keep);
        const bytes cut(cia.begin(), cia.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_EQ(word(of(cut, target::game)), "not-a-dump");
    }
    // the meta region after the contents is not needed
    const bytes no_meta(cia.begin(), cia.end() - static_cast<std::ptrdiff_t>(layout.meta.size()));
    EXPECT_EQ(word(of(no_meta, target::game)), "other-version");

    test_support::ncsd image;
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
    const bytes cut_later(cci.begin(), cci.end() - 300);
    EXPECT_EQ(word(of(cut_later, target::game)), "other-version");
}

TEST_F(inspect_case, encrypted_cia) {
    // the TMD marks the content encrypted
    const auto found = inspect(cia_of({game()}, {0x0001}).build(), target::game);
    EXPECT_EQ(word(found.verdict), "encrypted-cia");
    EXPECT_EQ(found.title_id, game_id);
    // the content does not begin with an NCCH header (encrypted with the title key)
    test_support::ncch scrambled = game();
    scrambled.magic = false;
    const auto unreadable = inspect(cia_of({scrambled}).build(), target::game);
    EXPECT_EQ(word(unreadable.verdict), "encrypted-cia");
    EXPECT_FALSE(unreadable.title_id.has_value());
    // the same for the DLC row, on the content it reads
    const test_support::ncch larger = test_support::game_content(noise(6000, 2), dlc_id);
    EXPECT_EQ(word(of(cia_of({game(1, dlc_id), larger}, {0x4000, 0x4001}).build(), target::dlc)), "encrypted-cia");
    EXPECT_EQ(word(of(cia_of({game(1, dlc_id), larger}, {0x4001, 0x4000}).build(), target::dlc)), "other-version");
    // other type bits mean nothing here
    EXPECT_EQ(word(of(cia_of({game()}, {0xC006}).build(), target::game)), "other-version");
}

TEST_F(inspect_case, kinds_of_title_in_each_row) {
    const struct {
        std::uint64_t id;
        const char* in_game;
        const char* in_dlc;
    } kinds[] = {
        {game_id, "other-version", "game"},
        {update_id, "update", "update"},
        {dlc_id, "dlc", "other-version"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.in_game);
        const bytes cia = cia_of({game(1, k.id)}).build();
        EXPECT_EQ(word(of(cia, target::game)), k.in_game);
        EXPECT_EQ(word(of(cia, target::dlc)), k.in_dlc);
        const auto found = inspect(cia, target::game);
        EXPECT_EQ(found.title_id, k.id);
        // a wrong file matters more than its encryption: the NCCH header is
        // never encrypted
        for (const std::uint8_t flags : {std::uint8_t{0}, std::uint8_t{0x20}, std::uint8_t{0x24}}) {
            const bytes encrypted = cia_of({with_flags(game(1, k.id), flags)}).build();
            if (std::string(k.in_game) != "other-version") {
                EXPECT_EQ(word(of(encrypted, target::game)), k.in_game);
            }
            if (std::string(k.in_dlc) != "other-version") {
                EXPECT_EQ(word(of(encrypted, target::dlc)), k.in_dlc);
            }
        }
    }
    // a cartridge image of the game in the DLC row
    test_support::ncsd image;
    image.partitions = {game()};
    EXPECT_EQ(word(of(image.build(), target::dlc)), "game");
}

TEST_F(inspect_case, ncch_encryption) {
    // seed: whatever the other bits say
    for (const std::uint8_t flags : {std::uint8_t{0x20}, std::uint8_t{0x24}, std::uint8_t{0x21}}) {
        EXPECT_EQ(word(of(cia_of({with_flags(game(), flags)}).build(), target::game)), "seed") << int(flags);
    }
    // without NoCrypto: encrypted (also with the fixed key)
    for (const std::uint8_t flags : {std::uint8_t{0}, std::uint8_t{0x01}, std::uint8_t{0x02}}) {
        EXPECT_EQ(word(of(cia_of({with_flags(game(), flags)}).build(), target::game)), "encrypted") << int(flags);
    }
    // NoCrypto with other bits
    EXPECT_EQ(word(of(cia_of({with_flags(game(), 0x06)}).build(), target::game)), "other-version");
}

TEST_F(inspect_case, bad_decryption) {
    // NoCrypto set, but no "IVFC" where the RomFS begins
    test_support::ncch garbled = game();
    garbled.romfs[0] = 'J';
    EXPECT_EQ(word(of(cia_of({garbled}).build(), target::game)), "bad-decryption");
    test_support::ncch plain = test_support::content(noise(3000, 4));
    plain.title_id = game_id;
    plain.flags7 = 0x04;
    EXPECT_EQ(word(of(cia_of({plain}).build(), target::game)), "bad-decryption");
    // no RomFS at all
    test_support::ncch empty = game();
    empty.romfssize = 0;
    EXPECT_EQ(word(of(cia_of({empty}).build(), target::game)), "bad-decryption");
}

TEST_F(inspect_case, cartridge_images) {
    for (const std::uint8_t shift : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{3}}) {
        SCOPED_TRACE(int(shift));
        test_support::ncsd one;
        one.unit_shift = shift;
        one.partitions = {game()};
        const auto found = inspect(one.build(), target::game);
        EXPECT_EQ(word(found.verdict), "other-version");
        EXPECT_EQ(found.title_id, game_id);

        // several partitions: partition 0 is read, whatever the others hold
        test_support::ncsd several;
        several.unit_shift = shift;
        several.partitions = {with_flags(game(), 0x20), game(2, 0x00050000000F7C40ull), game(3, update_id)};
        EXPECT_EQ(word(of(several.build(), target::game)), "seed");
        several.partitions[0] = game(4, update_id);
        EXPECT_EQ(word(of(several.build(), target::game)), "update");
        several.partitions[0] = with_flags(game(), 0);
        EXPECT_EQ(word(of(several.build(), target::game)), "encrypted");
        several.partitions[0] = game();
        several.partitions[0].romfs[1] = 'X';
        EXPECT_EQ(word(of(several.build(), target::game)), "bad-decryption");
    }

    test_support::ncsd image;
    image.partitions = {game()};
    const bytes good = image.build();
    auto changed = [&](std::size_t at, std::uint8_t value) {
        bytes b = good;
        b[at] = value;
        return b;
    };
    // partition 0 missing, within the header, past the end, without "NCCH"
    bytes no_partition = good;
    std::memset(no_partition.data() + 0x120, 0, 4);
    EXPECT_EQ(word(of(no_partition, target::game)), "not-a-dump");
    bytes in_header = good;
    std::memset(in_header.data() + 0x120, 0, 4);
    in_header[0x120] = 1;  // at 0x200, in the card info
    EXPECT_EQ(word(of(in_header, target::game)), "not-a-dump");
    EXPECT_EQ(word(of(changed(0x123, 0x40), target::game)), "not-a-dump");
    EXPECT_EQ(word(of(changed(0x4000 + 0x100, 'X'), target::game)), "not-a-dump");
    // a media unit out of range
    EXPECT_EQ(word(of(changed(0x188 + 6, 40), target::game)), "not-a-dump");
    // the NCCH header copy at 0x1100 is never read
    bytes copy = good;
    std::fill(copy.begin() + 0x1000, copy.begin() + 0x1200, std::uint8_t{0xEE});
    EXPECT_EQ(word(of(copy, target::game)), "other-version");
}

TEST_F(inspect_case, unreadable_files_fail) {
    EXPECT_THROW(engine::inspect_dump("", target::game), engine::error);
    EXPECT_THROW(engine::inspect_dump(dir.file("missing.cia"), target::game), engine::error);
    EXPECT_THROW(engine::inspect_dump(dir.path().string(), target::dlc), engine::error);
}
