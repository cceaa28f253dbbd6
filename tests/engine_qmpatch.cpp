// .qmpatch files: header test, payload decryption, cutting the pieces.

#include "engine/qmpatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_settings.hpp"
#include "engine/error.hpp"
#include "qmpatch_fixture.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using engine::target;
using namespace test_support;

// Key and IV hold different bytes, so decryption that mixed up the two would not give the
// plaintext back. Tests that pass this key explicitly do not depend on the key configured for the
// build.
const engine::aes_key test_key = make_key("009e604a6e419cd6a010ed980eea3d8a", "f094df3ececc6422e0769bf7d1c7002e");

// Copies the characters without a terminating zero, so text("dlc foot") is 8 bytes long.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------- header test

TEST(header_test, accepts_only_magic_and_version) {
    struct row {
        const char* name;
        bytes content;
        bool expected;
    };
    // Four magic bytes, the last of them zero, then the version as two bytes, 0 before 6. A
    // swapped 6, 0 is therefore a different version and must be refused.
    const bytes good = {'Q', 'M', 'P', 0, 0, 6};
    const std::vector<row> rows = {
        {"exactly the six bytes", good, true},
        {"followed by anything", cat({good, noise(100, 1)}), true},
        {"empty file", {}, false},
        {"five bytes", {'Q', 'M', 'P', 0, 0}, false},
        {"magic only", {'Q', 'M', 'P', 0}, false},
        {"version bytes swapped", {'Q', 'M', 'P', 0, 6, 0}, false},
        {"other version", {'Q', 'M', 'P', 0, 0, 7}, false},
        {"magic without its zero byte", {'Q', 'M', 'P', 'X', 0, 6}, false},
        {"lowercase magic", {'q', 'm', 'p', 0, 0, 6}, false},
    };
    temp_folder dir;
    for (const auto& r : rows) {
        // The same path is rewritten for each row, so a row tests its own content only because
        // write_file replaces the old one: the 106-byte row is followed by an empty file.
        const std::string path = dir.file("p.qmpatch");
        write_file(path, r.content);
        EXPECT_EQ(engine::header_test(path), r.expected) << r.name;
    }
}

TEST(header_test, false_when_the_file_cannot_be_read) {
    temp_folder dir;
    // An unreadable path must give a plain false. An exception from header_test would fail this
    // test as well, so callers can use the result without a try block.
    EXPECT_FALSE(engine::header_test(""));
    EXPECT_FALSE(engine::header_test(dir.file("missing.qmpatch")));
    EXPECT_FALSE(engine::header_test(dir.path().string()));  // a folder
}

// ------------------------------------------------------------------- decrypt

// NIST SP 800-38A F.2.2, CBC-AES128.Decrypt. The vector's plaintext carries no
// padding, so the ciphertext gets a sixth block: the encryption of a full
// padding block chained from the vector's last block.
TEST(decrypt, nist_cbc_aes128_vector) {
    const engine::aes_key nist = make_key("2b3f4c92420bce57e3989dce43c2c7c5", "009e604a6e419cd6a010ed980eea3d8a");
    const bytes cipher = from_hex(
        "7649abac8119b246cee98e9b12e9197d"
        "5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e22229516"
        "3ff1caa1681fac09120eca307586e1a7");
    const bytes plain = from_hex(
        "6bc1bee22e409f96e93d7e117393172a"
        "ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710");

    // The plaintext is 64 bytes, already four whole blocks, so PKCS#7 padding adds a full block of
    // 16 and the result is 80 bytes.
    const bytes padded = openssl_encrypt(plain, nist);
    ASSERT_EQ(padded.size(), 80u);
    ASSERT_EQ(bytes(padded.begin(), padded.begin() + 64), cipher);  // the tool agrees with NIST

    // CBC combines each decrypted block with the ciphertext block before it. The sixth block
    // therefore decrypts to padding only behind the vector's own fourth ciphertext block, which
    // the assertion above has shown to be the same in both.
    bytes payload = cipher;
    payload.insert(payload.end(), padded.begin() + 64, padded.end());
    // Decryption also strips the padding, so the 80-byte payload must shrink to the 64 bytes of
    // the vector.
    engine::decrypt(payload, nist);
    EXPECT_EQ(payload, plain);
}

