// Deterministic sample dumps for the demo release and the tests.
//
// Each edition gets its own pair of dumps, built from a fixed seed with a
// fixed pseudo-random generator and integer arithmetic only, so the bytes are
// the same on every run and every machine. Next to each dump the generator
// keeps the pieces a patch maker would ship for it: the translated RomFS and
// the head and foot segments of the patched CIA, such that
// head + new_romfs + foot is the complete patched CIA.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace samples {

using bytes = std::vector<std::uint8_t>;

struct dump {
    bytes cia;        // the dump as the player has it
    bytes cci;        // base game only: the same game as a decrypted cartridge image (NCSD, .3ds)
    bytes romfs;      // the RomFS the patch applies to, as stored in cia
    bytes new_romfs;  // the same RomFS, translated
    bytes head;       // every byte of the patched CIA before new_romfs
    bytes foot;       // every byte of the patched CIA after new_romfs
};

struct edition_samples {
    dump game;  // base game: one content, then a meta region
    dump dlc;   // DLC: several contents, the largest one is patched
};

// The editions that have samples, in a fixed order.
const std::vector<std::string>& editions();

// Samples of one edition ("file-patcher" or "builtin-patcher"); throws
// std::invalid_argument for any other name.
edition_samples make(std::string_view edition);

// MD5 of data as 32 lowercase hexadecimal characters.
std::string md5_hex(const bytes& data);

}  // namespace samples
