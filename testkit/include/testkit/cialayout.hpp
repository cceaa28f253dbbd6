// The one writer of a CIA file's layout for test dumps (the CIA fixtures,
// the fuzz seeds and the demo's sample dumps): regions given whole, laid end
// to end as the console has them.
#pragma once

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

}  // namespace testkit
