// The extended header and the ExeFS of an NCCH container (engine/exefs.hpp).
//
// Layouts from the public 3dbrew pages NCCH, NCCH/Extended Header and ExeFS
// (the NCCH header's fields are in dumplayout.hpp):
//
//   Extended header: right after the NCCH header, the size at its 0x180; the
//   system control info first: 0x00 application title (8 bytes), 0x0D flags,
//   bit 0 "compress ExeFS code", bit 1 "SD application". The access
//   descriptor (0x400 bytes) follows it.
//
//   ExeFS header (0x200 bytes): 10 file headers of 16 bytes (name, 8 bytes
//   of ASCII padded with zeros; u32 offset from the end of the header; u32
//   size), an unused header all zeros; at 0xC0 the SHA-256 of each file's
//   bytes, in reverse order: that of file 0 at 0x1E0, of file i at 0x1E0 -
//   0x20 * i.
//
// The backward LZ form of .code is described with decompress_code.
#include "engine/exefs.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "core/byteorder.hpp"
#include "core/digest.hpp"
#include "dump/dumplayout.hpp"
#include "engine/error.hpp"

namespace engine {
namespace {

namespace l = detail::layout;
using detail::le32;
using detail::le64;

constexpr std::uint64_t exefs_header = 0x200;
constexpr std::size_t exefs_entries = 10;
constexpr std::uint64_t system_control_info = 0x200;
constexpr std::uint64_t extended_header_max = 0x800;
constexpr std::uint64_t access_descriptor = 0x400;

// n bytes at offset of the dump or head, or nothing when it does not hold them.
using reader = std::function<std::optional<bytes>(std::uint64_t offset, std::uint64_t n)>;

bool same_sha256(const std::uint8_t* data, std::size_t n, const std::uint8_t* expected) {
    const detail::sha256_digest digest = detail::sha256_of(data, n);
    return std::memcmp(digest.data(), expected, l::sha256_size) == 0;
}

// Where the game's NCCH container starts: a cartridge image's partition 0,
// or a CIA's first content.
std::uint64_t first_container(const reader& read) {
    const auto ncsd = read(0, l::ncsd_header);
    if (ncsd && std::memcmp(ncsd->data() + l::ncsd_magic, "NCSD", 4) == 0) {
        const unsigned shift = (*ncsd)[l::ncsd_unit_shift];
        if (shift > l::ncsd_max_unit_shift) fail("ncsd: media unit out of range");
        return std::uint64_t{le32(ncsd->data() + l::ncsd_partitions)} * (l::media_unit << shift);
    }
    const auto fields = read(0, l::cia_header_fields);
    if (!fields) fail("cia: the header is cut short");
    const std::uint8_t* c = fields->data();
    return detail::round64(le32(c)) + detail::round64(le32(c + 0x08)) + detail::round64(le32(c + 0x0C)) +
           detail::round64(le32(c + 0x10));
}

std::vector<exefs_file> parse_exefs(const bytes& exefs) {
    std::vector<exefs_file> files;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    for (std::size_t i = 0; i < exefs_entries; ++i) {
        const std::uint8_t* h = exefs.data() + 16 * i;
        if (std::all_of(h, h + 16, [](std::uint8_t b) { return b == 0; })) continue;
        std::size_t length = 0;
        while (length < 8 && h[length] != 0) ++length;
        if (length == 0 || !std::all_of(h, h + length, [](std::uint8_t b) { return b > 0x20 && b < 0x7F; }) ||
            !std::all_of(h + length, h + 8, [](std::uint8_t b) { return b == 0; }))
            fail("exefs: a file header whose name is not ASCII padded with zeros");
        std::string name(reinterpret_cast<const char*>(h), length);
        const std::uint64_t offset = le32(h + 8);
        const std::uint64_t size = le32(h + 12);
        if (offset > exefs.size() - exefs_header || size > exefs.size() - exefs_header - offset)
            fail("exefs: " + name + " lies past the end of the ExeFS");
        for (const exefs_file& f : files)
            if (f.name == name) fail("exefs: two files named " + name);
        for (const auto& [at, n] : extents)
            if (size != 0 && offset < at + n && at < offset + size) fail("exefs: two files overlap");
        if (size != 0) extents.emplace_back(offset, size);
        const std::uint8_t* data = exefs.data() + exefs_header + offset;
        if (!same_sha256(data, static_cast<std::size_t>(size), exefs.data() + 0x1E0 - 0x20 * i))
            fail("exefs: " + name + " does not match its SHA-256");
        files.push_back({std::move(name), bytes(data, data + size)});
    }
    return files;
}

executable read_from(const reader& read) {
    const std::uint64_t at = first_container(read);
    const auto header = read(at, l::ncch_header);
    if (!header || std::memcmp(header->data() + l::ncch_magic, "NCCH", 4) != 0)
        fail("ncch: no NCCH container where the game's should be");
    const std::uint8_t* h = header->data();
    if ((h[l::ncch_flags7] & l::nocrypto) == 0) fail("ncch: the container is encrypted");
    executable x;
    x.title_id = le64(h + l::ncch_title_id);

    const std::uint64_t extended_size = le32(h + l::ncch_ext_size);
    if (extended_size < system_control_info || extended_size > extended_header_max) fail("ncch: no extended header");
    auto extended = read(at + l::ncch_header, extended_size);
    if (!extended) fail("ncch: the extended header lies past the end");
    if (!same_sha256(extended->data(), extended->size(), h + l::ncch_ext_sha))
        fail("ncch: the extended header does not match its SHA-256");
    x.code_compressed = ((*extended)[code_flags_at] & code_compressed_flag) != 0;
    x.extended_header = std::move(*extended);

    const std::uint64_t exefs_at = std::uint64_t{le32(h + l::ncch_exefs_off)} * l::media_unit;
    const std::uint64_t exefs_size = std::uint64_t{le32(h + l::ncch_exefs_size)} * l::media_unit;
    if (exefs_size < exefs_header) fail("ncch: no ExeFS");
    if (exefs_size > exefs_limit) fail("ncch: the ExeFS is too large");
    if (exefs_at < l::ncch_header + extended_size) fail("ncch: the ExeFS overlaps the headers");
    if (exefs_at >= l::ncch_header + extended_size + access_descriptor) {
        auto descriptor = read(at + l::ncch_header + extended_size, access_descriptor);
        if (descriptor) x.access_descriptor = std::move(*descriptor);
    }
    const auto exefs = read(at + exefs_at, exefs_size);
    if (!exefs) fail("ncch: the ExeFS lies past the end");
    x.files = parse_exefs(*exefs);
    return x;
}

}  // namespace

const exefs_file* executable::find(std::string_view name) const {
    for (const exefs_file& f : files)
        if (f.name == name) return &f;
    return nullptr;
}

executable read_executable(const std::string& path) {
    const detail::dump_file f(path);
    return read_from([&f](std::uint64_t offset, std::uint64_t n) { return f.read(offset, n); });
}

executable read_executable(std::span<const std::uint8_t> head) {
    return read_from([head](std::uint64_t offset, std::uint64_t n) -> std::optional<bytes> {
        if (offset > head.size() || n > head.size() - offset) return std::nullopt;
        const auto from = head.begin() + static_cast<std::ptrdiff_t>(offset);
        return bytes(from, from + static_cast<std::ptrdiff_t>(n));
    });
}

bytes code_bin(const executable& x) {
    const exefs_file* code = x.find(".code");
    if (code == nullptr) fail("exefs: no .code");
    return x.code_compressed ? decompress_code(code->data) : code->data;
}

bytes decompress_code(std::span<const std::uint8_t> in) {
    const std::size_t n = in.size();
    if (n < 8) fail("code: too short for its footer");
    const std::uint32_t bounds = le32(in.data() + n - 8);
    const std::uint64_t top = bounds & 0xFFFFFF;  // compressed part, footer included
    const std::uint64_t bottom = bounds >> 24;    // footer and its padding
    if (bottom < 8 || bottom > top || top > n) fail("code: a footer that does not fit");
    const std::uint64_t size = n + std::uint64_t{le32(in.data() + n - 4)};
    const std::uint64_t stop = n - top;
    // each token of at most two bytes and an eighth of a flag gives at most 18
    if (size > code_limit || size - stop > 9 * (top - bottom)) fail("code: a decompressed size out of range");

    bytes out(static_cast<std::size_t>(size), 0);
    std::copy(in.begin(), in.end(), out.begin());
    std::uint64_t read = n - bottom;
    std::uint64_t write = size;
    while (read > stop) {
        std::uint8_t flags = in[static_cast<std::size_t>(--read)];
        for (int bit = 0; bit < 8 && read > stop; ++bit, flags = static_cast<std::uint8_t>(flags << 1)) {
            if ((flags & 0x80) == 0) {
                --read;
                if (write == 0 || write - 1 < read) fail("code: a write would overtake the reading");
                out[static_cast<std::size_t>(--write)] = in[static_cast<std::size_t>(read)];
                continue;
            }
            if (read - stop < 2) fail("code: a copy cut short");
            read -= 2;
            const std::uint32_t v = in[static_cast<std::size_t>(read)] | in[static_cast<std::size_t>(read + 1)] << 8;
            const std::uint64_t length = (v >> 12) + 3;
            const std::uint64_t distance = (v & 0xFFF) + 3;
            if (write < length || write - length < read) fail("code: a write would overtake the reading");
            if (write - 1 + distance >= size) fail("code: a copy from past the end");
            for (std::uint64_t k = 0; k < length; ++k) {
                --write;
                out[static_cast<std::size_t>(write)] = out[static_cast<std::size_t>(write + distance)];
            }
        }
    }
    if (write != stop) fail("code: the decompressed bytes do not fill the code");
    return out;
}

}  // namespace engine
