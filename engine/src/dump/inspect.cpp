// The verdict on a refused dump, from its headers, read through the
// engine's one reader of CIA, TMD, NCSD and NCCH layouts (dumplayout.hpp,
// where the layouts are described). Every offset and size read from the
// file is checked against the file's size before it is used.
#include "engine/inspect.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dump/dumplayout.hpp"
#include "engine/error.hpp"

namespace engine {
namespace {

namespace l = detail::layout;
using headers = detail::dump_file;

inspection answer(verdict v, std::optional<std::uint64_t> title_id = std::nullopt) {
    inspection found;
    found.verdict = v;
    found.title_id = title_id;
    return found;
}

// The verdict with what the NCCH header tells of the title.
inspection with_title(inspection found, const detail::ncch_header& header) {
    found.product_code = header.product_code;
    return found;
}

// The NCCH container at `at`, which may take `room` bytes (its CIA content
// or NCSD partition, both within the file), for the row of t. Its header
// carries "NCCH". encrypted: the CIA's TMD marks the content encrypted.
inspection ncch_checks(const headers& h, const detail::ncch_header& header, std::uint64_t at, std::uint64_t room,
                       target t, bool encrypted) {
    const std::uint64_t title_id = header.title_id;

    // Fields that do not fit: the content's size, its RomFS.
    const std::uint64_t size = header.size;
    const std::uint64_t romfsoff = header.romfsoff;
    const std::uint64_t romfssize = header.romfssize;
    if (size < l::ncch_header || size > room) return answer(verdict::not_a_dump, title_id);
    if (romfssize > 0 && (romfsoff < l::ncch_header || romfsoff > size || romfssize > size - romfsoff))
        return answer(verdict::not_a_dump, title_id);

    if (encrypted) return answer(verdict::encrypted_cia, title_id);

    // Another kind of title than the row asks for.
    const auto kind = static_cast<std::uint32_t>(title_id >> 32);
    if (t == target::game && kind == l::kind_update) return answer(verdict::update, title_id);
    if (t == target::game && kind == l::kind_dlc) return answer(verdict::dlc, title_id);
    if (t == target::dlc && kind == l::kind_game) return answer(verdict::game, title_id);
    if (t == target::dlc && kind == l::kind_update) return answer(verdict::update, title_id);

    const std::uint8_t flags = header.flags7;
    if ((flags & l::seedcrypto) != 0) return answer(verdict::seed, title_id);
    if ((flags & l::nocrypto) == 0) return answer(verdict::encrypted, title_id);
    // romfsoff + 4 lies within the content, which lies within the file
    const auto magic = romfssize >= 4 ? h.read(at + romfsoff, 4) : std::nullopt;
    if (!magic || std::memcmp(magic->data(), l::romfs_magic, 4) != 0) return answer(verdict::bad_decryption, title_id);
    return answer(verdict::other_version, title_id);
}

inspection ncch_verdict(const headers& h, std::uint64_t at, std::uint64_t room, target t, bool encrypted) {
    const auto header = detail::read_ncch(h, at);
    if (!header) return answer(verdict::not_a_dump);
    return with_title(ncch_checks(h, *header, at, room, t, encrypted), *header);
}

inspection ncsd_verdict(const headers& h, target t) {
    const auto p = detail::ncsd_partition0(h);
    if (!p || !h.magic_at(p->offset + l::ncch_magic, "NCCH")) return answer(verdict::not_a_dump);
    return ncch_verdict(h, p->offset, p->length, t, false);
}

inspection cia_verdict(const headers& h, target t) {
    const auto header = detail::read_cia_header(h);
    if (!header) return answer(verdict::not_a_dump);
    const auto tmd = detail::read_tmd(h, *header);
    if (!tmd) return answer(verdict::not_a_dump);
    const auto contents = detail::cia_contents(h, *header, *tmd);
    if (!contents || contents->empty()) return answer(verdict::not_a_dump);

    // The content the row reads: the first, or the largest (the first of
    // equals) for the DLC.
    using content = detail::content;
    const content read = t == target::game
                             ? contents->front()
                             : *std::max_element(contents->begin(), contents->end(),
                                                 [](const content& a, const content& b) { return a.size < b.size; });
    if (read.size < l::ncch_header) return answer(verdict::not_a_dump);
    if (!h.magic_at(read.offset + l::ncch_magic, "NCCH")) return answer(verdict::encrypted_cia);
    inspection found = ncch_verdict(h, read.offset, read.size, t, (read.type & l::encrypted_content) != 0);
    // an installed title's version is the TMD's
    found.title_version = tmd->title_version();
    found.installed_title_id = tmd->title_id();
    return found;
}

}  // namespace

inspection inspect_dump(const std::string& path, target t, progress& p) {
    inspection found;
    {
        const headers h(path, "dump");
        found = detail::is_ncsd(h) ? ncsd_verdict(h, t) : cia_verdict(h, t);
    }
    if (found.verdict != verdict::other_version) return found;
    // a good dump of another version, or one whose own hashes fail
    found.faults = find_hash_faults(path, p);
    for (const hash_fault& f : found.faults) found.failures.push_back(describe(f));
    if (!found.failures.empty()) found.verdict = verdict::damaged;
    return found;
}

const char* verdict_word(verdict v) {
    switch (v) {
        case verdict::not_a_dump:
            return "not-a-dump";
        case verdict::encrypted_cia:
            return "encrypted-cia";
        case verdict::update:
            return "update";
        case verdict::dlc:
            return "dlc";
        case verdict::game:
            return "game";
        case verdict::seed:
            return "seed";
        case verdict::encrypted:
            return "encrypted";
        case verdict::bad_decryption:
            return "bad-decryption";
        case verdict::damaged:
            return "damaged";
        case verdict::other_version:
            return "other-version";
    }
    return "not-a-dump";
}

std::optional<char> product_region(const std::string& product_code) {
    // "CTR-P-ABCE", perhaps followed by more parts ("-EUR-1")
    constexpr std::size_t letter = 9;
    if (product_code.size() <= letter || product_code.compare(0, 4, "CTR-") != 0 || product_code[5] != '-')
        return std::nullopt;
    if (product_code.size() > letter + 1 && product_code[letter + 1] != '-') return std::nullopt;
    const char region = product_code[letter];
    if (std::strchr("JEPKCW", region) == nullptr || region == '\0') return std::nullopt;
    return region;
}

std::string version_text(std::uint16_t title_version) {
    const unsigned major = title_version >> 10;
    const unsigned minor = (title_version >> 4) & 0x3F;
    const unsigned micro = title_version & 0xF;
    char text[16];
    if (micro != 0)
        std::snprintf(text, sizeof text, "v%u.%u.%u", major, minor, micro);
    else
        std::snprintf(text, sizeof text, "v%u.%u", major, minor);
    return text;
}

}  // namespace engine
