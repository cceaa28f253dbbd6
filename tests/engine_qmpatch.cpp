// .qmpatch files: header test, payload decryption, cutting the pieces.

#include "engine/qmpatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_settings.hpp"
#include "engine/error.hpp"
#include "testkit/ciafixture.hpp"
#include "qmpatch_fixture.hpp"
#include "tempfolder.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using engine::target;
using namespace testsupport;

// Exercises the engine's .qmpatch functions from the header test to the patched CIA, comparing
// results with files the tests build themselves. Fixture helpers lay out head, delta and foot for
// the game and the DLC in one plaintext, encrypt it, and write it behind a header to a temporary
// folder, where the engine reads it back. Tests that can pass a key mostly use this one, while
// patchgame and patchdlc take no key, so their files are encrypted under engine::buildkey().
// Expected bytes come from the pieces that went in or from the openssl and bsdiff tools, not from
// the engine.
const engine::aes_key testkey = makekey("009e604a6e419cd6a010ed980eea3d8a", "f094df3ececc6422e0769bf7d1c7002e");

// Copies the characters without a terminating zero, so text("game head") is 9 bytes and pieces
// built from it have exact lengths.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------- header test

TEST(HeaderTest, AcceptsOnlyMagicAndVersion) {
    struct row {
        const char* name;
        bytes content;
        bool expected;
    };
    // The version is the last two bytes, high byte first: 0, 6 passes, while 6, 0 and 0, 7 must
    // not.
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
    tempfolder dir;
    for (const auto& r : rows) {
        // All rows share one path, so writefile has to replace the old content completely: the
        // empty row comes right after one of 106 bytes.
        const std::string path = dir.file("p.qmpatch");
        writefile(path, r.content);
        EXPECT_EQ(engine::headertest(path), r.expected) << r.name;
    }
}

// An unreadable path is an answer of false here, not an engine::error as it is from pieces(), so
// callers can probe any path without a try block.
TEST(HeaderTest, FalseWhenTheFileCannotBeRead) {
    tempfolder dir;
    EXPECT_FALSE(engine::headertest(""));
    EXPECT_FALSE(engine::headertest(dir.file("missing.qmpatch")));
    EXPECT_FALSE(engine::headertest(dir.path().string()));  // a folder
}

// ------------------------------------------------------------------- decrypt

// NIST SP 800-38A F.2.2, CBC-AES128.Decrypt. The vector's plaintext carries no
// padding, so the ciphertext gets a sixth block: the encryption of a full
// padding block chained from the vector's last block.
TEST(Decrypt, NistCbcAes128Vector) {
    const engine::aes_key nist = makekey("2b3f4c92420bce57e3989dce43c2c7c5", "009e604a6e419cd6a010ed980eea3d8a");
    const bytes cipher = fromhex(
        "7649abac8119b246cee98e9b12e9197d"
        "5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e22229516"
        "3ff1caa1681fac09120eca307586e1a7");
    const bytes plain = fromhex(
        "6bc1bee22e409f96e93d7e117393172a"
        "ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710");

    // The 64-byte plaintext already fills four blocks, so the tool's padding adds a whole fifth
    // block of 16 bytes, giving 80.
    const bytes padded = opensslencrypt(plain, nist);
    ASSERT_EQ(padded.size(), 80u);
    ASSERT_EQ(bytes(padded.begin(), padded.begin() + 64), cipher);  // the tool agrees with NIST

    // The first 64 bytes are taken from the published vector and only the padding block from the
    // tool, so a mistake shared by the tool and the engine could not hide in the data blocks.
    bytes payload = cipher;
    payload.insert(payload.end(), padded.begin() + 64, padded.end());
    engine::decrypt(payload, nist);
    EXPECT_EQ(payload, plain);
}

TEST(Decrypt, RoundTripsOpensslOutputInPlace) {
    // The sizes sit on both sides of block edges. Padding is added even to whole blocks, so 0
    // bytes encrypt to 16, 15 to 16, 16 to 32, and 70000 (4375 blocks) to 70016.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u, 70000u}) {
        const bytes plain = noise(n, static_cast<std::uint32_t>(n));
        bytes payload = opensslencrypt(plain, testkey);
        // Taken before the call, so the later comparison shows that decrypt only shortens the
        // vector and does not swap in or reallocate its buffer.
        const std::uint8_t* where = payload.data();
        engine::decrypt(payload, testkey);
        EXPECT_EQ(payload, plain) << n << " bytes";
        EXPECT_EQ(payload.data(), where) << "decrypted into another buffer, " << n << " bytes";
    }
}

