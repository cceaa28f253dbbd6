#include "engine/maker.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>

#include "core/byteorder.hpp"
#include "dump/dump_romfs.hpp"
#include "dump/dumplayout.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/integrity.hpp"
#include "engine/output.hpp"
#include "output/pending_file.hpp"
#include "platform/fileread.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace engine {
namespace {

namespace l = detail::layout;

std::string in_quotes(const std::string& path) { return "« " + path + " »"; }

// "ORIGINAL « jeu.cia »"
std::string named(const char* role, const std::string& path) { return std::string(role) + " " + in_quotes(path); }

const char* target_words(target t) { return t == target::game ? "du jeu" : "du DLC"; }

std::string hex16(std::uint64_t v) {
    char out[17];
    std::snprintf(out, sizeof out, "%016llX", static_cast<unsigned long long>(v));
    return out;
}

// What the system's answer to a write tells the publisher to do.
const char* fault_words(fault f) {
    switch (f) {
        case fault::disk_full:
            return "plus de place sur le disque";
        case fault::read_only:
            return "dossier en lecture seule ou accès refusé";
        case fault::too_large:
            return "fichier trop grand pour ce système de fichiers";
        case fault::broken_patch:
            return "les hachages de la console ne tiennent pas dans le résultat";
        case fault::other:
            break;
    }
    return "erreur du système";
}

// Runs a step that writes into folder (and nothing else); its failure is
// told in French, naming the folder and the cause, the system's own words
// after.
template <class step>
auto writing(const std::string& folder, const step& run) {
    try {
        return run();
    } catch (const error& e) {
        if (e.cancelled()) throw;
        fail(e.fault(), "écriture impossible dans " + in_quotes(folder.empty() ? std::string(".") : folder) + " : " +
                            fault_words(e.fault()) + " (" + e.what() + ")");
    }
}

std::string folder_of(const std::string& path) { return detail::utf8_text(detail::utf8_path(path).parent_path()); }

std::string joined(const std::string& folder, const std::string& name) {
    return detail::utf8_text(detail::utf8_path(folder) / detail::utf8_path(name));
}

// --------------------------------------------------------------- inputs

// An input file, named for the publisher: fails unless path is a regular
// file that opens.
platform::file open_input(const char* role, const std::string& path) {
    if (path.empty()) fail(std::string(role) + " : aucun fichier donné");
    std::error_code ec;
    const auto status = std::filesystem::status(detail::utf8_path(path), ec);
    if (status.type() == std::filesystem::file_type::not_found) fail(named(role, path) + " : fichier introuvable");
    if (status.type() == std::filesystem::file_type::directory)
        fail(named(role, path) + " est un dossier, pas un fichier");
    try {
        return platform::file::open_read(path, role);
    } catch (const error& e) {
        fail(named(role, path) + " : lecture impossible (" + e.what() + ")");
    }
}

// What the checks need of one dump.
struct dump_facts {
    romfs_extent romfs;          // where the programs find its RomFS
    std::uint64_t title_id = 0;  // of the NCCH container holding it
    bool cartridge = false;      // an NCSD image
    std::optional<platform::file_identity> identity;
};

// Where the NCCH container holding t's RomFS starts, found as the programs
// find it: a CIA's first content (game) or its largest, the first of equals
// (DLC), walking the contents' NCCH headers.
std::uint64_t cia_content(const platform::file& f, std::uint64_t first, target t) {
    if (t == target::game) return first;
    std::uint64_t best = first;
    std::uint64_t best_size = 0;
    for (std::uint64_t at = first;;) {
        std::uint8_t header[0x108] = {};
        if (f.read_at(at, header, sizeof header) != sizeof header ||
            std::memcmp(header + l::ncch_magic, "NCCH", 4) != 0)
            break;
        const std::uint64_t size = std::uint64_t{detail::le32(header + l::ncch_size)} * l::media_unit;
        if (size == 0) break;
        if (size > best_size) {
            best = at;
            best_size = size;
        }
        at += size;
    }
    return best;
}

// Checks the dump at path as the role ("ORIGINAL", "TRADUIT") of target t,
// more strictly than the programs do: a CIA whose content is an NCCH
// container (or, for the game's original only, a cartridge image), with a
// RomFS that the file holds whole, of a title of the kind t.
dump_facts examine(const char* role, const std::string& path, target t, bool translated) {
    const platform::file f = open_input(role, path);
    const std::string who = named(role, path);
    dump_facts d;
    d.identity = platform::identity(path);
    const std::uint64_t file_size = f.size();

    std::uint8_t magic[4] = {};
    std::uint64_t content = 0;  // where the NCCH container holding the RomFS starts
    if (f.read_at(l::ncsd_magic, magic, 4) == 4 && std::memcmp(magic, "NCSD", 4) == 0) {
        if (t == target::dlc) fail(who + " est une image de cartouche (.3ds, .cci) : elle ne contient pas de DLC");
        if (translated)
            fail(who +
                 " est une image de cartouche (.3ds, .cci) : les pièces forment un CIA, il faut donner le "
                 "dump CIA traduit (l'original, lui, peut être une image de cartouche)");
        d.cartridge = true;
        std::uint8_t header[l::ncsd_header] = {};
        if (f.read_at(0, header, sizeof header) != sizeof header || header[l::ncsd_unit_shift] > l::ncsd_max_unit_shift)
            fail(who + " n'est pas une image de cartouche lisible : en-tête NCSD abîmé");
        content =
            std::uint64_t{detail::le32(header + l::ncsd_partitions)} * (l::media_unit << header[l::ncsd_unit_shift]);
    } else {
        std::uint8_t header[24] = {};
        if (f.read_at(0, header, sizeof header) != sizeof header || detail::le32(header) == 0)
            fail(who + " n'est pas un dump CIA : pas d'en-tête CIA");
        for (const int field : {0, 8, 12, 16}) content += blocksround(detail::le32(header + field));
        if (f.read_at(content + l::ncch_magic, magic, 4) != 4 || std::memcmp(magic, "NCCH", 4) != 0)
            fail(who +
                 " n'est pas un dump CIA déchiffré : pas de contenu NCCH là où commence son premier contenu "
                 "(octet " +
                 std::to_string(content) + ")");
        content = cia_content(f, content, t);
    }

    std::uint8_t ncch[l::ncch_header] = {};
    if (f.read_at(content, ncch, sizeof ncch) != sizeof ncch || std::memcmp(ncch + l::ncch_magic, "NCCH", 4) != 0)
        fail(who + " : pas de conteneur NCCH lisible à l'octet " + std::to_string(content));
    d.title_id = detail::le64(ncch + l::ncch_title_id);
    const std::uint64_t romfsoff = std::uint64_t{detail::le32(ncch + l::ncch_romfs_off)} * l::media_unit;
    const std::uint64_t romfssize = std::uint64_t{detail::le32(ncch + l::ncch_romfs_size)} * l::media_unit;
    if (romfsoff == 0 || romfssize == 0) fail(who + " : le contenu " + target_words(t) + " n'a pas de RomFS");
    if (content + romfsoff + romfssize > file_size)
        fail(who + " est tronqué : d'après son en-tête, sa RomFS va jusqu'à l'octet " +
             std::to_string(content + romfsoff + romfssize) + ", et le fichier n'a que " + std::to_string(file_size) +
             " octets");
    try {
        d.romfs = locate_romfs(path, t);
    } catch (const error& e) {
        fail(who + " : pas de RomFS " + target_words(t) + " trouvée (" + e.what() + ")");
    }

    // The kind of title: the high word of its ID.
    const auto kind = static_cast<std::uint32_t>(d.title_id >> 32);
    const std::string title = " (titre " + hex16(d.title_id) + ")";
    const std::uint32_t wanted = t == target::game ? l::kind_game : l::kind_dlc;
    if (kind != wanted) {
        const char* what = kind == l::kind_game     ? "un jeu de base"
                           : kind == l::kind_dlc    ? "un DLC"
                           : kind == l::kind_update ? "une mise à jour"
                                                    : "un titre d'un autre genre";
        fail(who + " est " + what + title + ", pas " + (t == target::game ? "un jeu de base" : "un DLC") +
             " : la cible " + (t == target::game ? "game" : "dlc") + " demande " +
             (t == target::game ? "un titre 00040000xxxxxxxx" : "un titre 0004008Cxxxxxxxx"));
    }
    return d;
}

// Fails when the two RomFS hold the same bytes: a patch between them
// changes nothing. Compared chunk by chunk; dumps that differ usually do
// so early.
void check_differ(const std::string& original, const dump_facts& o, const std::string& translated,
                  const dump_facts& n) {
    if (o.romfs.size != n.romfs.size) return;
    const platform::file a = platform::file::open_read(original, "ORIGINAL");
    const platform::file b = platform::file::open_read(translated, "TRADUIT");
    constexpr std::size_t chunk = std::size_t{1} << 20;
    bytes x(chunk);
    bytes y(chunk);
    for (std::uint64_t at = 0; at < o.romfs.size; at += chunk) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, o.romfs.size - at));
        const std::size_t got = a.read_at(o.romfs.offset + at, x.data(), want);
        if (b.read_at(n.romfs.offset + at, y.data(), want) != got || std::memcmp(x.data(), y.data(), got) != 0) return;
        if (got < want) break;
    }
    fail("ORIGINAL " + in_quotes(original) + " et TRADUIT " + in_quotes(translated) +
         " ont la même RomFS : le patch ne changerait rien ; TRADUIT est-il bien le dump traduit ?");
}

