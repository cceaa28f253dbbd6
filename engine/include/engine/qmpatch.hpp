// .qmpatch files: header test, payload decryption and the pieces they carry.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/output.hpp"
#include "engine/types.hpp"

namespace engine {

// True only if path opens and starts with "QMP\0" followed by the bytes 0, 6.
// Any failure to open or read gives false; never throws.
bool headertest(const std::string& path) noexcept;

struct aes_key {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};
};

// What a patch file is, as far as it can be told without the dumps.
enum class patch_verdict {
    sound,     // its pieces are there, under the key, and fit the file
    damaged,   // no patch file, or one cut short or changed
    otherkey,  // a patch file made under another key
};

// The key and IV of the build settings.
const aes_key& buildkey();

// A key and IV from 32 hexadecimal digits each; fails on anything else.
aes_key parsekey(const std::string& keyhex, const std::string& ivhex);

// Checks the patch file at path for target t without reading it whole: the
// header test; a payload of whole AES blocks; the section of t gives a RomFS
// patch, and each section that is not all zero starts its RomFS patch with a
// BSDIFF40 header under k (otherwise: otherkey) whose control and diff blocks
// fit the piece; the last block's padding is PKCS#7 (which a file cut short
// or changed at its end fails); and every range of those sections lies
// within the plaintext. A failure to open or read gives damaged.
patch_verdict checkpatch(const std::string& path, target t, const aes_key& k) noexcept;
patch_verdict checkpatch(const std::string& path, target t) noexcept;  // under buildkey()

// Decrypts an AES-128-CBC payload in place and strips its PKCS#7 padding.
// Fails on an empty payload, one that is not whole 16-byte blocks, or bad
// padding (last byte outside 1..16, or padding bytes not all equal to it).
void decrypt(bytes& payload, const aes_key& k);
void decrypt(bytes& payload);  // under buildkey()

// Pads plain by PKCS#7 to whole 16-byte blocks and encrypts it with
// AES-128-CBC: what decrypt() turns back into plain.
bytes encrypt(const bytes& plain, const aes_key& k);

struct patch_pieces {
    bytes head;
    bytes romfspatch;
    bytes foot;
};

// A whole patch file: the header, the sections and the payload (the game's
// head, RomFS patch and foot, then the DLC's) encrypted under k. A target
// given no pieces gets an all-zero section. Fails when the pieces do not fit
// the 32-bit offsets of the sections.
bytes buildpatchfile(const patch_pieces* game, const patch_pieces* dlc, const aes_key& k);

// Reads, decrypts and cuts out the pieces of one target. Ranges are clamped
// to the plaintext: one running past its end is cut short, one starting past
// it is empty.
// Reading and decryption stop between chunks when p is cancelled.
patch_pieces pieces(const std::string& patchpath, target t, const aes_key& k, progress& p = noprogress());
patch_pieces pieces(const std::string& patchpath, target t);

// Pieces of a patch file as a source for produceoutput: the first call reads,
// decrypts and cuts the file; each piece is then handed out (moved) once.
class patchfile_pieces : public piece_source {
public:
    patchfile_pieces(std::string patchpath, target t, const aes_key& k = buildkey());
    bytes romfspatch() override;
    bytes head() override;
    bytes foot() override;
    // the head's and foot's lengths once the file has been read
    std::optional<std::uint64_t> headsizehint() override;
    std::optional<std::uint64_t> footsizehint() override;

private:
    void load();

    std::string path_;
    target target_;
    aes_key key_;
    patch_pieces cut_;
    std::uint64_t headsize_ = 0;
    std::uint64_t footsize_ = 0;
    bool loaded_ = false;
};

// produceoutput for the game / DLC with the pieces of the patch file.
void patchgame(const std::string& ciapath, const std::string& patchpath, const std::string& outdir,
               const name_lookup& outname, progress& p = noprogress());
void patchdlc(const std::string& ciapath, const std::string& patchpath, const std::string& outdir,
              const name_lookup& outname, progress& p = noprogress());

}  // namespace engine