TEST(Decrypt, BuildKeyIsTheConfiguredOne) {
    const engine::aes_key configured = makekey(settings::qmpatch_key_hex, settings::qmpatch_iv_hex);
    EXPECT_EQ(engine::buildkey().key, configured.key);
    EXPECT_EQ(engine::buildkey().iv, configured.iv);

    const bytes plain = text("patched under the build key");
    bytes payload = opensslencrypt(plain, configured);
    // The overload without a key has to pick the build key by itself; the payload was encrypted
    // with the key read from the settings, so this ties the two together.
    engine::decrypt(payload);
    EXPECT_EQ(payload, plain);
}

TEST(Decrypt, PaddingBoundaries) {
    // Two plaintext blocks, encrypted with -nopad: a first block of 17s (so a
    // padding length of 17 would find 17 equal bytes) and the last block.
    struct row {
        const char* name;
        bytes lastblock;
        bool ok;
        // Equals 32 minus the padding length: 31 for one byte of 1, 29 for three of 3, 16 for a
        // whole block. It is not read when ok is false.
        std::size_t kept;  // bytes of the 32-byte plaintext that remain
    };
    // Puts tail at the end of a 16-byte block and fill in front of it. The tail may hold at most
    // 16 bytes, since a longer one would make the unsigned count wrap; the row with 16 leaves no
    // room for fill.
    auto block = [](std::initializer_list<std::uint8_t> tail, std::uint8_t fill) {
        bytes b(16 - tail.size(), fill);
        b.insert(b.end(), tail);
        return b;
    };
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
        const bytes plain = cat({bytes(16, 17), r.lastblock});
        // Passing false turns the tool's own padding off. Otherwise it would append a valid
        // padding block, and the hand-made last block would never be examined as padding.
        bytes payload = opensslencrypt(plain, testkey, false);
        ASSERT_EQ(payload.size(), 32u) << r.name;
        if (r.ok) {
            engine::decrypt(payload, testkey);
            EXPECT_EQ(payload, bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(r.kept))) << r.name;
        } else {
            EXPECT_THROW(engine::decrypt(payload, testkey), engine::error) << r.name;
        }
    }
}