TEST(decrypt, round_trips_openssl_output_in_place) {
    // The sizes lie on both sides of the block edges: 15 bytes encrypt to 16, while 16 and 17 both
    // encrypt to 32. With 0 bytes the ciphertext is one block of pure padding. 70000 is a multiple
    // of 16, so it too gains a whole block.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u, 70000u}) {
        const bytes plain = noise(n, static_cast<std::uint32_t>(n));
        bytes payload = openssl_encrypt(plain, test_key);
        // Taken before the call so that the buffer can be compared afterwards. Dropping the
        // padding may shorten the vector but must not reallocate it; for n = 0 the vector ends up
        // empty and still has to report the same address.
        const std::uint8_t* where = payload.data();
        engine::decrypt(payload, test_key);
        EXPECT_EQ(payload, plain) << n << " bytes";
        EXPECT_EQ(payload.data(), where) << "decrypted into another buffer, " << n << " bytes";
    }
}

TEST(decrypt, build_key_is_the_configured_one) {
    // Parsed from the hex settings by the test's own helper, so build_key is compared with an
    // independent reading of the same values.
    const engine::aes_key configured = make_key(settings::qmpatch_key_hex, settings::qmpatch_iv_hex);
    EXPECT_EQ(engine::build_key().key, configured.key);
    EXPECT_EQ(engine::build_key().iv, configured.iv);

    const bytes plain = text("patched under the build key");
    bytes payload = openssl_encrypt(plain, configured);
    // No key is passed: decrypt must fall back on the build key, under which this payload was
    // encrypted.
    engine::decrypt(payload);
    EXPECT_EQ(payload, plain);
}

TEST(decrypt, padding_boundaries) {
    // Two plaintext blocks, encrypted with -nopad: a first block of 17s (so a
    // padding length of 17 would find 17 equal bytes) and the last block.
    struct row {
        const char* name;
        bytes last_block;
        // When false, decrypt must throw and the kept field is not looked at.
        bool ok;
        std::size_t kept;  // bytes of the 32-byte plaintext that remain
    };
    // Builds a 16-byte block that ends in tail and is filled up in front: block({3, 3, 3}, 0x41)
    // is thirteen bytes of 0x41 and then three 3s. The tail may hold at most 16 bytes, because the
    // subtraction is unsigned and would wrap.
    auto block = [](std::initializer_list<std::uint8_t> tail, std::uint8_t fill) {
        bytes b(16 - tail.size(), fill);
        b.insert(b.end(), tail);
        return b;
    };
    // The last byte gives the padding length n, valid from 1 to 16, and the last n bytes must all
    // equal n. A last byte of 1 leaves 32 - 1 = 31 bytes and a block of 16s leaves 16. In 3 2 3
    // the length is in range but the middle byte differs; in the last row it is the byte furthest
    // from the end that differs, so a check that stops early would miss it.
    const std::vector<row> rows = {
        {"one byte of 1", block({1}, 0x41), true, 31},
        {"three bytes of 3", block({3, 3, 3}, 0x41), true, 29},
        {"whole block of 16", bytes(16, 16), true, 16},
        {"last byte 0", block({0}, 0x41), false, 0},
        {"last byte 17", block({17}, 17), false, 0},
        {"last byte 255", block({255}, 255), false, 0},
        {"unequal bytes 3 2 3", block({3, 2, 3}, 0x41), false, 0},
        {"16 with one byte off", block({15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}, 0), false, 0},
    };
    for (const auto& r : rows) {
        const bytes plain = cat({bytes(16, 17), r.last_block});
        bytes payload = openssl_encrypt(plain, test_key, false);
        // Confirms that the tool added no padding of its own. With it the payload would be 48
        // bytes, and decrypt would look at the tool's padding instead of the row's block.
        ASSERT_EQ(payload.size(), 32u) << r.name;
        if (r.ok) {
            engine::decrypt(payload, test_key);
            // The bytes that remain are compared too, since a right length alone would not show
            // that they are the first ones of the plaintext.
            EXPECT_EQ(payload, bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(r.kept))) << r.name;
        } else {
            EXPECT_THROW(engine::decrypt(payload, test_key), engine::error) << r.name;
        }
    }
}

