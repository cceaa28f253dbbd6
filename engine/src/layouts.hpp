// Where the fields the engine reads lie in the console's containers (public
// layouts, 3dbrew: CIA, Title metadata, NCSD, NCCH, RomFS). Offsets count from
// the start of their structure; integers are little-endian except in the
// TMD, which is big-endian.
#pragma once

#include <cstdint>

namespace engine::detail::layout {

// NCCH container (a CIA content, an NCSD partition). Its offsets and sizes
// count media units of 0x200 bytes (the unit-size flag, flags[6], is 0 in
// every dump seen; the CIA reading has always used 0x200).
constexpr std::uint64_t mediaunit = 0x200;
constexpr std::uint64_t ncchheader = 0x200;    // header size, signature included
constexpr std::uint64_t ncchmagic = 0x100;     // "NCCH"
constexpr std::uint64_t ncchsize = 0x104;      // u32 content size, media units
constexpr std::uint64_t ncchtitleid = 0x118;   // u64 program (title) ID
constexpr std::uint64_t ncchflags7 = 0x18F;    // flags[7]: crypto bits
constexpr std::uint64_t ncchromfsoff = 0x1B0;  // u32 RomFS offset, media units
constexpr std::uint64_t ncchromfssize = 0x1B4; // u32 RomFS size, media units

// NCCH flags[7] bits.
constexpr std::uint8_t nocrypto = 0x04;
constexpr std::uint8_t seedcrypto = 0x20;  // key Y from a seed ("new key Y generator")

// The high word of a title ID: its kind.
constexpr std::uint32_t kindgame = 0x00040000;
constexpr std::uint32_t kindupdate = 0x0004000E;
constexpr std::uint32_t kinddlc = 0x0004008C;

// NCSD image (cartridge dump, .3ds/.cci). Partition offsets and lengths
// count the image's media units: 0x200 << flags[6].
constexpr std::uint64_t ncsdheader = 0x200;
constexpr std::uint64_t ncsdmagic = 0x100;       // "NCSD"
constexpr std::uint64_t ncsdpartitions = 0x120;  // 8 x (u32 offset, u32 length)
constexpr std::uint64_t ncsdunitshift = 0x18E;   // partition flags[6]
// Larger shifts (media units above 16 MiB) are taken as damage; every image
// seen has 0.
constexpr unsigned ncsdmaxunitshift = 15;

// A RomFS begins with its IVFC hash tree header.
constexpr char romfsmagic[4] = {'I', 'V', 'F', 'C'};

}  // namespace engine::detail::layout