TEST(Decrypt, FailsOnPayloadsThatAreNotWholeBlocks) {
    const bytes good = opensslencrypt(text("0123456789abcdefXYZ"), testkey);  // 32 bytes
    // Zero bytes must fail too, although zero is a multiple of 16, because even an empty plaintext
    // has one padding block. 16 is left out: it is a whole block, so the length alone would not
    // refuse it.
    for (std::size_t n : {0u, 1u, 15u, 17u, 31u}) {
        bytes payload(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(engine::decrypt(payload, testkey), engine::error) << n << " bytes";
    }
}

TEST(Decrypt, WrongKeyFailsThePaddingCheck) {
    bytes payload = opensslencrypt(text("a payload meant for another key"), testkey);
    engine::aes_key other = testkey;
    // One flipped key bit scrambles the decrypted blocks, but a scrambled last block can still end
    // in valid padding by chance, for instance in a single 1. The text, key and IV are fixed, so
    // the result is the same on each run; changing one of them may hit such a case.
    other.key[0] ^= 1;
    EXPECT_THROW(engine::decrypt(payload, other), engine::error);
}

// -------------------------------------------------------------------- pieces

const targetpieces gamepieces{text("game head"), noise(300, 11), text("game foot!")};
// Sizes, texts and noise seeds differ from those of the game pieces, so a piece cut from the wrong
// section cannot compare equal.
const targetpieces dlcpieces{text("dlc head bytes"), noise(120, 12), text("dlc foot")};

// Uses EXPECT and not ASSERT, so one wrong piece does not hide the state of the other two; what
// tells which target was being cut.
void expectpieces(const engine::patch_pieces& got, const targetpieces& want, const char* what) {
    EXPECT_EQ(got.head, want.head) << what;
    EXPECT_EQ(got.romfspatch, want.romfspatch) << what;
    EXPECT_EQ(got.foot, want.foot) << what;
}

TEST(Pieces, CutsEachTargetFromTheSharedPayload) {
    tempfolder dir;
    const std::string path = dir.file("p.qmpatch");
    writefile(path, patchfile(gamepieces, dlcpieces, testkey));
    expectpieces(engine::pieces(path, target::game, testkey), gamepieces, "game");
    expectpieces(engine::pieces(path, target::dlc, testkey), dlcpieces, "dlc");
}

TEST(Pieces, LargePayloadSurvivesTheBufferHandling) {
    // Several MiB, so the payload buffer takes the huge-page path.
    const targetpieces big{noise(3000, 41), noise(9u << 20, 42), noise(5000, 43)};
    tempfolder dir;
    const std::string path = dir.file("p.qmpatch");
    writefile(path, patchfile(big, dlcpieces, testkey));
    expectpieces(engine::pieces(path, target::game, testkey), big, "game");
    expectpieces(engine::pieces(path, target::dlc, testkey), dlcpieces, "dlc");
}

TEST(Pieces, UsesTheBuildKeyByDefault) {
    tempfolder dir;
    const std::string path = dir.file("p.qmpatch");
    writefile(path, patchfile(gamepieces, dlcpieces, engine::buildkey()));
    // No key is passed, so this fails if the default argument is anything but the key the file was
    // encrypted with.
    expectpieces(engine::pieces(path, target::game), gamepieces, "game");
}

TEST(Pieces, HeaderIsNotTestedAgain) {
    tempfolder dir;
    const std::string path = dir.file("p.qmpatch");
    bytes file = patchfile(gamepieces, dlcpieces, testkey);
    file[0] = 'X';  // magic
    file[4] = 6;    // version 6 0
    file[5] = 0;
    writefile(path, file);
    // Guards the test itself: unless the header is really refused here, the successful cut below
    // would prove nothing. Callers that care about magic and version must run headertest before
    // pieces().
    ASSERT_FALSE(engine::headertest(path));
    expectpieces(engine::pieces(path, target::dlc, testkey), dlcpieces, "dlc");
}

TEST(Pieces, ZeroGameSectionLeavesDlcIntact) {
    tempfolder dir;
    const std::string path = dir.file("p.qmpatch");
    const layout l = lay({}, dlcpieces);
    // The game section is written as all zeros, while the DLC offsets still come from the layout
    // that built the plaintext. Zero sizes give three empty pieces and no error.
    writefile(path, patchfile(section{}, l.dlc, opensslencrypt(l.plaintext, testkey)));
    expectpieces(engine::pieces(path, target::dlc, testkey), dlcpieces, "dlc");
    expectpieces(engine::pieces(path, target::game, testkey), targetpieces{}, "game");
}

TEST(Pieces, RangesAreClampedToThePlaintext) {
    // A 40-byte plaintext 0, 1, ..., 39.
    bytes plaintext(40);
    for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i);
    // Half-open range of the plaintext, so range(30, 40) is its last ten bytes.
    auto range = [&](std::size_t b, std::size_t e) {
        return bytes(plaintext.begin() + static_cast<std::ptrdiff_t>(b),
                     plaintext.begin() + static_cast<std::ptrdiff_t>(e));
    };
    struct row {
        const char* name;
        // Holds offset and size pairs for head, delta and foot in that order. In the first row the
        // delta starts at 30 with size 20, so it is cut to 30..40, and the foot starts at 50, past
        // the end, so it is empty.
        section s;
        bytes head, romfspatch, foot;
    };
    // In the wrapping row, 0xfffffff0 + 0x20 would become 0x10 in 32 bits, and 10 + 0xffffffff
    // would become 9, an end before its start. The sums must be taken wider or avoided: the head
    // is then empty and the delta runs from 10 to 40.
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
    tempfolder dir;
    const std::string path = dir.file("p.qmpatch");
    // Encrypts to 48 bytes, so the expected ends at 40 also show that clamping uses the length
    // after the padding is removed, not the payload length.
    const bytes payload = opensslencrypt(plaintext, testkey);
    for (const auto& r : rows) {
        // The same section goes in both slots, so each row checks the clamping for both targets
        // against one set of expected pieces.
        writefile(path, patchfile(r.s, r.s, payload));
        for (target t : {target::game, target::dlc}) {
            const auto p = engine::pieces(path, t, testkey);
            EXPECT_EQ(p.head, r.head) << r.name;
            EXPECT_EQ(p.romfspatch, r.romfspatch) << r.name;
            EXPECT_EQ(p.foot, r.foot) << r.name;
        }
    }
}