// The checks of one pair, before any work: two different files, of the
// same title (unless allowed otherwise), with different RomFS, not the
// wrong way round as far as the build tells.
std::pair<dump_facts, dump_facts> examine_pair(target t, const std::string& original, const std::string& translated,
                                               const making_rules& rules) {
    const dump_facts o = examine("ORIGINAL", original, t, false);
    const dump_facts n = examine("TRADUIT", translated, t, true);
    if (o.identity && o.identity == n.identity)
        fail("ORIGINAL " + in_quotes(original) + " et TRADUIT " + in_quotes(translated) +
             " sont le même fichier : un patch de ce dump vers lui-même ne changerait rien");
    if (o.title_id != n.title_id && !rules.other_title)
        fail("ORIGINAL " + in_quotes(original) + " est le titre " + hex16(o.title_id) + ", TRADUIT " +
             in_quotes(translated) + " le titre " + hex16(n.title_id) +
             " : ce ne sont pas deux versions du même jeu (--other-title pour le permettre quand même)");
    check_differ(original, o, translated, n);
    bool accepted = false;
    for (const auto& [which, digest] : rules.accepted_digests) accepted = accepted || which == t;
    if (accepted) {
        const std::string md5 = romfs_digest(translated, t);
        for (const auto& [which, digest] : rules.accepted_digests)
            if (which == t && digest == md5)
                fail("TRADUIT " + in_quotes(translated) + " a la RomFS du dump qu'ont les joueurs (MD5 " + md5 +
                     ", celle qu'attendent les programmes de cette version) : ORIGINAL et TRADUIT semblent "
                     "inversés ; donnez d'abord l'original, puis le traduit");
    }
    return {o, n};
}

