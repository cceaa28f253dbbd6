// Building .qmpatch files at test time; payloads are encrypted as by
// `openssl enc` (tools.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/qmpatch.hpp"
#include "engine/types.hpp"

namespace testsupport {

using engine::bytes;

std::string tohex(std::span<const std::uint8_t> data);
bytes fromhex(const std::string& hex);
engine::aes_key makekey(const std::string& keyhex, const std::string& ivhex);

// `openssl enc -aes-128-cbc` of plain under k; with pad false, -nopad (plain
// must then be whole blocks). Throws std::runtime_error when the tool fails.
bytes opensslencrypt(std::span<const std::uint8_t> plain, const engine::aes_key& k, bool pad = true);

// The six u32 fields of one target's section.
struct section {
    std::uint32_t headoff = 0, headsize = 0;
    std::uint32_t romfsoff = 0, romfssize = 0;
    std::uint32_t footoff = 0, footsize = 0;
};

// The 64-byte header ("QMP\0", version 0 6, ten reserved bytes, the two
// sections) followed by payload as is.
bytes patchfile(const section& game, const section& dlc, std::span<const std::uint8_t> payload);

struct targetpieces {
    bytes head, romfspatch, foot;
};

// A plaintext holding the game's head, RomFS patch and foot, then the DLC's,
// with the sections that point at them.
struct layout {
    bytes plaintext;
    section game, dlc;
};
layout lay(const targetpieces& game, const targetpieces& dlc);

// A complete patch file: lay() the pieces and encrypt the plaintext under k.
bytes patchfile(const targetpieces& game, const targetpieces& dlc, const engine::aes_key& k);

}  // namespace testsupport
