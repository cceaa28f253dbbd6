#include "testkit/cialayout.hpp"

#include <algorithm>

namespace testkit {
namespace {

void pad64(bytes& out, std::uint8_t fill) { out.resize((out.size() + 63) / 64 * 64, fill); }

void put_be(bytes& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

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
        if (content_offsets != nullptr) content_offsets->push_back(out.size());
        out.insert(out.end(), c.begin(), c.end());
    }
    if (r.contents_fill) pad64(out, *r.contents_fill);
    out.insert(out.end(), r.meta.begin(), r.meta.end());
    return out;
}

bytes layout_tmd(std::uint64_t title_id, const std::vector<tmd_chunk>& chunks, std::uint8_t fill,
                 const bytes& signature) {
    bytes t(tmd_chunks_at + tmd_chunk_size * chunks.size(), fill);
    put_be(t, 0, 0x00010004, 4);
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

}  // namespace testkit
