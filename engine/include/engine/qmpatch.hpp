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
bool header_test(const std::string& path) noexcept;

struct aes_key {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};
};

// What a patch file is, as far as it can be told without the dumps.
enum class patch_verdict {
    sound,      // its pieces are there, under the key, and fit the file
    damaged,    // no patch file, or one cut short or changed
    other_key,  // a patch file made under another key
};

// The key and IV of the build settings.
const aes_key& build_key();

// A key and IV from 32 hexadecimal digits each; fails on anything else.
aes_key parse_key(const std::string& key_hex, const std::string& iv_hex);

// Checks the patch file at path for target t without reading it whole: the
// header test; a payload of whole AES blocks; the section of t gives a RomFS
// patch, and each section that is not all zero starts its RomFS patch with a
// BSDIFF40 header under k (otherwise: other_key) whose control and diff blocks
// fit the piece; the last block's padding is PKCS#7 (which a file cut short
// or changed at its end fails); and every range of those sections lies
// within the plaintext. A failure to open or read gives damaged.
patch_verdict check_patch(const std::string& path, target t, const aes_key& k) noexcept;
patch_verdict check_patch(const std::string& path, target t) noexcept;  // under build_key()

// Decrypts an AES-128-CBC payload in place and strips its PKCS#7 padding.
// Fails on an empty payload, one that is not whole 16-byte blocks, or bad
// padding (last byte outside 1..16, or padding bytes not all equal to it).
void decrypt(bytes& payload, const aes_key& k);
void decrypt(bytes& payload);  // under build_key()

// Pads plain by PKCS#7 to whole 16-byte blocks and encrypts it with
// AES-128-CBC: what decrypt() turns back into plain.
bytes encrypt(const bytes& plain, const aes_key& k);

struct patch_pieces {
    bytes head;
    bytes romfs_patch;
    bytes foot;
};

// A whole patch file: the header, the sections and the payload (the game's
// head, RomFS patch and foot, then the DLC's) encrypted under k. A target
// given no pieces gets an all-zero section. Fails when the pieces do not fit
// the 32-bit offsets of the sections.
bytes build_patch_file(const patch_pieces* game, const patch_pieces* dlc, const aes_key& k);

// Reads, decrypts and cuts out the pieces of one target. Ranges are clamped
// to the plaintext: one running past its end is cut short, one starting past
// it is empty.
// Reading and decryption stop between chunks when p is cancelled.
patch_pieces pieces(const std::string& patchpath, target t, const aes_key& k, progress& p = no_progress());
patch_pieces pieces(const std::string& patchpath, target t);

// Pieces of a patch file as a source for produce_output: the first call reads,
// decrypts and cuts the file; each piece is then handed out (moved) once.
class patch_file_pieces : public piece_source {
public:
    patch_file_pieces(std::string patchpath, target t, const aes_key& k = build_key());
    bytes romfs_patch() override;
    bytes head() override;
    bytes foot() override;
    // the head's and foot's lengths once the file has been read
    std::optional<std::uint64_t> head_size_hint() override;
    std::optional<std::uint64_t> foot_size_hint() override;
    std::vector<std::string> files() const override { return {path_}; }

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

// produce_output for the game / DLC with the pieces of the patch file.
void patchgame(const std::string& cia_path, const std::string& patchpath, const std::string& out_dir,
               const name_lookup& out_name, progress& p = no_progress());
void patchdlc(const std::string& cia_path, const std::string& patchpath, const std::string& out_dir,
              const name_lookup& out_name, progress& p = no_progress());

}  // namespace engine