TEST(decrypt, fails_on_payloads_that_are_not_whole_blocks) {
    // 19 characters, padded by 13 bytes to two blocks.
    const bytes good = openssl_encrypt(text("0123456789abcdefXYZ"), test_key);  // 32 bytes
    // An empty payload has to fail as well, because valid padding takes up at least one byte and
    // so at least one block. 16 is absent from the list: one whole block passes a size test, and
    // this one would fail on its padding instead, its last byte being 'f', or 102.
    for (std::size_t n : {0u, 1u, 15u, 17u, 31u}) {
        bytes payload(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(engine::decrypt(payload, test_key), engine::error) << n << " bytes";
    }
}

TEST(decrypt, wrong_key_fails_the_padding_check) {
    bytes payload = openssl_encrypt(text("a payload meant for another key"), test_key);
    engine::aes_key other = test_key;
    // One flipped key bit garbles the whole decrypted payload, and the refusal then rests on the
    // last bytes not happening to form valid padding. Key, IV and text are fixed, so the outcome
    // is the same on each run, but changing one of them could by chance produce a final byte of 1
    // and fail the test.
    other.key[0] ^= 1;
    EXPECT_THROW(engine::decrypt(payload, other), engine::error);
}

// -------------------------------------------------------------------- pieces

const target_pieces game_pieces{text("game head"), noise(300, 11), text("game foot!")};
// The two sets differ in content and in length, 9, 300 and 10 bytes against 14, 120 and 8, so a
// piece cut from the other target's section cannot match. The RomFS patches are noise and not real
// deltas, which is enough for tests that cut pieces without applying them.
const target_pieces dlc_pieces{text("dlc head bytes"), noise(120, 12), text("dlc foot")};

// Uses EXPECT and not ASSERT, so one failing piece does not hide the state of the other two; what
// names the target in the message.
void expect_pieces(const engine::patch_pieces& got, const target_pieces& want, const char* what) {
    EXPECT_EQ(got.head, want.head) << what;
    EXPECT_EQ(got.romfs_patch, want.romfs_patch) << what;
    EXPECT_EQ(got.foot, want.foot) << what;
}

TEST(pieces, cuts_each_target_from_the_shared_payload) {
    temp_folder dir;
    const std::string path = dir.file("p.qmpatch");
    // Both targets are stored in one encrypted payload. Each call below reads and decrypts the
    // same file and differs only in the section it cuts by.
    write_file(path, patch_file(game_pieces, dlc_pieces, test_key));
    expect_pieces(engine::pieces(path, target::game, test_key), game_pieces, "game");
    expect_pieces(engine::pieces(path, target::dlc, test_key), dlc_pieces, "dlc");
}

TEST(pieces, large_payload_survives_the_buffer_handling) {
    // Several MiB, so the payload buffer takes the huge-page path.
    const target_pieces big{noise(3000, 41), noise(9u << 20, 42), noise(5000, 43)};
    temp_folder dir;
    const std::string path = dir.file("p.qmpatch");
    // The 9 MiB patch lies between a head of 3000 bytes and a foot of 5000, so an offset that goes
    // wrong across the large buffer shows up in the foot even if the head is right.
    write_file(path, patch_file(big, dlc_pieces, test_key));
    expect_pieces(engine::pieces(path, target::game, test_key), big, "game");
    expect_pieces(engine::pieces(path, target::dlc, test_key), dlc_pieces, "dlc");
}

TEST(pieces, uses_the_build_key_by_default) {
    temp_folder dir;
    const std::string path = dir.file("p.qmpatch");
    write_file(path, patch_file(game_pieces, dlc_pieces, engine::build_key()));
    // The key argument is left out here, so the call can succeed only if the default is the key
    // the file was written with.
    expect_pieces(engine::pieces(path, target::game), game_pieces, "game");
}

TEST(pieces, header_is_not_tested_again) {
    temp_folder dir;
    const std::string path = dir.file("p.qmpatch");
    bytes file = patch_file(game_pieces, dlc_pieces, test_key);
    file[0] = 'X';  // magic
    file[4] = 6;    // version 6 0
    file[5] = 0;
    write_file(path, file);
    // Makes sure the damage counts for header_test, otherwise the next line would prove nothing.
    // Since pieces still cuts the file, a caller that wants the magic and version checked has to
    // call header_test itself.
    ASSERT_FALSE(engine::header_test(path));
    expect_pieces(engine::pieces(path, target::dlc, test_key), dlc_pieces, "dlc");
}

TEST(pieces, zero_game_section_leaves_dlc_intact) {
    temp_folder dir;
    const std::string path = dir.file("p.qmpatch");
    const layout l = lay({}, dlc_pieces);
    // The game section is all zero offsets and sizes, while the payload holds just the DLC pieces.
    write_file(path, patch_file(section{}, l.dlc, openssl_encrypt(l.plaintext, test_key)));
    expect_pieces(engine::pieces(path, target::dlc, test_key), dlc_pieces, "dlc");
    // Zero sizes give three empty pieces and no error, so a caller of pieces has to notice a
    // missing target by its empty RomFS patch.
    expect_pieces(engine::pieces(path, target::game, test_key), target_pieces{}, "game");
}

TEST(pieces, ranges_are_clamped_to_the_plaintext) {
    // A 40-byte plaintext 0, 1, ..., 39.
    bytes plaintext(40);
    // Each byte equals its own offset, so a failing comparison shows directly which part of the
    // plaintext was cut.
    for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i);
    // Half-open: range(30, 40) is the ten bytes from 30 to 39.
    auto range = [&](std::size_t b, std::size_t e) {
        return bytes(plaintext.begin() + static_cast<std::ptrdiff_t>(b),
                     plaintext.begin() + static_cast<std::ptrdiff_t>(e));
    };
    struct row {
        const char* name;
        // Three pairs of offset and size, in the order head, RomFS patch, foot.
        section s;
        bytes head, romfs_patch, foot;
    };
    // An end is cut back to 40 and an offset at or past 40 gives an empty piece: 30 + 20 becomes
    // 30 to 40, and 50 + 5 becomes nothing. The sums need more than 32 bits: 10 + 0xffffffff would
    // wrap to 9, before its own start, and 0xfffffff0 + 0x20 would wrap to 0x10. Overlapping
    // ranges are allowed, each piece being cut on its own.
    const std::vector<row> rows = {
        {"inside, cut short, past the end", {0, 5, 30, 20, 50, 5}, range(0, 5), range(30, 40), {}},
        {"ending exactly at the end, starting at it, empty", {35, 5, 40, 1, 7, 0}, range(35, 40), {}, {}},
        {"sums that would wrap in 32 bits",
         {0xfffffff0u, 0x20, 10, 0xffffffffu, 0xffffffffu, 0xffffffffu},
         {},
         range(10, 40),
         {}},
        {"overlapping ranges", {0, 40, 4, 8, 8, 4}, range(0, 40), range(4, 12), range(8, 12)},
    };
    temp_folder dir;
    const std::string path = dir.file("p.qmpatch");
    // The 40 bytes are padded to 48 for encryption. Ranges are held to the 40 that remain after
    // decryption, so padding must never turn up in a piece.
    const bytes payload = openssl_encrypt(plaintext, test_key);
    for (const auto& r : rows) {
        // Both targets get the same section, so one expected row serves for the two.
        write_file(path, patch_file(r.s, r.s, payload));
        for (target t : {target::game, target::dlc}) {
            const auto p = engine::pieces(path, t, test_key);
            EXPECT_EQ(p.head, r.head) << r.name;
            EXPECT_EQ(p.romfs_patch, r.romfs_patch) << r.name;
            EXPECT_EQ(p.foot, r.foot) << r.name;
        }
    }
}

