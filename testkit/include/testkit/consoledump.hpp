// The console's hashes in test dumps, written by the rules the engine checks
// (engine/integrity.hpp; layouts from the public 3dbrew pages CIA, Title
// metadata, NCCH, NCSD and RomFS, summed up in engine/src/dump/dumplayout.hpp).
// Every function here is a writer only: it trusts the layout it is given
// and fails (std::invalid_argument) where the fields do not fit the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testkit {

using bytes = std::vector<std::uint8_t>;

bytes sha256(const std::uint8_t* data, std::size_t size);
inline bytes sha256(const bytes& b) { return sha256(b.data(), b.size()); }

// A RomFS image around level3 (the file system, taken as it is): IVFC header
// (levels' logical offsets, sizes and 4 KiB blocks), master hash, level 3 at
// 0x1000, levels 1 and 2 after it, each hash over a block zero-padded to
// 4 KiB; the whole padded with zeros to a multiple of 512 bytes.
bytes ivfc_image(const bytes& level3);

// The RomFS at file[at..] (an IVFC image with 4 KiB blocks): rewrites the
// hash levels above level `from` (3: level 2, level 1 and the master hash;
// 2: level 1 and the master hash; 1: the master hash) from the level below
// each.
void seal_ivfc(bytes& file, std::size_t at, int from = 3);

// The NCCH container at ncch[at..]: writes the SHA-256 of its extended
// header (at 0x160, over the size at 0x180, where non-zero), of each file of
// its ExeFS into the ExeFS header (where it has one), then its ExeFS and
// RomFS superblock hashes (0x1C0, 0x1E0) over the hash regions its header
// gives (0x1A8, 0x1B8, in media units), where those are non-empty. For a RomFS with an
// IVFC header and a hash region size of 0, the region is first set to the
// media units that cover the IVFC header and the master hash.
void seal_ncch(bytes& file, std::size_t at);

// A CIA with a TMD of a known signature type: seals each decrypted NCCH
// content (seal_ncch), then writes each content's SHA-256 into its chunk
// record, one content info record covering every chunk record, the TMD
// header's hash of the info records, and the header's content size (u64 at
// 0x18) as the contents' sizes added up. ncchs false leaves the NCCH
// containers as they are (to break one of their hashes alone).
void seal_cia(bytes& cia, bool ncchs = true);

// A cartridge image: seals the NCCH container of each partition.
void seal_ncsd(bytes& image);

}  // namespace testkit
