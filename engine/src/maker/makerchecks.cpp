#include "maker/makerchecks.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "dump/dumplayout.hpp"
#include "engine/cia.hpp"
#include "engine/inspect.hpp"
#include "platform/paths.hpp"

namespace engine {
namespace detail {
namespace {

namespace l = layout;

std::string hex16(std::uint64_t v) {
    char out[17];
    std::snprintf(out, sizeof out, "%016llX", static_cast<unsigned long long>(v));
    return out;
}

std::string number(std::uint64_t n) { return std::to_string(n); }

// The French words of a system's answer: by its code where it has one,
// else by the fault the engine read from it.
std::string code_words(std::error_code code, fault f) {
    if (code == std::errc::read_only_file_system) return "système de fichiers en lecture seule";
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return "accès refusé";
    if (code == std::errc::no_such_file_or_directory) return "fichier ou dossier introuvable";
    if (code == std::errc::not_a_directory) return "un élément du chemin n'est pas un dossier";
    if (code == std::errc::filename_too_long) return "nom trop long pour ce système de fichiers";
    if (code == std::errc::no_space_on_device) return "plus de place sur le disque";
    if (code == std::errc::file_too_large) return "fichier trop grand pour ce système de fichiers";
    if (code == std::errc::io_error) return "erreur d'entrée-sortie du support";
    if (code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system)
        return "trop de fichiers ouverts";
    switch (f) {
        case fault::disk_full:
            return "plus de place sur le disque (quota atteint)";
        case fault::read_only:
            return "lecture seule ou accès refusé";
        case fault::too_large:
            return "fichier trop grand pour ce système de fichiers";
        default:
            break;
    }
    if (code) return "erreur du système n° " + std::to_string(code.value());
    return "erreur du système";
}

// "un tube nommé (FIFO)", ... for what is not a regular file.
const char* kind_words(std::filesystem::file_type k) {
    using std::filesystem::file_type;
    switch (k) {
        case file_type::directory:
            return "un dossier";
        case file_type::fifo:
            return "un tube nommé (FIFO)";
        case file_type::block:
            return "un périphérique de type bloc";
        case file_type::character:
            return "un périphérique de type caractère";
        case file_type::socket:
            return "une socket";
        case file_type::symlink:
            return "un lien symbolique";
        default:
            return "un fichier spécial";
    }
}

// A path whose status the system does not give.
[[noreturn]] void unexaminable(const std::string& who, std::error_code ec) {
    if (ec == std::errc::filename_too_long)
        fail(fault::other, ec, who + " : nom trop long pour ce système de fichiers");
    fail(fault::other, ec, who + " ne peut pas être examiné : " + code_words(ec, fault::other));
}

const char* verdict_words(verdict v) {
    switch (v) {
        case verdict::not_a_dump:
            return "ce n'est pas un dump lisible";
        case verdict::encrypted_cia:
            return "son contenu est chiffré (CIA chiffré)";
        case verdict::update:
            return "c'est une mise à jour";
        case verdict::dlc:
            return "c'est un DLC";
        case verdict::game:
            return "c'est un jeu de base";
        case verdict::seed:
            return "son NCCH est chiffré avec une graine (seed)";
        case verdict::encrypted:
            return "son NCCH se dit chiffré (l'indicateur « pas de chiffrement » manque dans ses drapeaux)";
        case verdict::bad_decryption:
            return "il est mal déchiffré : sa RomFS ne commence pas par « IVFC »";
        case verdict::damaged:
            return "ses hachages ne tiennent pas";
        case verdict::other_version:
            break;
    }
    return "c'est un dump propre";
}

// Where the NCCH container holding t's RomFS starts in a CIA whose first
// content starts at first, found as the programs find it: the first content
// (game) or the largest, the first of equals (DLC), walking the contents'
// NCCH headers.
std::uint64_t cia_content(const dump_file& f, std::uint64_t first, target t) {
    if (t == target::game) return first;
    std::uint64_t best = first;
    std::uint64_t best_size = 0;
    for (std::uint64_t at = first;;) {
        const auto n = read_ncch(f, at);
        if (!n || std::memcmp(n->raw.data() + l::ncch_magic, "NCCH", 4) != 0 || n->size == 0) break;
        if (n->size > best_size) {
            best = at;
            best_size = n->size;
        }
        at += n->size;
    }
    return best;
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
    fail(named("ORIGINAL", original) + " et " + named("TRADUIT", translated) +
         " ont la même RomFS : le patch ne changerait rien ; TRADUIT est-il bien le dump traduit ?");
}

}  // namespace

std::string in_quotes(const std::string& path) { return "« " + path + " »"; }

std::string named(const char* role, const std::string& path) { return std::string(role) + " " + in_quotes(path); }

const char* target_words(target t) { return t == target::game ? "du jeu" : "du DLC"; }

std::string folder_of(const std::string& path) { return utf8_text(utf8_path(path).parent_path()); }

std::string joined(const std::string& folder, const std::string& name) {
    return utf8_text(utf8_path(folder) / utf8_path(name));
}

std::string cause_words(const error& e) { return code_words(e.code(), e.fault()); }

std::string hash_words(const hash_fault& f) {
    using kind = hash_fault::kind;
    using cause = hash_fault::cause;
    if (f.what == kind::no_layout) {
        const char* why = "";
        switch (f.why) {
            case cause::regions:
                why = "les régions que donne son en-tête CIA ne tiennent pas dans le fichier";
                break;
            case cause::tmd:
                why = "son TMD est d'un type de signature inconnu, ou ses enregistrements n'y tiennent pas";
                break;
            case cause::content_past_end:
                why = "un contenu dépasse la fin du fichier";
                break;
            case cause::content_sizes:
                why = "les tailles de ses contenus ne font pas la taille des contenus que donne son en-tête";
                break;
            case cause::not_a_cartridge:
            case cause::none:
                return "la partition 0 de l'image de cartouche est illisible";
        }
        return std::string("ce n'est pas un CIA dont les hachages se vérifient : ") + why;
    }
    const std::string record = "TMD, enregistrement d'informations de contenu " + number(f.record);
    const std::string place = (f.partition ? "partition " : "contenu ") + number(f.index);
    const std::string level = place + ", RomFS niveau " + std::to_string(f.level);
    const std::string table = f.level <= 1 ? "au hachage maître" : "au niveau " + std::to_string(f.level - 1);
    switch (f.what) {
        case kind::tmd_header:
            return "TMD : le SHA-256 de son en-tête ne correspond pas aux enregistrements d'informations de contenu";
        case kind::tmd_info_range:
            return record + " : il couvre des enregistrements de morceaux que le TMD n'a pas";
        case kind::tmd_info:
            return record + " : son SHA-256 ne correspond pas aux enregistrements de morceaux " + number(f.first) +
                   " à " + number(f.last);
        case kind::content:
            return place + " : son SHA-256 ne correspond pas à celui du TMD";
        case kind::no_ncch:
            return place + " : pas d'en-tête NCCH";
        case kind::ncch_size:
            return place + " : la taille du NCCH ne tient pas à sa place";
        case kind::exefs_outside:
            return place + " : l'ExeFS ou sa région de hachage sort du NCCH";
        case kind::exefs_super_block:
            return place + " : le SHA-256 du superbloc de l'ExeFS (en-tête NCCH, 0x1C0) ne correspond pas à l'ExeFS";
        case kind::romfs_outside:
            return place + " : la RomFS ou sa région de hachage sort du NCCH";
        case kind::romfs_super_block:
            return place +
                   " : le SHA-256 du superbloc de la RomFS (en-tête NCCH, 0x1E0) ne correspond pas à l'en-tête et au "
                   "hachage maître de la RomFS";
        case kind::no_ivfc:
            return place + " : la RomFS ne commence pas par un en-tête IVFC lisible";
        case kind::level_outside:
            return level + " : le niveau sort de la RomFS";
        case kind::level_table:
            return level + " : la table " + (f.level <= 1 ? "du hachage maître" : "du niveau " + number(f.level - 1)) +
                   " a moins de hachages que le niveau n'a de blocs";
        case kind::level_unread:
            return level + " : pas lu en entier";
        case kind::level_block: {
            std::string s = level + ", bloc " + number(f.block) + " : le SHA-256 ne correspond pas " + table;
            if (f.blocks > 1) s += " (" + number(f.blocks) + " blocs en échec)";
            return s;
        }
        case kind::no_layout:
            break;
    }
    return place;
}

platform::file open_input(const char* role, const std::string& path) {
    if (path.empty()) fail(std::string(role) + " : aucun fichier donné");
    const std::string who = named(role, path);
    std::error_code ec;
    const auto status = std::filesystem::status(utf8_path(path), ec);
    if (status.type() == std::filesystem::file_type::not_found) fail(who + " : fichier introuvable");
    if (ec) unexaminable(who, ec);
    if (status.type() == std::filesystem::file_type::directory) fail(who + " est un dossier, pas un fichier");
    if (status.type() != std::filesystem::file_type::regular)
        fail(who + " est " + kind_words(status.type()) + ", pas un fichier ordinaire : donnez le chemin d'un fichier");
    try {
        return platform::file::open_read(path, role);
    } catch (const error& e) {
        fail(e.fault(), e.code(), who + " : lecture impossible : " + cause_words(e));
    }
}

std::string file_name_of(const char* role, const std::string& path) {
    const std::filesystem::path p = utf8_path(path);
    if (path.empty() || !p.has_filename()) fail(named(role, path) + " : il faut un nom de fichier");
    return utf8_text(p.filename());
}

dump_facts examine(const char* role, const std::string& path, target t, bool translated) {
    const platform::file opened = open_input(role, path);
    const dump_file f(opened);
    const std::string who = named(role, path);
    dump_facts d;
    d.identity = platform::identity(path);
    const std::uint64_t file_size = f.size();
    const std::string has = ", et le fichier n'a que " + number(file_size) + " octets";

    std::optional<cia_header> cia;
    std::uint64_t content = 0;  // where the NCCH container holding the RomFS starts
    if (is_ncsd(f)) {
        if (t == target::dlc) fail(who + " est une image de cartouche (.3ds, .cci) : elle ne contient pas de DLC");
        if (translated)
            fail(who +
                 " est une image de cartouche (.3ds, .cci) : les pièces forment un CIA, il faut donner le "
                 "dump CIA traduit (l'original, lui, peut être une image de cartouche)");
        d.cartridge = true;
        const auto p = ncsd_partition0(f);
        if (!p) fail(who + " n'est pas une image de cartouche lisible : en-tête NCSD abîmé, ou fichier tronqué");
        content = p->offset;
    } else {
        cia = read_cia_fields(f);
        // the header's own size is 0x2020 in every CIA: much more is no CIA
        if (cia && cia->headsize > l::cia_index + l::cia_index_size) cia.reset();
        if (!cia) {
            if (file_size < l::cia_header_fields)
                fail(who + " n'est pas un dump CIA : il n'a que " + number(file_size) + " octets, moins qu'un en-tête");
            fail(who + " n'est pas un dump CIA : pas d'en-tête CIA");
        }
        if (cia->contents_at + l::ncch_header > file_size)
            fail(who + " est tronqué : d'après son en-tête CIA, son premier contenu commence à l'octet " +
                 number(cia->contents_at) + has);
        if (!f.magic_at(cia->contents_at + l::ncch_magic, "NCCH"))
            fail(who +
                 " n'est pas un dump CIA déchiffré : pas de conteneur NCCH là où commence son premier contenu "
                 "(octet " +
                 number(cia->contents_at) + ")");
        content = cia_content(f, cia->contents_at, t);
    }

    const auto ncch = read_ncch(f, content);
    if (!ncch || std::memcmp(ncch->raw.data() + l::ncch_magic, "NCCH", 4) != 0)
        fail(who + " : pas de conteneur NCCH lisible à l'octet " + number(content));
    d.title_id = ncch->title_id;
    if (ncch->romfsoff == 0 || ncch->romfssize == 0)
        fail(who + " : le contenu " + target_words(t) + " n'a pas de RomFS");
    const std::uint64_t romfs_end = content + ncch->romfsoff + ncch->romfssize;
    if (romfs_end > file_size)
        fail(who + " est tronqué : d'après son en-tête, sa RomFS va jusqu'à l'octet " + number(romfs_end) + has);
    // the translation gives the head and the foot: every region its header
    // gives must be there, the meta region last
    if (translated && cia && cia_end(*cia) > file_size)
        fail(who + " est tronqué : d'après son en-tête CIA, il va jusqu'à l'octet " + number(cia_end(*cia)) +
             " (fin de " + (cia->metasize != 0 ? "ses métadonnées" : "ses contenus") + ")" + has + " : il en manque " +
             number(cia_end(*cia) - file_size));
    try {
        d.romfs = locate_romfs(path, t);
    } catch (const error& e) {
        if (e.code()) fail(e.fault(), e.code(), who + " : lecture impossible : " + cause_words(e));
        fail(who + " : pas de RomFS " + target_words(t) + " là où les programmes la cherchent");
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

std::pair<dump_facts, dump_facts> examine_pair(target t, const std::string& original, const std::string& translated,
                                               const making_rules& rules) {
    const dump_facts o = examine("ORIGINAL", original, t, false);
    const dump_facts n = examine("TRADUIT", translated, t, true);
    if (o.identity && o.identity == n.identity)
        fail(named("ORIGINAL", original) + " et " + named("TRADUIT", translated) +
             " sont le même fichier : un patch de ce dump vers lui-même ne changerait rien");
    if (o.title_id != n.title_id && !rules.other_title)
        fail(named("ORIGINAL", original) + " est le titre " + hex16(o.title_id) + ", " + named("TRADUIT", translated) +
             " le titre " + hex16(n.title_id) +
             " : ce ne sont pas deux versions du même jeu (--other-title pour le permettre quand même)");
    check_differ(original, o, translated, n);
    bool accepted = false;
    for (const auto& [which, digest] : rules.accepted_digests) accepted = accepted || which == t;
    if (accepted) {
        const std::string md5 = romfs_digest(translated, t);
        for (const auto& [which, digest] : rules.accepted_digests)
            if (which == t && digest == md5)
                fail(named("TRADUIT", translated) + " a la RomFS du dump qu'ont les joueurs (MD5 " + md5 +
                     ", celle qu'attendent les programmes de cette version) : ORIGINAL et TRADUIT semblent "
                     "inversés ; donnez d'abord l'original, puis le traduit");
    }
    return {o, n};
}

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

void check_outputs(const std::vector<std::pair<const char*, std::string>>& inputs,
                   const std::vector<std::pair<const char*, std::string>>& outputs, const making_rules& rules) {
    for (const auto& [role, path] : outputs) {
        const std::string who = named(role, path);
        std::error_code ec;
        const auto status = std::filesystem::status(utf8_path(path), ec);
        if (status.type() == std::filesystem::file_type::not_found) continue;
        if (ec) unexaminable(who, ec);
        if (const auto id = platform::identity(path))
            for (const auto& [in_role, in_path] : inputs)
                if (platform::identity(in_path) == id)
                    fail(who + " et " + named(in_role, in_path) +
                         " sont le même fichier : l'écrire détruirait une entrée ; choisissez une autre sortie");
        if (status.type() == std::filesystem::file_type::directory)
            fail(who + " est un dossier ; il faut le chemin d'un fichier");
        if (status.type() != std::filesystem::file_type::regular)
            fail(who + " est " + kind_words(status.type()) +
                 " : seul un fichier ordinaire peut être remplacé, même avec --force ; choisissez une autre sortie");
        if (!rules.force) fail(who + " existe déjà : --force pour la remplacer");
    }
}

void need_output_folder(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(utf8_path(path), ec);
    const std::string who = named("DOSSIER", path);
    if (status.type() == std::filesystem::file_type::directory) return;
    if (status.type() != std::filesystem::file_type::not_found) {
        if (ec) unexaminable(who, ec);
        fail(who + " existe et n'est pas un dossier");
    }
    const std::string parent = folder_of(path);
    if (!parent.empty() && !std::filesystem::is_directory(utf8_path(parent), ec))
        fail("impossible de créer " + who + " : son dossier parent " + in_quotes(parent) + " n'existe pas");
}

void need_folder(const char* role, const std::string& path) {
    const std::string folder = folder_of(path);
    if (folder.empty()) return;
    std::error_code ec;
    const auto status = std::filesystem::status(utf8_path(folder), ec);
    if (status.type() == std::filesystem::file_type::directory) return;
    if (status.type() == std::filesystem::file_type::not_found)
        fail("le dossier " + in_quotes(folder) + " de " + named(role, path) + " n'existe pas");
    if (ec) unexaminable("le dossier " + in_quotes(folder) + " de " + named(role, path), ec);
    fail(in_quotes(folder) + ", le dossier de " + named(role, path) + ", n'est pas un dossier");
}

void check_title_folder(const std::vector<std::pair<const char*, std::string>>& inputs, const std::string& root,
                        const std::string& relative, const making_rules& rules) {
    namespace fs = std::filesystem;
    const std::string who = named("DOSSIER", root);
    std::error_code ec;
    const auto status = fs::status(utf8_path(root), ec);
    if (status.type() == fs::file_type::not_found) fail(who + " n'existe pas");
    if (ec) unexaminable(who, ec);
    if (status.type() != fs::file_type::directory) fail(who + " n'est pas un dossier");
    std::string at = root;
    const fs::path rel = utf8_path(relative);
    for (const fs::path& part : rel.parent_path()) {
        at = joined(at, utf8_text(part));
        const auto on_way = fs::status(utf8_path(at), ec);
        if (on_way.type() == fs::file_type::not_found) return;
        if (ec) unexaminable(in_quotes(at), ec);
        if (on_way.type() != fs::file_type::directory)
            fail(in_quotes(at) + " est " + kind_words(on_way.type()) + " : il faut là un dossier pour y mettre " +
                 in_quotes(relative));
    }
    const std::string title = joined(at, utf8_text(rel.filename()));
    const std::string earlier = "le dossier du jeu " + in_quotes(title);
    const auto there = fs::symlink_status(utf8_path(title), ec);
    if (there.type() == fs::file_type::not_found) return;
    if (ec) unexaminable(earlier, ec);
    if (there.type() != fs::file_type::directory)
        fail(in_quotes(title) + " est " + kind_words(there.type()) +
             " : seul un dossier peut y être remplacé, même avec --force ; choisissez un autre DOSSIER");
    if (!rules.force) fail(earlier + " existe déjà : --force pour le remplacer");
    std::vector<std::pair<platform::file_identity, std::string>> kept;
    for (const auto& [role, path] : inputs)
        if (const auto id = platform::identity(path)) kept.emplace_back(*id, named(role, path));
    for (fs::recursive_directory_iterator it(utf8_path(title), ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string entry = utf8_text(it->path());
        std::error_code examined;
        const auto kind = fs::symlink_status(it->path(), examined).type();
        if (examined) unexaminable(in_quotes(entry), examined);
        if (kind == fs::file_type::directory) continue;
        if (kind != fs::file_type::regular)
            fail(earlier + " contient " + in_quotes(entry) + ", qui est " + kind_words(kind) +
                 " : seul un dossier de fichiers ordinaires est remplacé, même avec --force");
        const auto id = platform::identity(entry);
        for (const auto& [input, name] : kept)
            if (id == input)
                fail(earlier + " contient " + in_quotes(entry) + ", qui est " + name +
                     " : le remplacer détruirait une entrée ; choisissez un autre DOSSIER");
    }
    if (ec) unexaminable(earlier, ec);
}

}  // namespace detail

std::vector<std::string> maker_refusals(target t, const std::string& original, const std::string& translated,
                                        progress& p) {
    std::vector<std::string> out;
    const char* kind = t == target::game ? "du jeu de base" : "du DLC";
    // a file that is no dump at all is left to the maker's own reading,
    // which says so in its own words
    const inspection o = inspect_dump(original, t, p);
    if (o.verdict == verdict::damaged) {
        for (const hash_fault& f : o.faults)
            out.push_back(detail::in_quotes(original) + " : les hachages de l'original ne tiennent pas (" +
                          detail::hash_words(f) + ") : les joueurs ne pourraient pas s'en servir");
    } else if (o.verdict != verdict::other_version && o.verdict != verdict::not_a_dump) {
        out.push_back(detail::in_quotes(original) + " : l'original n'est pas un dump propre " + kind +
                      " que les programmes accepteraient : " + detail::verdict_words(o.verdict));
    }
    // the translated dump: its headers as the original's, then read whole
    // for every hash the console and the programs will check on the output,
    // which is the translation byte for byte
    const inspection tr = inspect_dump(translated, t, p);
    if (tr.verdict == verdict::encrypted_cia || tr.verdict == verdict::seed || tr.verdict == verdict::encrypted ||
        tr.verdict == verdict::bad_decryption)
        out.push_back(detail::in_quotes(translated) + " : le dump traduit n'est pas un dump déchiffré propre : " +
                      detail::verdict_words(tr.verdict) + " ; la console refuserait le CIA des joueurs");
    const hash_faults faults = tr.verdict == verdict::other_version || tr.verdict == verdict::damaged
                                   ? tr.faults
                                   : find_hash_faults(translated, p);
    for (const hash_fault& f : faults)
        out.push_back(detail::in_quotes(translated) + " : un hachage de la console ne tient pas (" +
                      detail::hash_words(f) + ") : la console refuserait le CIA des joueurs, et les programmes aussi");
    return out;
}

}  // namespace engine