TEST(Pieces, FailsWithoutAGoodPayload) {
    const bytes full = patchfile(gamepieces, dlcpieces, testkey);
    // Encrypted without padding, 32 zero bytes decrypt to a last byte of 0, which is no valid
    // padding length. The section contents do not matter, as decryption fails first.
    bytes badpadding = patchfile(section{}, section{}, opensslencrypt(bytes(32, 0), testkey, false));
    bytes unaligned = full;
    // Dropping one byte leaves the header whole and the payload one byte short of a block.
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
        {"bad padding", badpadding},
    };
    tempfolder dir;
    const std::string path = dir.file("p.qmpatch");
    for (const auto& r : rows) {
        writefile(path, r.content);
        // The payload is shared, so a bad one has to fail for either target, whichever section is
        // asked for.
        for (target t : {target::game, target::dlc})
            EXPECT_THROW(engine::pieces(path, t, testkey), engine::error) << r.name;
    }
    writefile(path, full);
    EXPECT_THROW(engine::pieces(path, target::game, makekey(std::string(32, '1'), std::string(32, '2'))), engine::error)
        << "wrong key";
    EXPECT_THROW(engine::pieces("", target::game, testkey), engine::error) << "empty path";
    EXPECT_THROW(engine::pieces(dir.file("missing"), target::game, testkey), engine::error) << "missing";
    EXPECT_THROW(engine::pieces(dir.path().string(), target::game, testkey), engine::error) << "folder";
}

// ------------------------------------------------------- check at selection

// Each case: a patch file changed as a player's copy may be, and what the
// check says of it for each target.
TEST(CheckPatch, TellsSoundDamagedAndOtherKeyWithoutTheDumps) {
    // The deltas are real bsdiff output here, unlike the plain noise in gamepieces. Old and new
    // sizes differ, 700 to 650 for the game and 400 to 420 for the DLC, and checkpatch is given
    // neither side.
    const targetpieces game{text("game head"), bsdiff(noise(700, 51), noise(650, 52)), text("game foot!")};
    const targetpieces dlc{text("dlc head bytes"), bsdiff(noise(400, 53), noise(420, 54)), text("dlc foot")};
    const bytes whole = patchfile(game, dlc, testkey);
    engine::aes_key otherkey = testkey;
    // A single changed bit is enough for another key. The file stays whole, so the expected
    // verdict is otherkey and not damaged.
    otherkey.key[3] ^= 0x40;
    const layout dlconly = lay({}, dlc);
    const layout both = lay(game, dlc);
    // Only the game's foot is made too long, yet the check has to report damage for both targets.
    // pieces() would clamp such a range, so the check is stricter than the cut. An all-zero game
    // section, by contrast, counts against the game alone.
    section pastend = both.game;
    pastend.footsize = static_cast<std::uint32_t>(both.plaintext.size());  // runs past the plaintext
    // keep counts from the start of the file, header included, so cut(64) leaves no payload and
    // cut(64 + 160) leaves ten blocks. Removing 32 bytes keeps the length a multiple of 16, so
    // length alone cannot reveal that cut.
    auto cut = [&](std::size_t keep) {
        return bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    };
    bytes lastbyte = whole;
    // In CBC this scrambles the last plaintext block only; the blocks before it still decrypt
    // under testkey, so the verdict must be damaged and not otherkey.
    lastbyte.back() ^= 0x01;

    using v = engine::patch_verdict;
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
        {"its last byte changed", lastbyte, v::damaged, v::damaged},
        {"made under another key", patchfile(game, dlc, otherkey), v::otherkey, v::otherkey},
        {"sections past the plaintext", patchfile(pastend, both.dlc, opensslencrypt(both.plaintext, testkey)),
         v::damaged, v::damaged},
        {"no game section", patchfile(section{}, dlconly.dlc, opensslencrypt(dlconly.plaintext, testkey)), v::damaged,
         v::sound},
        {"no patch file at all", text("QMP but nothing else"), v::damaged, v::damaged},
    };
    tempfolder dir;
    const std::string path = dir.file("p.qmpatch");
    for (const auto& c : cases) {
        writefile(path, c.file);
        EXPECT_EQ(engine::checkpatch(path, target::game, testkey), c.game) << c.name;
        EXPECT_EQ(engine::checkpatch(path, target::dlc, testkey), c.dlc) << c.name;
    }
    // A file that cannot be read yields a verdict and no exception, unlike pieces(), which throws
    // for the same paths.
    EXPECT_EQ(engine::checkpatch(dir.file("missing"), target::game, testkey), v::damaged);
    EXPECT_EQ(engine::checkpatch("", target::game, testkey), v::damaged);
    // A sound file applies: the check refuses nothing that pieces() can cut.
    writefile(path, whole);
    expectpieces(engine::pieces(path, target::dlc, testkey), dlc, "dlc");
}

