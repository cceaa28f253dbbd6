// Building .qmpatch files at test time; payloads are encrypted as by
// `openssl enc` (tools.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/qmpatch.hpp"
#include "engine/types.hpp"

namespace test_support {

using engine::bytes;

bytes from_hex(const std::string& hex);
engine::aes_key make_key(const std::string& key_hex, const std::string& iv_hex);

// `openssl enc -aes-128-cbc` of plain under k; with pad false, -nopad (plain
// must then be whole blocks). Throws std::runtime_error when the tool fails.
bytes openssl_encrypt(std::span<const std::uint8_t> plain, const engine::aes_key& k, bool pad = true);

// The six u32 fields of one target's section.
struct section {
    std::uint32_t headoff = 0, headsize = 0;
    std::uint32_t romfsoff = 0, romfssize = 0;
    std::uint32_t footoff = 0, footsize = 0;
};

// The 64-byte header ("QMP\0", version 0 6, ten reserved bytes, the two
// sections) followed by payload as is.
bytes patch_file(const section& game, const section& dlc, std::span<const std::uint8_t> payload);

struct target_pieces {
    bytes head, romfs_patch, foot;
};

// A plaintext holding the game's head, RomFS patch and foot, then the DLC's,
// with the sections that point at them.
struct layout {
    bytes plaintext;
    section game, dlc;
};
layout lay(const target_pieces& game, const target_pieces& dlc);

// A complete patch file: lay() the pieces and encrypt the plaintext under k.
bytes patch_file(const target_pieces& game, const target_pieces& dlc, const engine::aes_key& k);

}  // namespace test_support
