// The one reader of the console's containers in the engine: CIA, its TMD,
// NCCH, cartridge images (NCSD) and the IVFC header of a RomFS. Extraction
// (cia.cpp), the verdict on a refused dump (inspect.cpp) and the hash checks
// (integrity.cpp) all read through it.
//
// Layouts from the public 3dbrew pages (CIA, Title metadata, NCCH, NCSD,
// RomFS). Offsets count from the start of their structure; integers are
// little-endian except in the TMD, which is big-endian.
//
//   CIA header: 0x00 u32 header size, 0x04 type and version, 0x08 u32
//   certificate chain size, 0x0C u32 ticket size, 0x10 u32 TMD size, 0x14
//   u32 meta size, 0x18 u64 content size (the contents' sizes added up),
//   0x20 content index (0x2000 bytes: bit 0x80 >> (i % 8) of byte i / 8 set
//   when content index i is in the file). Certificate chain, ticket, TMD
//   and contents follow, each region from the next multiple of 64; the
//   contents lie back to back in the order of the TMD's chunk records, only
//   those the index holds; the meta region last.
//
//   TMD: u32 signature type, then the signature and its padding (0x10000 /
//   0x10003 RSA-4096: 0x200 + 0x3C; 0x10001 / 0x10004 RSA-2048: 0x100 +
//   0x3C; 0x10002 / 0x10005 ECDSA: 0x3C + 0x40), then the 0xC4-byte header
//   (0x4C u64 title ID, 0x9C u16 title version: major << 10 | minor << 4 | micro, 0x9E u16
//   content count, 0xA4 SHA-256 of the 64 content info records),
//   64 content info records of 0x24 bytes (u16 index of the first chunk
//   record, u16 count of chunk records, SHA-256 of those records), and the
//   content chunk records of 0x30 bytes (0x00 u32 content ID, 0x04 u16
//   content index, 0x06 u16 content type, 0x0001: encrypted, 0x08 u64
//   content size, 0x10 SHA-256 of the content).
//
//   NCCH header (0x200 bytes): 0x100 "NCCH", 0x104 u32 content size, 0x118
//   u64 program ID, 0x150 product code (16 bytes of ASCII, "CTR-P-ABCE":
//   the last letter of its game code names the region, J Japan, E North
//   America, P Europe and Australia, K Korea, C China, W Taiwan and Hong
//   Kong, A, Y and Z several regions), 0x160 SHA-256 of the extended header,
//   0x180 u32 its size in bytes (it follows the header), 0x18F flags[7],
//   0x1A0 u32 ExeFS offset, 0x1A4 size, 0x1A8 ExeFS hash region size, 0x1B0
//   u32 RomFS offset, 0x1B4 size, 0x1B8 RomFS hash region size, all in media
//   units; 0x1C0 SHA-256 of the ExeFS hash region (the first bytes of the
//   ExeFS), 0x1E0 SHA-256 of the RomFS hash region (the first bytes of the
//   RomFS: IVFC header and master hash).
//
//   RomFS: the IVFC header (0x00 "IVFC", 0x04 u32 0x10000, 0x08 u32 master
//   hash size, then for levels 1, 2, 3: u64 logical offset, u64 size, u32
//   log2 of the block size, u32 reserved, from 0x0C, 0x24 and 0x3C; 0x5C in
//   all), the master hash at 0x60, then level 3 (the file system) from the
//   next multiple of its block size, level 1 after it from the next multiple
//   of level 1's block size, level 2 after that likewise. The master hash
//   holds the SHA-256 of each block of level 1, level 1 those of level 2's
//   blocks, level 2 those of level 3's; a last block is hashed zero-padded to
//   the block size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/cia.hpp"
#include "engine/types.hpp"
#include "platform/platform.hpp"

