// The executable part of a game's NCCH container: its extended header and
// the files of its ExeFS (".code", "banner", "icon", "logo"), which a
// game-patching folder may replace beside the RomFS. Read from a decrypted
// dump, or from the head piece of a patch (every byte of a patched CIA before
// its RomFS), whose ExeFS is the translation's.
//
// Everything read here is checked as the console checks it: the extended
// header against its SHA-256 in the NCCH header, each ExeFS file against its
// SHA-256 in the ExeFS header; and it must lie within the container's parts
// that hold it. An ExeFS is small (its files are held in memory whole, up to
// exefs_limit bytes in all).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types.hpp"

namespace engine {

constexpr std::uint64_t exefs_limit = std::uint64_t{64} << 20;
// The largest .code decompressed: more than any title's memory holds.
constexpr std::uint64_t code_limit = std::uint64_t{256} << 20;

// The extended header's flag (system control info, byte 0xD, bit 0): the
// .code is stored in the console's backward LZ form.
constexpr std::size_t code_flags_at = 0x0D;
constexpr std::uint8_t code_compressed_flag = 0x01;

struct exefs_file {
    std::string name;  // as the ExeFS header has it: ".code", "banner", "icon", "logo"
    bytes data;        // as stored
};

struct executable {
    std::uint64_t title_id = 0;  // the NCCH header's program ID
    // As stored after the NCCH header, the length that header gives (0x400 in
    // every title: the system and the access control info).
    bytes extended_header;
    // The access descriptor that follows it (0x400 bytes), where the
    // container holds one before its ExeFS; else empty.
    bytes access_descriptor;
    // The extended header's flag code_compressed_flag.
    bool code_compressed = false;
    std::vector<exefs_file> files;  // in the ExeFS header's order

    // The file of that name, or null.
    const exefs_file* find(std::string_view name) const;
};

// The executable of the game in the decrypted dump at path: a CIA's first
// content, or a cartridge image's partition 0. Fails (engine::error) when it
// is encrypted, has no extended header or ExeFS, or a part fails its check.
executable read_executable(const std::string& path);

// The same from head, the first bytes of a CIA (or cartridge image) up to at
// least the end of that content's ExeFS.
executable read_executable(std::span<const std::uint8_t> head);

// The .code as the firmware runs it (what a game-patching folder holds as
// "code.bin"): decompressed when the extended header says it is compressed,
// else as stored. Fails when there is no .code.
bytes code_bin(const executable& x);

// Decompresses the console's backward LZ form of a .code. The stored bytes
// end in an 8-byte footer: a u32 whose low 24 bits give the length of the
// compressed part (counted from the end, footer included) and whose high 8
// bits give the length of the footer and its padding, then a u32 that the
// decompressed size exceeds the stored size by. The compressed part is read
// from its end toward its start: a flag byte, then for each of its bits from
// the highest either one byte copied (0) or a u16 (1) whose high 4 bits + 3
// give a length and low 12 bits + 3 the distance above the byte written
// next from which to copy it; the output is written likewise from its end,
// and the bytes before the compressed part stay as they are. Fails on
// anything that would read or write outside the buffers, on a write that
// would overtake the reading (the console decompresses in place), and when
// the output is not filled exactly.
bytes decompress_code(std::span<const std::uint8_t> stored);

}  // namespace engine