// The console's and the programs' refusals of a pair (maker_refusals), once
// the quick checks have passed: they read both dumps whole.
void check_hashes(target t, const std::string& original, const std::string& translated, const making_rules& rules) {
    const std::vector<std::string> refusals = maker_refusals(t, original, translated);
    if (refusals.empty()) return;
    if (!rules.hash_check) {
        for (const std::string& r : refusals)
            if (rules.warn) rules.warn(r);
        return;
    }
    std::string message;
    for (const std::string& r : refusals) message += r + "\n";
    fail(message + "rien n'a été écrit (--no-hash-check passe outre)");
}

// The checks of the outputs, before any work: none is an input, none is a
// folder, and none exists unless rules.force.
void check_outputs(const std::vector<std::pair<const char*, std::string>>& inputs,
                   const std::vector<std::pair<std::string, std::string>>& outputs, const making_rules& rules) {
    for (const auto& [role, path] : outputs) {
        const auto id = platform::identity(path);
        if (!id) continue;
        for (const auto& [in_role, in_path] : inputs)
            if (platform::identity(in_path) == id)
                fail("la sortie " + in_quotes(path) + " est le fichier " + in_role + " " + in_quotes(in_path) +
                     " : l'écrire détruirait une entrée ; choisissez une autre sortie");
        std::error_code ec;
        if (std::filesystem::is_directory(detail::utf8_path(path), ec))
            fail("la sortie " + named(role.c_str(), path) + " est un dossier ; il faut le chemin d'un fichier");
        if (!rules.force) fail("la sortie " + in_quotes(path) + " existe déjà : --force pour la remplacer");
    }
}

