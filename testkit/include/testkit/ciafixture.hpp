// Synthetic CIA files laid out from the header and NCCH field tables: header,
// certificate chain, ticket and TMD regions each padded to 64 bytes, NCCH
// contents back to back, then the meta region. And decrypted cartridge
// images (NCSD) holding the same NCCH containers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/types.hpp"
#include "testkit/cialayout.hpp"
#include "testkit/romfstree.hpp"

namespace test_support {

using engine::bytes;

using testkit::exefs_file;

// One NCCH content. Sizes and offsets are in media units of 512 bytes. The
// content occupies content_size * 512 bytes (at least its 0x200-byte header);
// romfs is placed at romfsoff * 512 and cut to the content's end. With ExeFS
// files, an extended header of 0x400 bytes follows the NCCH header (its flag
// "compress ExeFS code" set when code_compressed), then an access descriptor
// of 0x400, then from 0xA00 the ExeFS (each file from a multiple of 0x200):
// romfsoff must lie past it (executable_content lays it out).
struct ncch {
    std::uint32_t content_size = 0;
    std::uint32_t romfsoff = 0;
    std::uint32_t romfssize = 0;
    bytes romfs;
    bool magic = true;              // false writes "XXXX" instead of "NCCH"
    std::uint64_t title_id = 0;     // program ID, at 0x118
    std::uint8_t flags7 = 0;        // flags[7], at 0x18F: 0x04 NoCrypto, 0x20 seed
    std::string product_code = {};  // at 0x150 ("CTR-P-ABCE"); none: filler bytes
    std::vector<exefs_file> exefs = {};
    bool code_compressed = false;
    // The text size of the extended header's code set info (its 0x18), as
    // the code's size is given there; 0 leaves the filler bytes.
    std::uint32_t text_size = 0;
};

// The ExeFS bytes build_ncch places at 0xA00 for these files
// (testkit::layout_exefs).
bytes exefs_image(const std::vector<exefs_file>& files);

// An NCCH content whose RomFS is data (zero-padded to whole media units),
// starting one media unit after the content's header.
ncch content(const bytes& data);

// The RomFS bytes content(data) carries: data padded to whole media units.
bytes padded(const bytes& data);

// data with the magic of a RomFS ("IVFC") in its first four bytes.
bytes ivfc(bytes data);

// A decrypted content of a base game (title ID high word 0x00040000, NoCrypto
// set) whose RomFS is an IVFC image with data as its level 3, its hashes
// holding (testkit::ivfc_image): what a well-formed dump holds.
ncch game_content(const bytes& data, std::uint64_t title_id = 0x00040000000F7C40ull);

// game_content with an extended header and an ExeFS holding files, the RomFS
// placed after them.
ncch executable_content(const bytes& level3, std::vector<exefs_file> files, bool code_compressed,
                        std::uint64_t title_id = 0x00040000000F7C40ull);

// A base-game CIA with a TMD and every hash sealed: its RomFS holds files,
// its ExeFS the .code (stored compressed when compressed), the banner and an
// icon; the extended header's text size is text_size (ncch::text_size).
bytes game_cia(const std::vector<testkit::tree_file>& files, const bytes& code, bool compressed, const bytes& banner,
               std::uint32_t text_size = 0);

// A base-game dump and its translation, both CIAs with a TMD and every hash
// sealed, for the game-patching folders: the translation changes two files
// in place, grows one, adds one in a new directory, removes one, leaves the
// rest (a large file among them) as they are, and changes the .code (stored
// compressed in both when code_compressed) and the banner; the icon stays.
// How the .code and the extended header change:
enum class code_change {
    in_place,     // bytes of the code, the extended header the same
    grows,        // the code grows, and the extended header's text size with it
    header_only,  // the extended header's text size grows, the code stays
};
struct translation {
    bytes original, translated;  // the CIA files
    std::vector<testkit::tree_file> original_files, translated_files;
    bytes original_code, translated_code;  // decompressed
    // The paths the translation changes, adds and removes.
    std::vector<std::string> changed, added, removed;
};
translation translated_game(bool code_compressed, code_change change = code_change::in_place);

// The 0x200 bytes of the NCCH header and the content, as placed in a file
// (testkit::layout_ncch): every byte the fields do not give is 0x5A.
bytes build_ncch(const ncch& c);

struct cia {
    std::uint32_t headsize = 0x2020;
    std::uint32_t certsize = 0xA00;
    std::uint32_t ticketsize = 0x350;
    std::uint32_t tmdsize = 0xB34;
    std::vector<ncch> contents;
    bytes meta = bytes(0x3AC0 / 8, 0x4D);
    // false: the TMD region is filler bytes (0x3D) of tmdsize. true: a TMD
    // as the console has it (RSA-2048 SHA-256 signature type, one content
    // chunk record per content with its type from content_types, 0 where it
    // has none), its size written in place of tmdsize, and the content index
    // marking each content present; then every hash the console checks is
    // written (testkit::seal_cia), as in a consistent dump. Cartridge images
    // are sealed likewise (testkit::seal_ncsd).
    bool with_tmd = false;
    std::vector<std::uint16_t> content_types;
    std::uint16_t title_version = 0;  // the TMD's (with_tmd)

    bytes build() const;
    // Byte offset of the first content.
    std::uint64_t first_content() const;
};

// A decrypted cartridge image: the NCSD header, the card info region (with a
// misleading copy of an NCCH header at 0x1100, as a reader must not trust),
// then the partitions, the first at 0x4000, each from a multiple of the
// image's media unit (0x200 << unit_shift).
struct ncsd {
    std::vector<ncch> partitions;
    std::uint8_t unit_shift = 0;

    bytes build() const;
    // Byte offset of partition i.
    std::uint64_t partition(std::size_t i) const;
};

}  // namespace test_support