namespace engine::detail {

namespace layout {

// NCCH container (a CIA content, an NCSD partition). Its offsets and sizes
// count media units of 0x200 bytes (the unit-size flag, flags[6], is 0 in
// every dump seen, and every reader of these layouts takes 0x200).
constexpr std::uint64_t media_unit = 0x200;
constexpr std::uint64_t ncch_header = 0x200;    // header size, signature included
constexpr std::uint64_t ncch_magic = 0x100;     // "NCCH"
constexpr std::uint64_t ncch_size = 0x104;      // u32 content size, media units
constexpr std::uint64_t ncch_title_id = 0x118;  // u64 program (title) ID
constexpr std::uint64_t ncch_product = 0x150;   // product code, ASCII
constexpr std::uint64_t ncch_product_size = 0x10;
constexpr std::uint64_t ncch_ext_sha = 0x160;     // SHA-256 of the extended header
constexpr std::uint64_t ncch_ext_size = 0x180;    // u32 extended header size, bytes
constexpr std::uint64_t ncch_flags7 = 0x18F;      // flags[7]: crypto bits
constexpr std::uint64_t ncch_exefs_off = 0x1A0;   // u32 ExeFS offset, media units
constexpr std::uint64_t ncch_exefs_size = 0x1A4;  // u32 ExeFS size, media units
constexpr std::uint64_t ncch_exefs_hash = 0x1A8;  // u32 ExeFS hash region size, media units
constexpr std::uint64_t ncch_romfs_off = 0x1B0;   // u32 RomFS offset, media units
constexpr std::uint64_t ncch_romfs_size = 0x1B4;  // u32 RomFS size, media units
constexpr std::uint64_t ncch_romfs_hash = 0x1B8;  // u32 RomFS hash region size, media units
constexpr std::uint64_t ncch_exefs_sha = 0x1C0;   // SHA-256 of the ExeFS hash region
constexpr std::uint64_t ncch_romfs_sha = 0x1E0;   // SHA-256 of the RomFS hash region

// NCCH flags[7] bits.
constexpr std::uint8_t nocrypto = 0x04;
constexpr std::uint8_t seedcrypto = 0x20;  // key Y from a seed ("new key Y generator")

// The high word of a title ID: its kind.
constexpr std::uint32_t kind_game = 0x00040000;
constexpr std::uint32_t kind_update = 0x0004000E;
constexpr std::uint32_t kind_dlc = 0x0004008C;

// NCSD image (cartridge dump, .3ds/.cci). Partition offsets and lengths
// count the image's media units: 0x200 << flags[6].
constexpr std::uint64_t ncsd_header = 0x200;
constexpr std::uint64_t ncsd_magic = 0x100;       // "NCSD"
constexpr std::uint64_t ncsd_partitions = 0x120;  // 8 x (u32 offset, u32 length)
constexpr std::uint64_t ncsd_unit_shift = 0x18E;  // partition flags[6]
// Larger shifts (media units above 16 MiB) are taken as damage; every image
// seen has 0.
constexpr unsigned ncsd_max_unit_shift = 15;

// CIA header and TMD.
constexpr std::uint64_t cia_head_size = 0x00;    // u32 header size
constexpr std::uint64_t cia_type = 0x04;         // u16 type, u16 version
constexpr std::uint64_t cia_cert_size = 0x08;    // u32 certificate chain size
constexpr std::uint64_t cia_ticket_size = 0x0C;  // u32 ticket size
constexpr std::uint64_t cia_tmd_size = 0x10;     // u32 TMD size
constexpr std::uint64_t cia_meta_size = 0x14;    // u32 meta size
constexpr std::uint64_t cia_header_fields = 0x20;
constexpr std::uint64_t cia_content_size = 0x18;  // u64
constexpr std::uint64_t cia_index = 0x20;
constexpr std::uint64_t cia_index_size = 0x2000;
constexpr std::uint64_t tmd_header = 0xC4;
constexpr std::uint64_t tmd_title_id = 0x4C;  // in the header
constexpr std::uint64_t tmd_version = 0x9C;   // in the header
constexpr std::uint64_t tmd_count = 0x9E;     // in the header
constexpr std::uint64_t tmd_info_sha = 0xA4;  // in the header
constexpr std::uint64_t tmd_info = 0x24;
constexpr std::uint64_t tmdinfos = 64 * tmd_info;
constexpr std::uint64_t tmd_chunk = 0x30;
constexpr std::uint16_t encrypted_content = 0x0001;

// RomFS.
constexpr char romfs_magic[4] = {'I', 'V', 'F', 'C'};
constexpr std::uint64_t ivfc_master_size = 0x08;  // u32 master hash size
constexpr std::uint64_t ivfc_levels = 0x0C;       // 3 x 0x18: u64 offset, u64 size, u32 log2 block size, ...
constexpr std::uint64_t ivfc_level = 0x18;
constexpr std::uint64_t ivfc_level_size = 0x08;  // in a level's entry
constexpr std::uint64_t ivfc_level_log2 = 0x10;  // in a level's entry
constexpr std::uint64_t ivfc_header = 0x5C;
constexpr std::uint64_t ivfc_master = 0x60;

constexpr std::uint64_t sha256_size = 32;

}  // namespace layout

// n rounded up to a multiple of 64.
inline std::uint64_t round64(std::uint64_t n) { return n % 64 == 0 ? n : n + 64 - n % 64; }

// A dump file, read two ways: at explicit offsets, only what the file holds
// (the header readers), and through a cursor with the read-n and skip-n
// primitives of the extraction (a read at the end returns what is left, a
// skip past the end stops there, a negative skip fails).
class dump_file {
public:
    // Opens path; what names the file in the failure ("cia", "dump").
    explicit dump_file(const std::string& path, const std::string& what = "cia");
    // Reads a file opened elsewhere, which must outlive this.
    explicit dump_file(const platform::file& borrowed);
    // The same, for a file still being written, which will be size bytes
    // long: its parts not written yet read as missing.
    dump_file(const platform::file& borrowed, std::uint64_t size);
    // The first bytes of a file of size bytes, held in memory (which must
    // outlive this): the rest reads as missing.
    dump_file(const bytes& first, std::uint64_t size);
    dump_file(const dump_file&) = delete;
    dump_file& operator=(const dump_file&) = delete;