// Fails unless the folder that is to hold the output at path exists.
void need_folder(const std::string& path) {
    const std::string folder = folder_of(path);
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::is_directory(detail::utf8_path(folder), ec))
        fail("le dossier " + in_quotes(folder) + " de la sortie " + in_quotes(path) + " n'existe pas");
}

// A folder the making needs: made when missing (its parent must exist) and
// removed again, if still empty, unless keep() is called.
class output_folder {
public:
    explicit output_folder(std::string path) : path_(std::move(path)) {
        std::error_code ec;
        const auto status = std::filesystem::status(detail::utf8_path(path_), ec);
        if (status.type() == std::filesystem::file_type::directory) return;
        if (status.type() != std::filesystem::file_type::not_found)
            fail("DOSSIER " + in_quotes(path_) + " existe et n'est pas un dossier");
        try {
            platform::create_folder(path_);
        } catch (const error& e) {
            std::error_code none;
            const std::string parent = folder_of(path_);
            if (!parent.empty() && !std::filesystem::is_directory(detail::utf8_path(parent), none))
                fail("impossible de créer DOSSIER " + in_quotes(path_) + " : son dossier parent " + in_quotes(parent) +
                     " n'existe pas");
            fail(e.fault(), "impossible de créer DOSSIER " + in_quotes(path_) + " : " + fault_words(e.fault()) + " (" +
                                e.what() + ")");
        }
        made_ = true;
    }
    ~output_folder() {
        if (made_) platform::remove_folder(path_);
    }
    output_folder(const output_folder&) = delete;
    output_folder& operator=(const output_folder&) = delete;

    void keep() { made_ = false; }

private:
    std::string path_;
    bool made_ = false;
};

// ---------------------------------------------------------------- making

// options, letting go of the parts of view the delta maker is done with.
bsdiff_options releasing(const bsdiff_options& options, const platform::mapping& view) {
    bsdiff_options o = options;
    o.released = [&view](std::uint64_t from, std::uint64_t to) { view.release(from, to); };
    return o;
}

struct made_pieces {
    made_target summary;
    patch_pieces pieces;
};

made_pieces cut_pieces(target t, const std::string& original, const dump_facts& o, const std::string& translated,
                       const dump_facts& n, const bsdiff_options& options) {
    made_pieces out;
    out.summary.which = t;
    out.summary.title_id = o.title_id;
    out.summary.cartridge = o.cartridge;
    try {
        const platform::file in = platform::file::open_read(translated, "TRADUIT");
        {
            bytes old;
            {
                const platform::file f = platform::file::open_read(original, "ORIGINAL");
                old = detail::read_range(f, o.romfs.offset, o.romfs.size);
            }
            out.summary.romfs_md5 = md5_hex(old.data(), old.size());
            // The scan reads the new RomFS once, front to back, so it is read
            // from the file rather than held whole.
            const platform::mapping updated = in.map(n.romfs.offset, n.romfs.size);
            out.pieces.romfs_patch = make_bsdiff(old, std::span<const std::uint8_t>(updated.data(), updated.size()),
                                                 releasing(options, updated));
        }
        out.pieces.head = detail::read_range(in, 0, n.romfs.offset);
        const std::uint64_t end = n.romfs.offset + n.romfs.size;
        out.pieces.foot = detail::read_range(in, end, in.size() - std::min(end, in.size()));
    } catch (const error& e) {
        if (e.cancelled()) throw;
        fail(std::string("échec de la fabrication du delta ") + target_words(t) + " : " + e.what());
    }
    out.summary.headsize = out.pieces.head.size();
    out.summary.delta_size = out.pieces.romfs_patch.size();
    out.summary.footsize = out.pieces.foot.size();
    return out;
}