TEST(pieces, fails_without_a_good_payload) {
    const bytes full = patch_file(game_pieces, dlc_pieces, test_key);
    // 32 zero bytes without added padding end in 0, which is no valid padding length. The sections
    // are zero and would cut to empty pieces without complaint, so the error has to come from the
    // payload.
    bytes bad_padding = patch_file(section{}, section{}, openssl_encrypt(bytes(32, 0), test_key, false));
    // One byte short of a whole number of blocks.
    bytes unaligned = full;
    unaligned.pop_back();
    struct row {
        const char* name;
        bytes content;
    };
    const std::vector<row> rows = {
        {"empty file", {}},
        {"header only, ending inside the game section", bytes(full.begin(), full.begin() + 30)},
        {"exactly the 64-byte header", bytes(full.begin(), full.begin() + 64)},
        {"payload not whole blocks", unaligned},
        {"bad padding", bad_padding},
    };
    temp_folder dir;
    const std::string path = dir.file("p.qmpatch");
    for (const auto& r : rows) {
        write_file(path, r.content);
        for (target t : {target::game, target::dlc})
            EXPECT_THROW(engine::pieces(path, t, test_key), engine::error) << r.name;
    }
    write_file(path, full);
    // The hex strings give 16 bytes of 0x11 as the key and 0x22 as the IV. As with the other tests
    // under a foreign key, the error depends on the garbled ending not being valid padding.
    EXPECT_THROW(engine::pieces(path, target::game, make_key(std::string(32, '1'), std::string(32, '2'))),
                 engine::error)
        << "wrong key";
    // Where header_test answers false for an unreadable path, pieces must throw engine::error.
    EXPECT_THROW(engine::pieces("", target::game, test_key), engine::error) << "empty path";
    EXPECT_THROW(engine::pieces(dir.file("missing"), target::game, test_key), engine::error) << "missing";
    EXPECT_THROW(engine::pieces(dir.path().string(), target::game, test_key), engine::error) << "folder";
}