TEST(PatchfilePieces, ReadsOnFirstUseAndHandsOutEachPiece) {
    tempfolder dir;
    const std::string path = dir.file("p.qmpatch");
    engine::patchfile_pieces source(path, target::dlc, testkey);  // nothing read yet
    writefile(path, patchfile(gamepieces, dlcpieces, testkey));
    EXPECT_EQ(source.romfspatch(), dlcpieces.romfspatch);
    std::filesystem::remove(path);  // the file is read once, on the first call
    EXPECT_EQ(source.head(), dlcpieces.head);
    EXPECT_EQ(source.foot(), dlcpieces.foot);

    // Construction succeeds even for a path that does not exist; the error comes from the first
    // request for a piece, so callers must expect it there.
    engine::patchfile_pieces missing(dir.file("missing"), target::game, testkey);
    EXPECT_THROW(missing.romfspatch(), engine::error);
}

// ------------------------------------------------------ patchgame, patchdlc

// A dump, the RomFS its patch was made from, and the pieces of the patched
// CIA: the output must be head + bspatch(romfs, delta) + foot.
struct dumpcase {
    bytes cia;
    // The RomFS after patching, expected between head and foot in the output.
    bytes newromfs;
    targetpieces pieces;
};

dumpcase gamedump() {
    const bytes old = noise(5000, 21);
    bytes updated = old;
    updated.resize(6100, 0x42);
    // Changes every 97th byte, starting at 0 and running on into the 1100 appended bytes, so the
    // delta has to carry both scattered edits and growth.
    for (std::size_t i = 0; i < updated.size(); i += 97) updated[i] ^= 0x5a;
    cia c;
    c.contents = {content(old)};
    // The delta is made from padded(old), not old, because a delta only applies to the exact bytes
    // it was made from and the RomFS taken from the dump includes its padding.
    return {c.build(), updated, {noise(640, 22), bsdiff(padded(old), updated), noise(200, 23)}};
}

dumpcase dlcdump() {
    const bytes small = noise(600, 31), large = noise(2000, 32);
    const bytes updated = cat({large, bytes(300, 7)});
    cia c;
    // The content to patch stands between two small ones, so taking either the first or the last
    // content would feed the delta the wrong bytes and fail.
    c.contents = {content(small), content(large), content(small)};
    return {c.build(), updated, {noise(900, 33), bsdiff(padded(large), updated), noise(64, 34)}};
}

auto named(const std::string& name) {
    // Captures the name by copy, so the returned callable stays valid after the argument, often a
    // temporary, is gone.
    return [name] { return name; };
}