// Writes data under a temporary name in folder, with a plain create's
// permissions and on the device; the file is renamed by commit().
void write_pending(detail::pending_file& out, const bytes& data) {
    out.write(data.data(), data.size());
    out.settle();
}

// A hidden folder for the files of one making, with everything put in it
// removed on destruction.
class scratch_folder {
public:
    scratch_folder(const std::string& parent, const std::string& stem)
        : path_(writing(parent, [&] { return platform::create_unique_folder(parent, stem); })) {}
    ~scratch_folder() {
        for (const std::string& name : names_) platform::remove(joined(path_, name));
        platform::remove_folder(path_);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    const std::string& path() const { return path_; }
    // The path of name inside, to be removed with the folder.
    std::string file(const std::string& name) {
        names_.push_back(name);
        return joined(path_, name);
    }
    // Writes data as name inside and returns its path.
    std::string write(const std::string& name, const bytes& data) {
        const std::string path = file(name);
        detail::pending_file out(path_, name);
        write_pending(out, data);
        out.commit(path);
        return path;
    }

private:
    std::string path_;
    std::vector<std::string> names_;
};

// Patches original with pieces as a program does (the delta applied to the
// dump's RomFS read as the delta asks for it, head and foot around it) and
// checks the result, as it is produced, against the translated dump: nothing
// is written, and memory holds the pieces and a bounded amount.
void rebuild(target t, const std::string& original, const std::string& translated, piece_source& pieces,
             const bsdiff_options& options) {
    const std::string fails = "vérification échouée, rien n'est écrit : le dump reconstruit avec le patch ";
    const platform::file expected = platform::file::open_read(translated, "TRADUIT");
    const std::uint64_t total = expected.size();
    std::uint64_t at = 0;
    bytes buffer;
    bool differs = false;  // the failure is the comparison's own
    const auto compare = [&](const std::uint8_t* data, std::size_t n) {
        buffer.resize(std::max(buffer.size(), n));
        differs = true;
        if (expected.read_at(at, buffer.data(), n) != n)
            fail(fails + "est plus long que TRADUIT " + in_quotes(translated) + " (" + std::to_string(total) +
                 " octets ; un dump a-t-il changé pendant la fabrication ?)");
        if (std::memcmp(data, buffer.data(), n) != 0) {
            const auto d = std::mismatch(data, data + n, buffer.data());
            fail(fails + "diffère de TRADUIT " + in_quotes(translated) + " à l'octet " +
                 std::to_string(at + static_cast<std::uint64_t>(d.first - data)) +
                 " (un dump a-t-il changé pendant la fabrication ?)");
        }
        differs = false;
        at += n;
        if (options.progress) options.progress("verifying", at, total);
    };
    if (options.progress) options.progress("verifying", 0, total);
    try {
        const bytes patch = pieces.romfs_patch();
        const bytes head = pieces.head();
        compare(head.data(), head.size());
        detail::dump_romfs old(original, t);
        apply_bsdiff(old, patch, compare);
        const bytes foot = pieces.foot();
        compare(foot.data(), foot.size());
    } catch (const error& e) {
        if (e.cancelled() || differs) throw;
        fail(std::string("vérification impossible, rien n'est écrit : le patch ") + target_words(t) +
             " appliqué à ORIGINAL " + in_quotes(original) + " comme le font les programmes a échoué (" + e.what() +
             ")");
    }
    if (at != total)
        fail(fails + "a " + std::to_string(at) + " octets, TRADUIT " + in_quotes(translated) + " en a " +
             std::to_string(total));
}

std::string file_name_of(const char* role, const std::string& path) {
    const std::filesystem::path p = detail::utf8_path(path);
    if (path.empty() || !p.has_filename()) fail(named(role, path) + " : il faut un nom de fichier");
    return detail::utf8_text(p.filename());
}

// ------------------------------------------------------------------ trying

struct mdctx_deleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// MD5 of a stream of bytes.
class md5_stream {
public:
    md5_stream() : c_(EVP_MD_CTX_new()) {
        if (!c_ || EVP_DigestInit_ex(c_.get(), EVP_md5(), nullptr) != 1) fail("md5: cannot start digest");
    }
    void update(const std::uint8_t* data, std::size_t n) {
        if (n != 0 && EVP_DigestUpdate(c_.get(), data, n) != 1) fail("md5: digest failed");
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(c_.get(), digest, &len) != 1 || len != 16) fail("md5: digest failed");
        static const char* const digits = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, mdctx_deleter> c_;
};

// True when head is what a head piece is: the start of a CIA, up to the
// RomFS of one of its NCCH contents, which starts exactly where head ends.
// (A patch file decrypted under the right key but another IV differs in its
// first 16 bytes only: the head's CIA header, which this tells.)
bool head_fits(const bytes& head) {
    if (head.size() < 24 || detail::le32(head.data()) == 0) return false;
    std::uint64_t at = 0;
    for (const int field : {0, 8, 12, 16}) at += blocksround(detail::le32(head.data() + field));
    while (at < head.size() && head.size() - at >= l::ncch_header) {
        const std::uint8_t* n = head.data() + at;
        if (std::memcmp(n + l::ncch_magic, "NCCH", 4) != 0) return false;
        const std::uint64_t romfsoff = std::uint64_t{detail::le32(n + l::ncch_romfs_off)} * l::media_unit;
        if (romfsoff != 0 && romfsoff == head.size() - at) return true;
        const std::uint64_t size = std::uint64_t{detail::le32(n + l::ncch_size)} * l::media_unit;
        if (size == 0) return false;
        at += size;
    }
    return false;
}

// The pieces applied to original: digested, and written to out_path when
// it is not empty.
tried_patch try_patch(target t, const std::string& original, const patch_pieces& p, const std::string& source,
                      const std::string& out_path, const progress_report& progress) {
    if (std::string_view(reinterpret_cast<const char*>(p.romfs_patch.data()),
                         std::min<std::size_t>(p.romfs_patch.size(), 8)) != "BSDIFF40")
        fail(source + " : le delta " + target_words(t) + " n'est pas un delta BSDIFF40");
    tried_patch out;
    if (progress) progress("digesting", 0, 0);
    out.romfs_md5 = romfs_digest(original, t);
    md5_stream digest;
    std::optional<detail::pending_file> file;
    const std::string folder = folder_of(out_path);
    if (!out_path.empty()) writing(folder, [&] { file.emplace(folder, "check"); });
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
        fail("le delta " + std::string(target_words(t)) + " de " + source + " ne s'applique pas à ORIGINAL " +
             in_quotes(original) + " (" + e.what() + ")");
    }
    put(p.foot.data(), p.foot.size());
    out.md5 = digest.hex();
    if (file) {
        writing(folder, [&] {
            file->settle();
            file->commit(out_path);
        });
        if (presents_as_cia_for_checks(out_path)) out.hashes = check_dump_hashes(out_path);
    }
    return out;
}

}  // namespace

