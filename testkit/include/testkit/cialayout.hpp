// The one writer of the layouts of test dumps (the CIA fixtures, the fuzz
// seeds and the demo's sample dumps): CIA files, their TMD, NCCH containers
// with their ExeFS, and cartridge images (NCSD). Regions are given whole, as
// each caller makes them, and laid out as the console has them; the layout's
// own fields (sizes, offsets, tables) are written here, the hashes by
// sealing (testkit/consoledump.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

using bytes = std::vector<std::uint8_t>;

// The header, certificate chain, ticket and TMD, each padded to a multiple
// of 64 bytes with its fill byte; then the contents back to back, padded to
// 64 with contents_fill where it is given; then the meta region.
struct cia_regions {
    bytes header, certs, ticket, tmd;
    std::uint8_t header_fill = 0, certs_fill = 0, ticket_fill = 0, tmd_fill = 0;
    std::vector<bytes> contents;
    std::optional<std::uint8_t> contents_fill;  // none: the meta region follows the contents at once
    bytes meta;
};

// The file; content_offsets, when given, receives where each content starts.
bytes layout_cia(const cia_regions& r, std::vector<std::uint64_t>* content_offsets = nullptr);

// A content's record in a TMD's list of chunk records.
struct tmd_chunk {
    std::uint32_t id = 0;
    std::uint16_t index = 0;
    std::uint16_t type = 0;
    std::uint64_t size = 0;
};

// Where a TMD signed by RSA-2048 with SHA-256 (signature type 0x00010004,
// the console's) has its header, and in it the title ID and content count.
constexpr std::size_t tmd_header_at = 0x140;
constexpr std::size_t tmd_title_id = 0x4C;
constexpr std::size_t tmd_title_version = 0x9C;
constexpr std::size_t tmd_content_count = 0x9E;
// Its chunk records: from the end of the header and the 64 content info
// records on, one per content.
constexpr std::size_t tmd_chunks_at = 0xB04;  // 4 + 0x100 + 0x3C, header 0xC4, info records 0x900
constexpr std::size_t tmd_chunk_size = 0x30;

// Such a TMD, every byte fill but the signature type, the signature (where
// given, 0x100 bytes), the header's title ID and content count, and one
// chunk record per content (big-endian, as the console's signed structures
// are). The hashes are testkit::seal_cia's to write.
bytes layout_tmd(std::uint64_t title_id, const std::vector<tmd_chunk>& chunks, std::uint8_t fill,
                 const bytes& signature = {});

// Integers of NCCH and NCSD headers are little-endian; offsets and sizes are
// in media units of 512 bytes (an NCSD's: 512 << its unit shift).
constexpr std::size_t media_unit = 0x200;

// A file of an ExeFS: ".code", "banner", "icon", "logo".
struct exefs_file {
    std::string name;
    bytes data;
};

// An ExeFS: the 0x200-byte header (name, offset past the header and size of
// each file, at most 10; the files' hashes left for sealing), then each file
// from a multiple of 0x200, zero-padded.
bytes layout_exefs(const std::vector<exefs_file>& files);

// An NCCH container. The header is the caller's (signature, IDs, product
// code, flags: whatever it holds), padded to 0x200 bytes with fill; the
// extended header (with its access descriptor) follows it at 0x200, the ExeFS
// and the RomFS stand at their offsets, and every byte between is fill.
// Written into the header: the magic at 0x100, the content size at 0x104,
// the extended header's hashed size at 0x180, and each region's offset, size
// and hash region size (0x1A0..0x1AC for the ExeFS, zeros without one;
// 0x1B0..0x1BC for the RomFS).
struct ncch_regions {
    bytes header;
    bool magic = true;  // false writes "XXXX" instead of "NCCH"
    bytes extended;
    std::uint32_t extended_hashed = 0;  // the size at 0x180: what the hash at 0x160 covers
    bytes exefs;
    // none: the first media unit past the extended header
    std::optional<std::uint32_t> exefs_at;
    std::uint32_t exefs_hashed = 1;
    bytes romfs;
    // none: the first multiple of romfs_align past the regions before it
    std::optional<std::uint32_t> romfs_at;
    std::size_t romfs_align = 0x1000;
    std::optional<std::uint32_t> romfs_units;  // none: what romfs covers
    std::uint32_t romfs_hashed = 0;            // 0: left for sealing to size
    // none: the container ends with its last region. Given, it is the size
    // written, and the container holds that many units (at least its header
    // and ExeFS), the RomFS cut at its end.
    std::optional<std::uint32_t> content_units;
    std::uint8_t fill = 0;
};
bytes layout_ncch(const ncch_regions& r);

// A cartridge image: the header (signature, media ID, flags: the caller's)
// padded to 0x200 bytes with fill, the card info region up to 0x4000 (the
// caller's, padded likewise), then each partition from the first multiple
// of the image's media unit past the one before it, the image padded to a
// whole media unit with fill. Written into the header: the magic, the
// image's size at 0x104, each partition's offset and length at 0x120, the
// unit shift at 0x18E and the partition IDs at 0x190.
struct ncsd_regions {
    bytes header, card_info;
    struct partition {
        bytes ncch;
        std::uint64_t id = 0;
        // none: the size of ncch. Given, the length the table holds, and
        // the span the next partition starts after.
        std::optional<std::uint64_t> length;
    };
    std::vector<partition> partitions;  // at most 8
    std::uint8_t unit_shift = 0;
    std::uint8_t fill = 0xFF;
};
bytes layout_ncsd(const ncsd_regions& r);

}  // namespace testkit