// ------------------------------------------------------- check at selection

// Each case: a patch file changed as a player's copy may be, and what the
// check says of it for each target.
TEST(check_patch, tells_sound_damaged_and_other_key_without_the_dumps) {
    // The RomFS patches are real bsdiff output here and not noise as in game_pieces, so the sound
    // verdicts are given on deltas of the proper form.
    const target_pieces game{text("game head"), bsdiff(noise(700, 51), noise(650, 52)), text("game foot!")};
    const target_pieces dlc{text("dlc head bytes"), bsdiff(noise(400, 53), noise(420, 54)), text("dlc foot")};
    const bytes whole = patch_file(game, dlc, test_key);
    engine::aes_key other_key = test_key;
    other_key.key[3] ^= 0x40;
    const layout dlc_only = lay({}, dlc);
    const layout both = lay(game, dlc);
    // The foot starts after the head and the delta, so a size equal to the whole plaintext must
    // end beyond it. pieces() would shorten such a range, but the check has to call it damaged,
    // and does so for the DLC as well although that section is unchanged.
    section past_end = both.game;
    past_end.footsize = static_cast<std::uint32_t>(both.plaintext.size());  // runs past the plaintext
    // keep counts from the start of the file and so includes the 64-byte header: 64 + 160 leaves
    // ten cipher blocks, 64 leaves none.
    auto cut = [&](std::size_t keep) {
        return bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    };
    bytes last_byte = whole;
    // Under CBC, a changed bit in the last cipher block garbles that whole plaintext block,
    // padding included, and leaves the blocks before it readable.
    last_byte.back() ^= 0x01;

    using v = engine::patch_verdict;
    // Files cut at a block boundary and files made under another key both consist of whole blocks
    // and can both end in bad padding, yet they need different verdicts, so the padding alone
    // cannot decide. A missing game section counts against the game only, unlike one that runs
    // past the plaintext.
    const struct {
        const char* name;
        bytes file;
        v game, dlc;
    } cases[] = {
        {"whole", whole, v::sound, v::sound},
        {"cut short at a block boundary", cut(whole.size() - 32), v::damaged, v::damaged},
        {"cut short inside a block", cut(whole.size() - 5), v::damaged, v::damaged},
        {"only its first blocks", cut(64 + 160), v::damaged, v::damaged},
        {"the header alone", cut(64), v::damaged, v::damaged},
        {"its last byte changed", last_byte, v::damaged, v::damaged},
        {"made under another key", patch_file(game, dlc, other_key), v::other_key, v::other_key},
        {"sections past the plaintext", patch_file(past_end, both.dlc, openssl_encrypt(both.plaintext, test_key)),
         v::damaged, v::damaged},
        {"no game section", patch_file(section{}, dlc_only.dlc, openssl_encrypt(dlc_only.plaintext, test_key)),
         v::damaged, v::sound},
        {"no patch file at all", text("QMP but nothing else"), v::damaged, v::damaged},
    };
    temp_folder dir;
    const std::string path = dir.file("p.qmpatch");
    for (const auto& c : cases) {
        write_file(path, c.file);
        EXPECT_EQ(engine::check_patch(path, target::game, test_key), c.game) << c.name;
        EXPECT_EQ(engine::check_patch(path, target::dlc, test_key), c.dlc) << c.name;
    }
    // An unreadable path is reported as a verdict too, where pieces() would throw.
    EXPECT_EQ(engine::check_patch(dir.file("missing"), target::game, test_key), v::damaged);
    EXPECT_EQ(engine::check_patch("", target::game, test_key), v::damaged);
    // A sound file applies: the check refuses nothing that pieces() can cut.
    write_file(path, whole);
    expect_pieces(engine::pieces(path, target::dlc, test_key), dlc, "dlc");
}

