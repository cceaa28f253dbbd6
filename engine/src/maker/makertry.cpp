// The trial of a made patch on a dump, as the programs apply it.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/digest.hpp"
#include "dump/dump_romfs.hpp"
#include "dump/dumplayout.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/integrity.hpp"
#include "engine/maker.hpp"
#include "engine/qmpatch.hpp"
#include "maker/makerchecks.hpp"
#include "maker/makerfiles.hpp"
#include "platform/fileread.hpp"
#include "platform/paths.hpp"

namespace engine {
namespace {

namespace l = detail::layout;
using detail::in_quotes;
using detail::named;
using detail::target_words;
using detail::writing;

// MD5 of a stream of bytes, as text.
class md5_stream {
public:
    void update(const std::uint8_t* data, std::size_t n) { digest_.update(data, n); }
    std::string hex() {
        const detail::md5_digest d = digest_.finish();
        return detail::to_hex(d);
    }

private:
    detail::md5 digest_;
};

// The MD5 and size of a whole file, read a chunk at a time.
std::pair<std::string, std::uint64_t> file_md5(const platform::file& f) {
    md5_stream digest;
    constexpr std::size_t chunk = std::size_t{1} << 20;
    bytes buffer(chunk);
    std::uint64_t at = 0;
    for (std::size_t got; (got = f.read_at(at, buffer.data(), chunk)) > 0; at += got) digest.update(buffer.data(), got);
    return {digest.hex(), at};
}

// True when head is what a head piece is: the start of a CIA, up to the
// RomFS of one of its NCCH contents, which starts exactly where head ends.
// (A patch file decrypted under the right key but another IV differs in its
// first 16 bytes only: the head's CIA header, which this tells.)
bool head_fits(const bytes& head) {
    const auto h = detail::parse_cia_fields(head.data(), head.size());
    if (!h) return false;
    for (std::uint64_t at = h->contents_at; at < head.size();) {
        const auto n = detail::parse_ncch(head.data() + at, head.size() - at);
        if (!n || std::memcmp(n->raw.data() + l::ncch_magic, "NCCH", 4) != 0) return false;
        if (n->romfsoff != 0 && n->romfsoff == head.size() - at) return true;
        if (n->size == 0) return false;
        at += n->size;
    }
    return false;
}

bool is_bsdiff(const bytes& delta) {
    return std::string_view(reinterpret_cast<const char*>(delta.data()), std::min<std::size_t>(delta.size(), 8)) ==
           "BSDIFF40";
}

// The pieces applied to original: digested, written to out_path when it is
// not empty, and kept there only when the result passes every check asked
// for.
tried_patch try_patch(target t, const std::string& original, const patch_pieces& p, const std::string& source,
                      const std::string& out_path, const progress_report& progress, const std::string& translated) {
    if (!is_bsdiff(p.romfs_patch)) fail(source + " : le delta " + target_words(t) + " n'est pas un delta BSDIFF40");
    tried_patch out;
    if (progress) progress("digesting", 0, 0);
    out.romfs_md5 = romfs_digest(original, t);
    std::optional<std::pair<std::string, std::uint64_t>> expected;
    if (!translated.empty()) expected = file_md5(detail::open_input("TRADUIT", translated));
    md5_stream digest;
    std::optional<detail::maker_pending> file;
    const std::string folder = detail::folder_of(out_path);
    if (!out_path.empty()) writing(folder, [&] { file.emplace(folder, "patch-maker"); });
    const auto put = [&](const std::uint8_t* data, std::size_t n) {
        digest.update(data, n);
        if (file) writing(folder, [&] { file->write(data, n); });
        out.size += n;
    };
    put(p.head.data(), p.head.size());
    const std::uint64_t new_size = delta_new_size(p.romfs_patch);
    if (progress) progress("applying", 0, new_size);
    std::uint64_t done = 0;
    bool written = true;
    try {
        detail::dump_romfs old(original, t);
        apply_bsdiff(old, p.romfs_patch, [&](const std::uint8_t* data, std::size_t n) {
            written = false;
            put(data, n);
            written = true;
            done += n;
            if (progress) progress("applying", done, new_size);
        });
    } catch (const error& e) {
        if (e.cancelled() || !written) throw;
        fail(std::string("le delta ") + target_words(t) + " de " + source + " ne s'applique pas à " +
             named("ORIGINAL", original) +
             (e.code() ? " : " + detail::cause_words(e) : std::string(" : il est abîmé, ou fait pour un autre dump")));
    }
    put(p.foot.data(), p.foot.size());
    out.md5 = digest.hex();
    if (expected) out.same_as_translated = expected->first == out.md5 && expected->second == out.size;
    if (file) {
        writing(folder, [&] { file->settle(); });
        if (presents_as_cia_for_checks(file->path())) {
            out.hashes.emplace();
            for (const hash_fault& f : find_hash_faults(file->path())) out.hashes->push_back(detail::hash_words(f));
        }
        // what fails a check is not kept
        if ((!out.hashes || out.hashes->empty()) && out.same_as_translated != false) {
            writing(folder, [&] { file->commit(out_path); });
            out.written = true;
        }
    }
    return out;
}

void check_output_path(const std::vector<std::pair<const char*, std::string>>& inputs, const std::string& out_path,
                       const making_rules& rules) {
    if (out_path.empty()) return;
    detail::file_name_of("SORTIE", out_path);
    detail::check_outputs(inputs, {{"SORTIE", out_path}}, rules);
    detail::need_folder("SORTIE", out_path);
}

}  // namespace

tried_patch try_pieces(target t, const std::string& original, const std::string& folder, const std::string& out_path,
                       const progress_report& progress, const making_rules& rules, const std::string& translated) {
    detail::examine("ORIGINAL", original, t, false);
    if (!translated.empty()) detail::open_input("TRADUIT", translated);
    const piece_names names = piece_files(t);
    std::error_code ec;
    const auto status = std::filesystem::status(detail::utf8_path(folder), ec);
    if (status.type() == std::filesystem::file_type::not_found) fail(named("DOSSIER", folder) + " n'existe pas");
    if (status.type() != std::filesystem::file_type::directory)
        fail(named("DOSSIER", folder) + " n'est pas un dossier : il faut le dossier des pièces");
    std::vector<std::pair<const char*, std::string>> inputs = {{"ORIGINAL", original}};
    for (const char* piece : {names.romfs_patch, names.head, names.foot})
        inputs.emplace_back(piece, detail::joined(folder, piece));
    if (!translated.empty()) inputs.emplace_back("TRADUIT", translated);
    check_output_path(inputs, out_path, rules);
    patch_pieces p;
    bytes* const into[3] = {&p.romfs_patch, &p.head, &p.foot};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string path = detail::joined(folder, inputs[i + 1].first);
        std::error_code missing;
        if (!std::filesystem::exists(detail::utf8_path(path), missing))
            fail(named("DOSSIER", folder) + " : pièce " + inputs[i + 1].first + " manquante");
        detail::open_input(inputs[i + 1].first, path);
        *into[i] = detail::read_whole(path, inputs[i + 1].first);
    }
    if (!head_fits(p.head))
        fail(named("DOSSIER", folder) + " : " + names.head + " n'est pas la tête d'un CIA (le début d'un CIA " +
             "jusqu'à sa RomFS)");
    return try_patch(t, original, p, named("DOSSIER", folder), out_path, progress, translated);
}

