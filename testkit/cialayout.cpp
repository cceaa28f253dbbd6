/*
 * Joins the regions of a CIA in file order, padding the four leading ones to 64 bytes, and takes
 * their bytes as given without reading any size field.
 */
#include "testkit/cialayout.hpp"

namespace testkit {
namespace {

void pad64(bytes& out, std::uint8_t fill) { out.resize((out.size() + 63) / 64 * 64, fill); }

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
        // Taken before the content is appended; contents have no padding between them, so each
        // offset is the previous one plus that content's size.
        if (content_offsets != nullptr) content_offsets->push_back(out.size());
        out.insert(out.end(), c.begin(), c.end());
    }
    if (r.contents_fill) pad64(out, *r.contents_fill);
    out.insert(out.end(), r.meta.begin(), r.meta.end());
    return out;
}

}  // namespace testkit