    std::uint64_t size() const { return size_; }
    const std::string& path() const;

    // True when the file holds the n bytes at offset.
    bool holds(std::uint64_t offset, std::uint64_t n) const { return offset <= size_ && n <= size_ - offset; }
    // The n bytes at offset, or nothing when the file does not hold them all
    // (n is a constant or a field checked against the file's size).
    std::optional<bytes> read(std::uint64_t offset, std::uint64_t n) const;
    bool magic_at(std::uint64_t offset, const char (&magic)[5]) const;
    // Reads up to n bytes at offset; fewer only at the end.
    std::size_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
        return file_ ? file_->read_at(offset, dst, n) : read_memory(offset, dst, n);
    }
    // Hint: the file will be read once, front to back.
    void sequential() const {
        if (file_) file_->sequential();
    }

    // The cursor.
    std::uint64_t pos() const { return pos_; }
    std::size_t read(std::uint8_t* dst, std::size_t n);
    // A u32 cut short by the end of the file is formed from the bytes
    // present, 0 if none.
    std::uint32_t u32();
    void seek(std::uint64_t pos) { pos_ = pos < size_ ? pos : size_; }
    void skip(std::int64_t n);

private:
    std::size_t read_memory(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const;

    platform::file owned_;
    const platform::file* file_ = nullptr;
    const bytes* memory_ = nullptr;  // without a file
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
};

// ---- The extraction's walk, lenient: missing bytes read as nothing. Fails
// on a skip that would go backwards (a header size, content size or RomFS
// offset of 0) and where no RomFS can be found.

bool is_ncsd(const dump_file& f);
// The RomFS extent of the game (a CIA's first content, an NCSD image's
// partition 0) or of the DLC (a CIA's largest content), as getromfs and
// getdlcromfs find it; leaves f at its start.
romfs_extent walk_to_romfs(const std::string& path, dump_file& f, target t);

// ---- The header readers, strict: each gives nothing when a field does not
// fit the file.

struct cia_header {
    std::uint64_t headsize = 0;
    std::uint64_t certsize = 0;
    std::uint64_t ticketsize = 0;
    std::uint64_t tmdsize = 0;
    std::uint64_t metasize = 0;
    std::uint64_t content_size = 0;  // the header's u64 at 0x18
    std::uint64_t tmd_at = 0;        // offset of the TMD region
    std::uint64_t contents_at = 0;   // offset of the first content
    bytes index;                     // the content index, as far as the header region holds it
};
// The CIA header, its regions up to the contents within the file.
std::optional<cia_header> read_cia_header(const dump_file& f);
// The same fields where the regions may lie past the end of the file (to
// tell a file cut short); the index is left empty. Nothing when the file
// is shorter than the header's fields or its header size is too small.
std::optional<cia_header> read_cia_fields(const dump_file& f);
// The same, from the first n bytes of a CIA held in memory.
std::optional<cia_header> parse_cia_fields(const std::uint8_t* data, std::size_t n);
// Where a CIA's last region (the meta region, or the contents when it has
// none) ends, by its header: the size of the whole file.
inline std::uint64_t cia_end(const cia_header& h) {
    const std::uint64_t contents_end = h.contents_at + h.content_size;
    return h.metasize == 0 ? contents_end : round64(contents_end) + h.metasize;
}

// The signature and padding before a TMD's header, by signature type; 0 for
// a type that is none of the known ones.
std::uint64_t tmd_signature(std::uint32_t type);

struct chunk_record {
    std::uint32_t id = 0;
    std::uint16_t index = 0;
    std::uint16_t type = 0;
    std::uint64_t size = 0;
    const std::uint8_t* sha256 = nullptr;  // into the tmd's chunks
};

struct tmd {
    std::uint32_t sigtype = 0;
    std::uint64_t header_at = 0;  // file offsets
    std::uint64_t infos_at = 0;
    std::uint64_t chunks_at = 0;
    bytes header;  // tmd_header bytes
    bytes infos;   // tmdinfos bytes
    bytes chunks;  // count * tmd_chunk bytes
    std::size_t count() const { return chunks.size() / layout::tmd_chunk; }
    chunk_record chunk(std::size_t i) const;
    std::uint16_t title_version() const;
    std::uint64_t title_id() const;
};
// The TMD of a known signature type whose header, info and chunk records
// (at least one) lie within its region.
std::optional<tmd> read_tmd(const dump_file& f, const cia_header& h);

struct content {
    std::size_t record = 0;  // its chunk record's place in the TMD
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint16_t type = 0;
};
// The contents the file holds, in order: those the index marks present,
// back to back from the first content's offset; nothing when one runs past
// the end of the file.
std::optional<std::vector<content>> cia_contents(const dump_file& f, const cia_header& h, const tmd& t);

struct ncch_header {
    bytes raw;               // the 0x200 bytes
    std::uint64_t size = 0;  // bytes
    std::uint64_t title_id = 0;
    std::string product_code;  // up to the first NUL
    std::uint8_t flags7 = 0;
    std::uint64_t exefs_off = 0, exefs_size = 0, exefs_hash_size = 0;  // bytes
    std::uint64_t romfsoff = 0, romfssize = 0, romfs_hash_size = 0;    // bytes
};
// The NCCH header at offset at, if the file holds it (its magic not tested).
std::optional<ncch_header> read_ncch(const dump_file& f, std::uint64_t at);
// The same, from n bytes in memory (at least ncch_header of them).
std::optional<ncch_header> parse_ncch(const std::uint8_t* data, std::size_t n);

struct partition {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
// Partition 0 of an NCSD image: at or after its header, at least an NCCH
// header long, within the file (the image's own size at 0x104 is not
// checked: trimmed images end after their last partition).
std::optional<partition> ncsd_partition0(const dump_file& f);

struct ivfc_level {
    std::uint64_t offset = 0;  // from the start of the RomFS
    std::uint64_t size = 0;
    std::uint64_t block_size = 0;
};
struct ivfc {
    std::uint64_t master_size = 0;
    ivfc_level levels[3];  // levels 1, 2, 3
};
// The IVFC header in the first bytes of a RomFS (at least ivfc_header of
// them), with each level's place worked out as the layout above gives it,
// or nothing when it is no IVFC header or its block sizes are outside 2^6
// to 2^24.
std::optional<ivfc> parse_ivfc(const std::uint8_t* header, std::size_t n);

}  // namespace engine::detail