tried_patch try_patch_file(target t, const std::string& original, const std::string& patchpath, const aes_key& key,
                           const std::string& out_path, const progress_report& progress, const making_rules& rules,
                           const std::string& translated) {
    detail::examine("ORIGINAL", original, t, false);
    if (!translated.empty()) detail::open_input("TRADUIT", translated);
    const std::string who = named("FICHIER", patchpath);
    detail::open_input("FICHIER", patchpath);
    if (!header_test(patchpath)) fail(who + " n'est pas un fichier de patch .qmpatch : son en-tête n'est pas « QMP »");
    std::vector<std::pair<const char*, std::string>> inputs = {{"ORIGINAL", original}, {"FICHIER", patchpath}};
    if (!translated.empty()) inputs.emplace_back("TRADUIT", translated);
    check_output_path(inputs, out_path, rules);
    const std::string other_key =
        " ne se déchiffre pas avec cette clé et ce vecteur : il a été chiffré avec une autre clé ou un autre vecteur";
    const patch_verdict verdict = check_patch(patchpath, t, key);
    if (verdict == patch_verdict::other_key) fail(who + other_key);
    std::error_code ec;
    const std::string size = std::to_string(std::filesystem::file_size(detail::utf8_path(patchpath), ec));
    const std::string damaged = who + " est tronqué ou abîmé : ses sections ou son chiffrement ne tiennent pas dans " +
                                "ses " + size + " octets";
    patch_pieces p;
    try {
        p = pieces(patchpath, t, key);
    } catch (const error& e) {
        if (e.cancelled()) throw;
        if (e.code()) fail(e.fault(), e.code(), who + " : lecture impossible : " + detail::cause_words(e));
        fail(damaged);
    }
    if (p.romfs_patch.empty() && p.head.empty() && p.foot.empty())
        fail(who + " ne contient pas de patch " + target_words(t));
    if (verdict == patch_verdict::damaged) fail(damaged);
    if (!is_bsdiff(p.romfs_patch) || !head_fits(p.head)) fail(who + other_key + ", ou il est abîmé");
    return try_patch(t, original, p, who, out_path, progress, translated);
}

}  // namespace engine