TEST(patch_file_pieces, reads_on_first_use_and_hands_out_each_piece) {
    temp_folder dir;
    const std::string path = dir.file("p.qmpatch");
    // The file does not exist until the next line, so the constructor may not depend on it.
    engine::patch_file_pieces source(path, target::dlc, test_key);  // nothing read yet
    write_file(path, patch_file(game_pieces, dlc_pieces, test_key));
    EXPECT_EQ(source.romfs_patch(), dlc_pieces.romfs_patch);
    std::filesystem::remove(path);  // the file is read once, on the first call
    // With the file gone, head and foot can come only from what the first call kept.
    EXPECT_EQ(source.head(), dlc_pieces.head);
    EXPECT_EQ(source.foot(), dlc_pieces.foot);

    // Constructing on a missing path is allowed; the error appears when a piece is first asked
    // for.
    engine::patch_file_pieces missing(dir.file("missing"), target::game, test_key);
    EXPECT_THROW(missing.romfs_patch(), engine::error);
}

// ------------------------------------------------------ patchgame, patchdlc

// A dump, the RomFS its patch was made from, and the pieces of the patched
// CIA: the output must be head + bspatch(romfs, delta) + foot.
struct dump_case {
    bytes cia;
    // The RomFS expected between head and foot in the output: 6100 bytes for the game, 2300 for
    // the DLC.
    bytes new_romfs;
    target_pieces pieces;
};

dump_case game_dump() {
    const bytes old = noise(5000, 21);
    bytes updated = old;
    // Grows the RomFS from 5000 to 6100 bytes, so the delta has to add data as well as change it.
    updated.resize(6100, 0x42);
    // Flips bits in every 97th byte, 63 in all, of which 52 lie in the old part. XOR with a
    // nonzero value guarantees that each of them changes.
    for (std::size_t i = 0; i < updated.size(); i += 97) updated[i] ^= 0x5a;
    cia c;
    c.contents = {content(old)};
    // The delta starts from padded(old) and not from the bare 5000 bytes; the cross-check with
    // bspatch has to use the same padded form.
    return {c.build(), updated, {noise(640, 22), bsdiff(padded(old), updated), noise(200, 23)}};
}

dump_case dlc_dump() {
    const bytes small = noise(600, 31), large = noise(2000, 32);
    const bytes updated = cat({large, bytes(300, 7)});
    cia c;
    // The content to patch stands between two smaller ones. Its delta was made from large, so
    // taking the first or the last content would not give the expected RomFS.
    c.contents = {content(small), content(large), content(small)};
    return {c.build(), updated, {noise(900, 33), bsdiff(padded(large), updated), noise(64, 34)}};
}

// The patch functions take a callable for the output name, not the name itself. The lambda keeps
// its own copy of the string, so it may outlive the argument.
auto named(const std::string& name) {
    return [name] { return name; };
}

TEST(patch_output, game_and_dlc_take_their_own_sections) {
    const dump_case game = game_dump(), dlc = dlc_dump();
    temp_folder dir, out;
    write_file(dir.file("game.cia"), game.cia);
    write_file(dir.file("dlc.cia"), dlc.cia);
    // Written under the build key, because patchgame and patchdlc are called without one.
    write_file(dir.file("p.qmpatch"), patch_file(game.pieces, dlc.pieces, engine::build_key()));

    engine::patchgame(dir.file("game.cia"), dir.file("p.qmpatch"), out.path().string(), named("game out.cia"));
    engine::patchdlc(dir.file("dlc.cia"), dir.file("p.qmpatch"), out.path().string(), named("dlc out.cia"));

    EXPECT_EQ(read_file(out.file("game out.cia")), cat({game.pieces.head, game.new_romfs, game.pieces.foot}));
    EXPECT_EQ(read_file(out.file("dlc out.cia")), cat({dlc.pieces.head, dlc.new_romfs, dlc.pieces.foot}));
    // Rebuilds the old RomFS with the size and seed used in game_dump; the two places must be
    // changed together.
    ASSERT_EQ(bspatch(padded(noise(5000, 21)), game.pieces.romfs_patch), game.new_romfs);  // the tool agrees
}