TEST(PatchOutput, GameAndDlcTakeTheirOwnSections) {
    const dumpcase game = gamedump(), dlc = dlcdump();
    tempfolder dir, out;
    writefile(dir.file("game.cia"), game.cia);
    writefile(dir.file("dlc.cia"), dlc.cia);
    writefile(dir.file("p.qmpatch"), patchfile(game.pieces, dlc.pieces, engine::buildkey()));

    engine::patchgame(dir.file("game.cia"), dir.file("p.qmpatch"), out.path().string(), named("game out.cia"));
    engine::patchdlc(dir.file("dlc.cia"), dir.file("p.qmpatch"), out.path().string(), named("dlc out.cia"));

    EXPECT_EQ(readfile(out.file("game out.cia")), cat({game.pieces.head, game.newromfs, game.pieces.foot}));
    EXPECT_EQ(readfile(out.file("dlc out.cia")), cat({dlc.pieces.head, dlc.newromfs, dlc.pieces.foot}));
    // Rebuilds the old RomFS with the same size and seed as gamedump(), so the two must be changed
    // together. It confirms with the separate tool that the delta itself yields newromfs.
    ASSERT_EQ(bspatch(padded(noise(5000, 21)), game.pieces.romfspatch), game.newromfs);  // the tool agrees
}

TEST(PatchOutput, CutPiecesFromAShortPayload) {
    const dumpcase game = gamedump();
    tempfolder dir, out;
    writefile(dir.file("game.cia"), game.cia);
    const layout l = lay(game.pieces, {});  // head, delta, foot: the foot comes last

    // The payload ends 10 bytes into the foot: a shortened foot is written as it is.
    const std::size_t footkept = 10;
    const bytes shortfoot(l.plaintext.begin(), l.plaintext.begin() + l.game.footoff + footkept);
    // The header still declares the full 200-byte foot. Clamping reduces it to the 10 bytes
    // present, and the shortened plaintext is padded afresh, so decryption succeeds.
    writefile(dir.file("p.qmpatch"), patchfile(l.game, l.dlc, opensslencrypt(shortfoot, engine::buildkey())));
    engine::patchgame(dir.file("game.cia"), dir.file("p.qmpatch"), out.path().string(), named("out.cia"));
    EXPECT_EQ(
        readfile(out.file("out.cia")),
        cat({game.pieces.head, game.newromfs, bytes(game.pieces.foot.begin(), game.pieces.foot.begin() + footkept)}));

    // The payload ends inside the delta: it no longer applies, and nothing is written.
    std::filesystem::remove(out.file("out.cia"));
    // Half of the delta is kept and the foot is gone. The payload still decrypts, so the failure
    // has to come from applying the delta.
    const bytes shortdelta(l.plaintext.begin(), l.plaintext.begin() + l.game.romfsoff + l.game.romfssize / 2);
    writefile(dir.file("p.qmpatch"), patchfile(l.game, l.dlc, opensslencrypt(shortdelta, engine::buildkey())));
    EXPECT_THROW(engine::patchgame(dir.file("game.cia"), dir.file("p.qmpatch"), out.path().string(), named("out.cia")),
                 engine::error);
    // The earlier output was removed first, so an empty folder shows that the failed run left
    // neither an output nor a partial file.
    EXPECT_TRUE(out.entries().empty());
}

TEST(PatchOutput, FailuresLeaveTheOutputFolderAlone) {
    const dumpcase game = gamedump();
    tempfolder dir, out;
    writefile(dir.file("game.cia"), game.cia);
    writefile(dir.file("p.qmpatch"), patchfile(game.pieces, {}, engine::buildkey()));
    const std::string outdir = out.path().string();

    // Set only by the lookup callback, so it records whether a failing run got as far as asking
    // for a name.
    bool asked = false;
    auto lookup = [&asked] {
        asked = true;
        return std::string("out.cia");
    };
    EXPECT_THROW(engine::patchgame(dir.file("game.cia"), dir.file("missing.qmpatch"), outdir, lookup), engine::error);
    EXPECT_THROW(engine::patchdlc(dir.file("game.cia"), dir.file("p.qmpatch"), outdir, lookup), engine::error)
        << "the DLC section is empty: no delta to apply";
    EXPECT_FALSE(asked) << "the name is looked up only once the new RomFS exists";

    // Fails at a later stage than the two calls above: dump and patch are good, and only the name
    // is lacking. The folder must be empty even then.
    auto nolookup = []() -> std::string { throw engine::error("no name in the catalogue"); };
    EXPECT_THROW(engine::patchgame(dir.file("game.cia"), dir.file("p.qmpatch"), outdir, nolookup), engine::error);
    EXPECT_TRUE(out.entries().empty());
}

}  // namespace
