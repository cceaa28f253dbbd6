/*
 * Joins raw regions into CIA, TMD, ExeFS, NCCH and NCSD images, deriving offset and size fields
 * from where the regions land. Optional values in the region structs replace derived ones, so an
 * image can state sizes that differ from its data. Each layout function returns a new buffer and
 * computes no hashes. Numbers are big-endian in the TMD and little-endian in the ExeFS, NCCH and
 * NCSD.
 */
#include "testkit/cialayout.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testkit {
namespace {

void pad64(bytes& out, std::uint8_t fill) { out.resize((out.size() + 63) / 64 * 64, fill); }

// Writes the most significant byte first: 0x1234 at width 2 gives 12 34. Neither this nor put_le
// grows the buffer, so the field must already lie inside it.
void put_be(bytes& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

void put_le(bytes& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Overwrites what is there and grows the buffer with zeros if needed; callers wanting another fill
// resize first.
void put(bytes& b, std::size_t at, const bytes& region) {
    if (b.size() < at + region.size()) b.resize(at + region.size());
    std::copy(region.begin(), region.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

std::size_t align(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }
// Counts a partial unit as a whole one: 513 bytes are 2 units, 0 bytes are 0.
std::uint32_t units(std::size_t n) { return static_cast<std::uint32_t>(align(n, media_unit) / media_unit); }

// Padding counts from the start of the buffer, so regions stay aligned as long as each is added
// this way. An empty region then adds nothing.
void add(bytes& out, const bytes& region, std::uint8_t fill) {
    out.insert(out.end(), region.begin(), region.end());
    pad64(out, fill);
}

}  // namespace

bytes layout_cia(const cia_regions& r, std::vector<std::uint64_t>* content_offsets) {
    bytes out;
    add(out, r.header, r.header_fill);
    add(out, r.certs, r.certs_fill);
    add(out, r.ticket, r.ticket_fill);
    add(out, r.tmd, r.tmd_fill);
    if (content_offsets != nullptr) content_offsets->clear();
    for (const bytes& c : r.contents) {
        // The offset is taken before the content is appended. Contents follow each other without
        // padding.
        if (content_offsets != nullptr) content_offsets->push_back(out.size());
        out.insert(out.end(), c.begin(), c.end());
    }
    // Without a contents_fill the meta region starts right after the last content byte.
    if (r.contents_fill) pad64(out, *r.contents_fill);
    out.insert(out.end(), r.meta.begin(), r.meta.end());
    return out;
}

bytes layout_tmd(std::uint64_t title_id, const std::vector<tmd_chunk>& chunks, std::uint8_t fill,
                 const bytes& signature) {
    // Whatever is not written below keeps the fill, including the rest of each chunk after its
    // first 16 bytes.
    bytes t(tmd_chunks_at + tmd_chunk_size * chunks.size(), fill);
    put_be(t, 0, 0x00010004, 4);
    // At most 0x100 bytes are taken; a shorter signature leaves fill behind it.
    std::copy_n(signature.begin(), std::min<std::size_t>(signature.size(), 0x100), t.begin() + 4);
    put_be(t, tmd_header_at + tmd_title_id, title_id, 8);
    put_be(t, tmd_header_at + tmd_content_count, chunks.size(), 2);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::size_t at = tmd_chunks_at + tmd_chunk_size * i;
        put_be(t, at, chunks[i].id, 4);
        put_be(t, at + 4, chunks[i].index, 2);
        put_be(t, at + 6, chunks[i].type, 2);
        put_be(t, at + 8, chunks[i].size, 8);
    }
    return t;
}

bytes layout_exefs(const std::vector<exefs_file>& files) {
    // Ten entries of 16 bytes use 160 bytes of the 512-byte header.
    if (files.size() > 10) throw std::invalid_argument("testkit: more than 10 ExeFS files");
    bytes out(media_unit, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& name = files[i].name;
        // Names are cut to 8 bytes with no terminator; shorter ones end in zeros.
        std::copy_n(name.begin(), std::min<std::size_t>(8, name.size()),
                    out.begin() + static_cast<std::ptrdiff_t>(16 * i));
        // Offsets count from the end of the header and must be read before the data is appended.
        // After a first file of 100 bytes, the second is at 512.
        put_le(out, 16 * i + 8, out.size() - media_unit, 4);
        put_le(out, 16 * i + 12, files[i].data.size(), 4);
        out.insert(out.end(), files[i].data.begin(), files[i].data.end());
        out.resize(align(out.size(), media_unit), 0);
    }
    return out;
}

bytes layout_ncch(const ncch_regions& r) {
    bytes out = r.header;
    out.resize(media_unit, r.fill);
    put(out, media_unit, r.extended);
    std::size_t end = out.size();
    const std::uint32_t exefs_at = r.exefs_at.value_or(units(end));
    if (!r.exefs.empty()) {
        // Fills the gap before the ExeFS with r.fill, since put would leave zeros there.
        out.resize(std::size_t{exefs_at} * media_unit, r.fill);
        put(out, std::size_t{exefs_at} * media_unit, r.exefs);
        end = std::max(end, std::size_t{exefs_at} * media_unit + r.exefs.size());
    }
    const std::uint32_t romfs_at =
        r.romfs_at.value_or(static_cast<std::uint32_t>(align(end, r.romfs_align) / media_unit));
    const std::size_t romfs_from = std::size_t{romfs_at} * media_unit;
    // A stated size is raised to hold the header and ExeFS but not the RomFS, which is cut
    // instead. With 3 units and a 2048-byte RomFS at unit 1, the image is 1536 bytes and holds
    // 1024 of it.
    const std::size_t size = r.content_units
                                 ? std::max({std::size_t{*r.content_units} * media_unit, std::size_t{media_unit}, end})
                                 : std::max(end, align(romfs_from + r.romfs.size(), media_unit));
    out.resize(size, r.fill);
    if (romfs_from < size)
        std::copy_n(r.romfs.begin(), std::min(r.romfs.size(), size - romfs_from),
                    out.begin() + static_cast<std::ptrdiff_t>(romfs_from));

    std::memcpy(out.data() + 0x100, r.magic ? "NCCH" : "XXXX", 4);
    // A stated size is stored as given, even where the image had to be larger.
    put_le(out, 0x104, r.content_units.value_or(static_cast<std::uint32_t>(size / media_unit)), 4);
    put_le(out, 0x180, r.extended_hashed, 4);
    const bool exefs = !r.exefs.empty();
    put_le(out, 0x1A0, exefs ? exefs_at : 0, 4);
    put_le(out, 0x1A4, exefs ? units(r.exefs.size()) : 0, 4);
    put_le(out, 0x1A8, exefs ? r.exefs_hashed : 0, 4);
    put_le(out, 0x1B0, romfs_at, 4);
    put_le(out, 0x1B4, r.romfs_units.value_or(units(r.romfs.size())), 4);
    put_le(out, 0x1B8, r.romfs_hashed, 4);
    return out;
}

bytes layout_ncsd(const ncsd_regions& r) {
    constexpr std::size_t partitions_at = 0x4000;
    const std::size_t unit = media_unit << r.unit_shift;
    bytes out = r.header;
    out.resize(media_unit, r.fill);
    out.insert(out.end(), r.card_info.begin(), r.card_info.end());
    // Card info reaching past 0x4000 is cut off here, so the partitions keep their place.
    out.resize(partitions_at, r.fill);
    std::memcpy(out.data() + 0x100, "NCSD", 4);
    out[0x188 + 6] = r.unit_shift;
    std::size_t at = align(partitions_at, unit);
    for (std::size_t i = 0; i < r.partitions.size(); ++i) {
        const auto& p = r.partitions[i];
        const std::uint64_t length = p.length.value_or(p.ncch.size());
        // The table has eight entries; further partitions are placed in the image but not listed.
        if (i < 8) {
            put_le(out, 0x120 + 8 * i, at / unit, 4);
            put_le(out, 0x124 + 8 * i, align(length, unit) / unit, 4);
            put_le(out, 0x190 + 8 * i, p.id, 8);
        }
        // Brings the image to exactly the partition's start, filling a gap or cutting a previous
        // image longer than its stated length.
        out.resize(at, r.fill);
        out.insert(out.end(), p.ncch.begin(), p.ncch.end());
        at = align(at + length, unit);
    }
    out.resize(align(out.size(), unit), r.fill);
    // The total is known only after the last partition is padded; it stays 0 when there are none.
    put_le(out, 0x104, r.partitions.empty() ? 0 : out.size() / unit, 4);
    return out;
}

}  // namespace testkit