std::uint64_t make_delta_file(const std::string& old_path, const std::string& new_path, const std::string& patchpath,
                              const bsdiff_options& options, const making_rules& rules) {
    const std::string name = file_name_of("PATCH", patchpath);
    open_input("ANCIEN", old_path);
    open_input("NOUVEAU", new_path);
    check_outputs({{"ANCIEN", old_path}, {"NOUVEAU", new_path}}, {{"PATCH", patchpath}}, rules);
    need_folder(patchpath);
    const bytes old = detail::read_whole(old_path, "ANCIEN");
    const platform::file in = platform::file::open_read(new_path, "NOUVEAU");
    const platform::mapping view = in.map(0, in.size());
    const std::span<const std::uint8_t> updated(view.data(), view.size());
    const bytes delta = make_bsdiff(old, updated, releasing(options, view));

    if (options.progress) options.progress("verifying", 0, updated.size());
    std::uint64_t at = 0;
    const std::string fails = "vérification échouée, rien n'est écrit : le delta ne redonne pas NOUVEAU " +
                              in_quotes(new_path) + " (a-t-il changé pendant la fabrication ?)";
    const std::uint64_t size =
        apply_bsdiff(std::span<const std::uint8_t>(old), std::span<const std::uint8_t>(delta),
                     [&](const std::uint8_t* data, std::size_t n) {
                         if (n > updated.size() - at || std::memcmp(data, updated.data() + at, n) != 0) fail(fails);
                         view.release(0, at);
                         at += n;
                         if (options.progress) options.progress("verifying", at, updated.size());
                     });
    if (size != updated.size() || at != updated.size()) fail(fails);

    const std::string folder = folder_of(patchpath);
    writing(folder, [&] {
        detail::pending_file out(folder, name);
        write_pending(out, delta);
        out.commit(patchpath);
    });
    return delta.size();
}

