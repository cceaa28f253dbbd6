// The one writer of a CIA file's layout for test dumps (the CIA fixtures,
// the fuzz seeds and the demo's sample dumps): regions given whole, laid end
// to end as the console has them, and the TMD among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

}  // namespace testkit
