// CIA reading: finding the RomFS of a base-game or DLC dump and its digest.
// For the base game, a decrypted cartridge image (NCSD: .3ds, .cci) is read
// as well: the RomFS of its partition 0, found exactly as in a CIA's first
// content. A DLC dump is a CIA only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/progress.hpp"
#include "engine/types.hpp"

namespace engine {

// n rounded up to the next multiple of 64 (n itself when it already is one).
std::uint64_t blocksround(std::uint64_t n);

// Where a target's RomFS lies in a CIA file: its byte offset from the start of
// the file and the byte count the header gives. The count may run past the end
// of the file; readers then get the bytes up to the end.
struct romfs_extent {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Walks the CIA (or NCSD image, game only) at path like getromfs (game) or
// getdlcromfs (dlc) and returns the RomFS extent, or fails.
romfs_extent locate_romfs(const std::string& path, target t);

// The RomFS bytes of the first content (base game) or of the largest content
// (DLC) of the CIA at path.
bytes getromfs(const std::string& path);
bytes getdlcromfs(const std::string& path);
bytes extract_romfs(const std::string& path, target t);

// MD5 as 32 lowercase hexadecimal characters.
std::string md5_hex(const std::uint8_t* data, std::size_t size);

// True only when the MD5 of romfs equals expected, character for character.
bool check_digest(const bytes& romfs, const std::string& expected);

// The MD5 (lowercase hex) of a target's RomFS, read from the file in chunks
// without holding it whole. Same result as md5_hex over extract_romfs. Reports
// the bytes read out of the RomFS bytes the file holds (stage digest) and
// stops between chunks when cancelled.
std::string romfs_digest(const std::string& path, target t, progress& p = no_progress());

}  // namespace engine