made_target make_pieces(target t, const std::string& original, const std::string& translated,
                        const std::string& out_dir, const bsdiff_options& options, const making_rules& rules) {
    const auto [o, n] = examine_pair(t, original, translated, rules);
    const piece_names names = piece_files(t);
    if (out_dir.empty()) fail("DOSSIER : aucun dossier donné");
    check_outputs({{"ORIGINAL", original}, {"TRADUIT", translated}},
                  {{names.romfs_patch, joined(out_dir, names.romfs_patch)},
                   {names.head, joined(out_dir, names.head)},
                   {names.foot, joined(out_dir, names.foot)}},
                  rules);
    check_hashes(t, original, translated, rules);
    // The folder first: a making takes minutes, and should not fail at its end.
    output_folder folder(out_dir);
    scratch_folder scratch(out_dir, "pieces");
    made_pieces made = cut_pieces(t, original, o, translated, n, options);
    const auto [head, delta, foot] = writing(out_dir, [&] {
        return std::make_tuple(scratch.write(names.head, made.pieces.head),
                               scratch.write(names.romfs_patch, made.pieces.romfs_patch),
                               scratch.write(names.foot, made.pieces.foot));
    });
    made.pieces = patch_pieces();

    folder_pieces source(scratch.path(), t);
    rebuild(t, original, translated, source, options);
    // structured bindings reach the lambda through init-captures (clang 14
    // cannot capture them)
    writing(out_dir, [&, &head = head, &delta = delta, &foot = foot] {
        platform::replace(delta, joined(out_dir, names.romfs_patch));
        platform::replace(head, joined(out_dir, names.head));
        platform::replace(foot, joined(out_dir, names.foot));
    });
    folder.keep();
    return made.summary;
}

std::vector<made_target> make_patch_file(const std::vector<dump_pair>& pairs, const aes_key& key,
                                         const std::string& out_path, const bsdiff_options& options,
                                         const making_rules& rules) {
    if (pairs.empty()) fail("aucune paire de dumps : --game ORIGINAL TRADUIT ou --dlc ORIGINAL TRADUIT");
    const std::string name = file_name_of("SORTIE", out_path);
    std::vector<std::pair<const char*, std::string>> inputs;
    std::vector<std::pair<dump_facts, dump_facts>> facts;
    for (const dump_pair& p : pairs) {
        if (std::count_if(pairs.begin(), pairs.end(), [&p](const dump_pair& q) { return q.which == p.which; }) > 1)
            fail(std::string("deux paires de dumps ") + target_words(p.which));
        facts.push_back(examine_pair(p.which, p.original, p.translated, rules));
        inputs.emplace_back("ORIGINAL", p.original);
        inputs.emplace_back("TRADUIT", p.translated);
    }
    check_outputs(inputs, {{"SORTIE", out_path}}, rules);
    for (const dump_pair& p : pairs) check_hashes(p.which, p.original, p.translated, rules);
    need_folder(out_path);
    const std::string folder = folder_of(out_path);
    std::vector<made_target> summaries;
    std::string written;
    scratch_folder scratch(folder, "qmpatch");
    {
        std::vector<made_pieces> made;
        for (std::size_t i = 0; i < pairs.size(); ++i)
            made.push_back(cut_pieces(pairs[i].which, pairs[i].original, facts[i].first, pairs[i].translated,
                                      facts[i].second, options));
        const patch_pieces* sections[2] = {nullptr, nullptr};
        for (const made_pieces& m : made) sections[m.summary.which == target::game ? 0 : 1] = &m.pieces;
        const bytes file = build_patch_file(sections[0], sections[1], key);
        for (made_pieces& m : made) {
            summaries.push_back(m.summary);
            m.pieces = patch_pieces();
        }
        written = writing(folder, [&] { return scratch.write(name, file); });
    }
    for (const dump_pair& p : pairs) {
        patch_file_pieces source(written, p.which, key);
        rebuild(p.which, p.original, p.translated, source, options);
    }
    writing(folder, [&] { platform::replace(written, out_path); });
    return summaries;
}