TEST(patch_output, cut_pieces_from_a_short_payload) {
    const dump_case game = game_dump();
    temp_folder dir, out;
    write_file(dir.file("game.cia"), game.cia);
    const layout l = lay(game.pieces, {});  // head, delta, foot: the foot comes last

    // The payload ends 10 bytes into the foot: a shortened foot is written as it is.
    const std::size_t foot_kept = 10;
    // Keeps the plaintext up to 10 bytes into the 200-byte foot, while the section still declares
    // the full size.
    const bytes short_foot(l.plaintext.begin(), l.plaintext.begin() + l.game.footoff + foot_kept);
    // The shortened plaintext is padded afresh, so it decrypts without error and the range is what
    // runs past the end. patchgame then works with the clamped piece.
    write_file(dir.file("p.qmpatch"), patch_file(l.game, l.dlc, openssl_encrypt(short_foot, engine::build_key())));
    engine::patchgame(dir.file("game.cia"), dir.file("p.qmpatch"), out.path().string(), named("out.cia"));
    EXPECT_EQ(
        read_file(out.file("out.cia")),
        cat({game.pieces.head, game.new_romfs, bytes(game.pieces.foot.begin(), game.pieces.foot.begin() + foot_kept)}));

    // The payload ends inside the delta: it no longer applies, and nothing is written.
    std::filesystem::remove(out.file("out.cia"));
    // Half of the delta is left and nothing of the foot.
    const bytes short_delta(l.plaintext.begin(), l.plaintext.begin() + l.game.romfsoff + l.game.romfssize / 2);
    write_file(dir.file("p.qmpatch"), patch_file(l.game, l.dlc, openssl_encrypt(short_delta, engine::build_key())));
    EXPECT_THROW(engine::patchgame(dir.file("game.cia"), dir.file("p.qmpatch"), out.path().string(), named("out.cia")),
                 engine::error);
    // The first run's output was removed above, so an entry found here would come from the failed
    // run, be it a partial or a temporary file.
    EXPECT_TRUE(out.entries().empty());
}

TEST(patch_output, failures_leave_the_output_folder_alone) {
    const dump_case game = game_dump();
    temp_folder dir, out;
    write_file(dir.file("game.cia"), game.cia);
    // The DLC pieces are empty, so this one file serves both the failing DLC run and the game run
    // that gets as far as the name.
    write_file(dir.file("p.qmpatch"), patch_file(game.pieces, {}, engine::build_key()));
    const std::string out_dir = out.path().string();

    bool asked = false;
    // Records that it was called, which lets the test check when the name is asked for and not
    // just that the run fails.
    auto lookup = [&asked] {
        asked = true;
        return std::string("out.cia");
    };
    EXPECT_THROW(engine::patchgame(dir.file("game.cia"), dir.file("missing.qmpatch"), out_dir, lookup), engine::error);
    EXPECT_THROW(engine::patchdlc(dir.file("game.cia"), dir.file("p.qmpatch"), out_dir, lookup), engine::error)
        << "the DLC section is empty: no delta to apply";
    EXPECT_FALSE(asked) << "the name is looked up only once the new RomFS exists";

    // The return type has to be written out: a body that only throws would be deduced as void and
    // could not stand in for a callable returning a string.
    auto no_lookup = []() -> std::string { throw engine::error("no name in the catalogue"); };
    // Dump and patch are good here, so the run fails as late as the name lookup. The lookup's
    // error must reach the caller, and the finished RomFS must leave no file behind.
    EXPECT_THROW(engine::patchgame(dir.file("game.cia"), dir.file("p.qmpatch"), out_dir, no_lookup), engine::error);
    EXPECT_TRUE(out.entries().empty());
}

}  // namespace
