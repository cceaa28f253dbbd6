// Synthetic CIA files laid out from the header and NCCH field tables: header,
// certificate chain, ticket and TMD regions each padded to 64 bytes, NCCH
// contents back to back, then the meta region.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/types.hpp"

namespace testsupport {

using engine::bytes;

// One NCCH content. Sizes and offsets are in media units of 512 bytes. The
// content occupies contentsize * 512 bytes (at least its 0x200-byte header);
// romfs is placed at romfsoff * 512 and cut to the content's end.
struct ncch {
    std::uint32_t contentsize = 0;
    std::uint32_t romfsoff = 0;
    std::uint32_t romfssize = 0;
    bytes romfs;
    bool magic = true;  // false writes "XXXX" instead of "NCCH"
};

// An NCCH content whose RomFS is data (zero-padded to whole media units),
// starting one media unit after the content's header.
ncch content(const bytes& data);

// The RomFS bytes content(data) carries: data padded to whole media units.
bytes padded(const bytes& data);

struct cia {
    std::uint32_t headsize = 0x2020;
    std::uint32_t certsize = 0xA00;
    std::uint32_t ticketsize = 0x350;
    std::uint32_t tmdsize = 0xB34;
    std::vector<ncch> contents;
    bytes meta = bytes(0x3AC0 / 8, 0x4D);

    bytes build() const;
    // Byte offset of the first content.
    std::uint64_t firstcontent() const;
};

}  // namespace testsupport