tried_patch try_pieces(target t, const std::string& original, const std::string& folder, const std::string& out_path,
                       const progress_report& progress, const making_rules& rules) {
    examine("ORIGINAL", original, t, false);
    const piece_names names = piece_files(t);
    std::error_code ec;
    if (!std::filesystem::is_directory(detail::utf8_path(folder), ec))
        fail("DOSSIER " + in_quotes(folder) + " n'est pas un dossier de pièces");
    std::vector<std::pair<const char*, std::string>> inputs = {{"ORIGINAL", original}};
    for (const char* piece : {names.romfs_patch, names.head, names.foot})
        inputs.emplace_back(piece, joined(folder, piece));
    if (!out_path.empty()) {
        file_name_of("--out", out_path);
        check_outputs(inputs, {{"--out", out_path}}, rules);
        need_folder(out_path);
    }
    patch_pieces p;
    bytes* const into[3] = {&p.romfs_patch, &p.head, &p.foot};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string path = joined(folder, inputs[i + 1].first);
        if (!platform::regular_size(path))
            fail("DOSSIER " + in_quotes(folder) + " : pièce " + inputs[i + 1].first + " manquante");
        open_input(inputs[i + 1].first, path);
        *into[i] = detail::read_whole(path, inputs[i + 1].first);
    }
    if (!head_fits(p.head))
        fail("DOSSIER " + in_quotes(folder) + " : " + names.head + " n'est pas la tête d'un CIA (le début d'un CIA " +
             "jusqu'à sa RomFS)");
    return try_patch(t, original, p, "DOSSIER " + in_quotes(folder), out_path, progress);
}

tried_patch try_patch_file(target t, const std::string& original, const std::string& patchpath, const aes_key& key,
                           const std::string& out_path, const progress_report& progress, const making_rules& rules) {
    examine("ORIGINAL", original, t, false);
    const std::string who = named("FICHIER", patchpath);
    open_input("FICHIER", patchpath);
    if (!header_test(patchpath)) fail(who + " n'est pas un fichier de patch .qmpatch : son en-tête n'est pas « QMP »");
    if (!out_path.empty()) {
        file_name_of("--out", out_path);
        check_outputs({{"ORIGINAL", original}, {"FICHIER", patchpath}}, {{"--out", out_path}}, rules);
        need_folder(out_path);
    }
    patch_pieces p;
    try {
        p = pieces(patchpath, t, key);
    } catch (const error& e) {
        if (e.cancelled()) throw;
        fail(who +
             " ne se déchiffre pas avec cette clé et ce vecteur : il a été chiffré avec une autre clé, ou il "
             "est abîmé (" +
             e.what() + ")");
    }
    if (p.romfs_patch.empty() && p.head.empty() && p.foot.empty())
        fail(who + " ne contient pas de patch " + target_words(t));
    if (std::string_view(reinterpret_cast<const char*>(p.romfs_patch.data()),
                         std::min<std::size_t>(p.romfs_patch.size(), 8)) != "BSDIFF40")
        fail(who + " ne se déchiffre pas avec cette clé et ce vecteur (le delta " + target_words(t) +
             " déchiffré n'est pas un delta BSDIFF40) : il a été chiffré avec une autre clé, ou il est abîmé");
    if (!head_fits(p.head))
        fail(who + " ne se déchiffre pas avec cette clé et ce vecteur (la tête " + target_words(t) +
             " déchiffrée n'est pas le début d'un CIA) : il a été chiffré avec un autre vecteur ou une autre clé, ou " +
             "il est abîmé");
    return try_patch(t, original, p, who, out_path, progress);
}

}  // namespace engine
