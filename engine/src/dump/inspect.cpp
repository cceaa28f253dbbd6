// The verdict on a refused dump, from its headers, read through the
// engine's one reader of CIA, TMD, NCSD and NCCH layouts (dumplayout.hpp,
// where the layouts are described). Every offset and size read from the
// file is checked against the file's size before it is used.
#include "engine/inspect.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dump/dumplayout.hpp"
#include "engine/error.hpp"

namespace engine {
namespace {

namespace l = detail::layout;
using headers = detail::dumpfile;

inspection answer(verdict v, std::optional<std::uint64_t> titleid = std::nullopt) { return {v, titleid, {}}; }

// The NCCH container at `at`, which may take `room` bytes (its CIA content
// or NCSD partition, both within the file), for the row of t. Its header
// carries "NCCH". encrypted: the CIA's TMD marks the content encrypted.
inspection ncchverdict(const headers& h, std::uint64_t at, std::uint64_t room, target t, bool encrypted) {
    const auto header = detail::readncch(h, at);
    if (!header) return answer(verdict::notadump);
    const std::uint64_t titleid = header->titleid;

    // Fields that do not fit: the content's size, its RomFS.
    const std::uint64_t size = header->size;
    const std::uint64_t romfsoff = header->romfsoff;
    const std::uint64_t romfssize = header->romfssize;
    if (size < l::ncchheader || size > room) return answer(verdict::notadump, titleid);
    if (romfssize > 0 && (romfsoff < l::ncchheader || romfsoff > size || romfssize > size - romfsoff))
        return answer(verdict::notadump, titleid);

    if (encrypted) return answer(verdict::encryptedcia, titleid);

    // Another kind of title than the row asks for.
    const auto kind = static_cast<std::uint32_t>(titleid >> 32);
    if (t == target::game && kind == l::kindupdate) return answer(verdict::update, titleid);
    if (t == target::game && kind == l::kinddlc) return answer(verdict::dlc, titleid);
    if (t == target::dlc && kind == l::kindgame) return answer(verdict::game, titleid);
    if (t == target::dlc && kind == l::kindupdate) return answer(verdict::update, titleid);

    const std::uint8_t flags = header->flags7;
    if ((flags & l::seedcrypto) != 0) return answer(verdict::seed, titleid);
    if ((flags & l::nocrypto) == 0) return answer(verdict::encrypted, titleid);
    // romfsoff + 4 lies within the content, which lies within the file
    const auto magic = romfssize >= 4 ? h.read(at + romfsoff, 4) : std::nullopt;
    if (!magic || std::memcmp(magic->data(), l::romfsmagic, 4) != 0) return answer(verdict::baddecryption, titleid);
    return answer(verdict::otherversion, titleid);
}

inspection ncsdverdict(const headers& h, target t) {
    const auto p = detail::ncsdpartition0(h);
    if (!p || !h.magicat(p->offset + l::ncchmagic, "NCCH")) return answer(verdict::notadump);
    return ncchverdict(h, p->offset, p->length, t, false);
}

inspection ciaverdict(const headers& h, target t) {
    const auto header = detail::readciaheader(h);
    if (!header) return answer(verdict::notadump);
    const auto tmd = detail::readtmd(h, *header);
    if (!tmd) return answer(verdict::notadump);
    const auto contents = detail::ciacontents(h, *header, *tmd);
    if (!contents || contents->empty()) return answer(verdict::notadump);

    // The content the row reads: the first, or the largest (the first of
    // equals) for the DLC.
    using content = detail::content;
    const content read = t == target::game
                             ? contents->front()
                             : *std::max_element(contents->begin(), contents->end(),
                                                 [](const content& a, const content& b) { return a.size < b.size; });
    if (read.size < l::ncchheader) return answer(verdict::notadump);
    if (!h.magicat(read.offset + l::ncchmagic, "NCCH")) return answer(verdict::encryptedcia);
    return ncchverdict(h, read.offset, read.size, t, (read.type & l::encryptedcontent) != 0);
}

}  // namespace

inspection inspectdump(const std::string& path, target t, progress& p) {
    inspection found;
    {
        const headers h(path, "dump");
        found = detail::isncsd(h) ? ncsdverdict(h, t) : ciaverdict(h, t);
    }
    if (found.verdict != verdict::otherversion) return found;
    // a good dump of another version, or one whose own hashes fail
    found.failures = checkdumphashes(path, p);
    if (!found.failures.empty()) found.verdict = verdict::damaged;
    return found;
}

const char* verdictword(verdict v) {
    switch (v) {
        case verdict::notadump:
            return "not-a-dump";
        case verdict::encryptedcia:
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
        case verdict::baddecryption:
            return "bad-decryption";
        case verdict::damaged:
            return "damaged";
        case verdict::otherversion:
            return "other-version";
    }
    return "not-a-dump";
}

}  // namespace engine
