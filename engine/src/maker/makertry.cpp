// The trial of a made patch on a dump, as the programs apply it.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/digest.hpp"
#include "dump/dump_romfs.hpp"
#include "dump/dumplayout.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/exefs.hpp"
#include "engine/folderoutput.hpp"
#include "engine/integrity.hpp"
#include "engine/maker.hpp"
#include "engine/qmpatch.hpp"
#include "engine/romfs.hpp"
#include "maker/makerchecks.hpp"
#include "maker/makerfiles.hpp"
#include "output/output_options.hpp"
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
    // A read of 0 bytes ends the loop, and at then equals the file's size. A file of 2.5 MiB takes
    // reads of 1, 1 and 0.5 MiB, then an empty one, if none comes back short; an empty file gives
    // the MD5 of no bytes and size 0.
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
    // Walks the contents from one NCCH to the next by their sizes, looking for one whose RomFS
    // offset is exactly what is left of head. With head 0x5000 bytes long and a content at 0x3000,
    // that content must have its RomFS at 0x2000. Running past the end without a match means this
    // is no head.
    for (std::uint64_t at = h->contents_at; at < head.size();) {
        const auto n = detail::parse_ncch(head.data() + at, head.size() - at);
        if (!n || std::memcmp(n->raw.data() + l::ncch_magic, "NCCH", 4) != 0) return false;
        if (n->romfsoff != 0 && n->romfsoff == head.size() - at) return true;
        // A size of 0 would leave at where it is and loop for ever.
        if (n->size == 0) return false;
        at += n->size;
    }
    return false;
}

// Compares 8 bytes at most, so a delta that is empty or shorter than the magic is refused without
// reading past its end.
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
    // Stays unset when no translation is given, which later leaves same_as_translated unset rather
    // than false. It is computed before anything is applied, so a translation that cannot be
    // opened stops the trial early.
    std::optional<std::pair<std::string, std::uint64_t>> expected;
    if (!translated.empty()) expected = file_md5(detail::open_input("TRADUIT", translated));
    md5_stream digest;
    std::optional<detail::maker_pending> file;
    const std::string folder = detail::folder_of(out_path);
    if (!out_path.empty()) writing(folder, [&] { file.emplace(folder, "patch-maker"); });
    // The one way out for the result's bytes: head, new RomFS and foot go through it in file
    // order. The MD5 and size therefore cover the whole result, even when out_path is empty and
    // nothing is written.
    const auto put = [&](const std::uint8_t* data, std::size_t n) {
        digest.update(data, n);
        if (file) writing(folder, [&] { file->write(data, n); });
        out.size += n;
    };
    put(p.head.data(), p.head.size());
    // The size of the new RomFS alone, so the progress total leaves out the head and the foot.
    const std::uint64_t new_size = delta_new_size(p.romfs_patch);
    if (progress) progress("applying", 0, new_size);
    std::uint64_t done = 0;
    // False only while put runs, which tells a failed write from a failed delta. If the disk fills
    // during a block, the error leaves with written false and is rethrown with the wording
    // writing() gave it; an error before or between blocks finds it true and is blamed on the dump
    // or the delta.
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
        // A system code means that a call failed, so its cause is told; without one the delta
        // itself does not fit this dump.
        fail(std::string("le delta ") + target_words(t) + " de " + source + " ne s'applique pas à " +
             named("ORIGINAL", original) +
             (e.code() ? " : " + detail::cause_words(e) : std::string(" : il est abîmé, ou fait pour un autre dump")));
    }
    put(p.foot.data(), p.foot.size());
    out.md5 = digest.hex();
    // Three outcomes matter below: unset when there is no translation to compare with, true when
    // both MD5 and size agree, false otherwise. Only false keeps the output from being put in
    // place, since an unset optional also differs from false.
    if (expected) out.same_as_translated = expected->first == out.md5 && expected->second == out.size;
    if (file) {
        // Settled before the hashes are checked, because the checks open the file again by its
        // path.
        writing(folder, [&] { file->settle(); });
        if (presents_as_cia_for_checks(file->path())) {
            // Set, even if it stays empty, to show that the hashes were checked: empty means no
            // fault was found, unset means that the result does not present itself as a CIA and
            // this check was not made. A file that is not put in place below is removed when file
            // goes out of scope.
            out.hashes.emplace();
            for (const hash_fault& f : find_hash_faults(file->path())) out.hashes->push_back(detail::hash_words(f));
        }
        // what fails a check is not kept
        if ((!out.hashes || out.hashes->empty()) && out.same_as_translated != false) {
            writing(folder, [&] { file->put_in_place(out_path, named("SORTIE", out_path)); });
            out.written = true;
        }
    }
    return out;
}

void check_output_path(const std::vector<std::pair<const char*, std::string>>& inputs, const std::string& out_path,
                       const making_rules& rules) {
    if (out_path.empty()) return;
    // Called for its failure alone; the name it returns is not needed.
    detail::file_name_of("SORTIE", out_path);
    detail::check_outputs(inputs, {{"SORTIE", out_path}}, rules);
    detail::need_folder("SORTIE", out_path);
}

// The inputs of a trial: the pieces, where they come from, and every file
// the trial reads, named for the publisher.
struct trial_inputs {
    patch_pieces pieces;
    std::string source;
    std::vector<std::pair<const char*, std::string>> files;
};

// Checks the trial's output against its inputs before any work.
using output_check = std::function<void(const std::vector<std::pair<const char*, std::string>>& inputs)>;

// Goes from quick checks to slow reads: the dump, the translation and the folder are checked, then
// check_output sees the complete list of inputs, and only then are the pieces read into memory.
// The delta's magic is left to try_patch and try_folder.
trial_inputs pieces_in_folder(target t, const std::string& original, const std::string& folder,
                              const std::string& translated, const output_check& check_output) {
    detail::examine("ORIGINAL", original, t, false);
    if (!translated.empty()) detail::open_input("TRADUIT", translated);
    const piece_names names = piece_files(t);
    std::error_code ec;
    // With ec this does not throw; a status that cannot be read is neither not_found nor
    // directory, so it ends in the second message.
    const auto status = std::filesystem::status(detail::utf8_path(folder), ec);
    if (status.type() == std::filesystem::file_type::not_found) fail(named("DOSSIER", folder) + " n'existe pas");
    if (status.type() != std::filesystem::file_type::directory)
        fail(named("DOSSIER", folder) + " n'est pas un dossier : il faut le dossier des pièces");
    trial_inputs in;
    in.files = {{"ORIGINAL", original}};
    for (const char* piece : {names.romfs_patch, names.head, names.foot})
        in.files.emplace_back(piece, detail::joined(folder, piece));
    if (!translated.empty()) in.files.emplace_back("TRADUIT", translated);
    check_output(in.files);
    // Must keep the order of the piece names listed above: in.files[0] is the original, so piece i
    // is in.files[i + 1], and i = 1 reads the head into pieces.head. Changing one order without
    // the other would load a piece into the wrong field.
    bytes* const into[3] = {&in.pieces.romfs_patch, &in.pieces.head, &in.pieces.foot};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string path = detail::joined(folder, in.files[i + 1].first);
        std::error_code missing;
        // Tested before open_input so that an absent piece is named as missing rather than as a
        // file that does not open.
        if (!std::filesystem::exists(detail::utf8_path(path), missing))
            fail(named("DOSSIER", folder) + " : pièce " + in.files[i + 1].first + " manquante");
        detail::open_input(in.files[i + 1].first, path);
        *into[i] = detail::read_whole(path, in.files[i + 1].first);
    }
    if (!head_fits(in.pieces.head))
        fail(named("DOSSIER", folder) + " : " + names.head + " n'est pas la tête d'un CIA (le début d'un CIA " +
             "jusqu'à sa RomFS)");
    in.source = named("DOSSIER", folder);
    return in;
}

// Same order as for a folder: inputs first, then the output through check_output, then the
// decryption. The pieces are judged after that, from the most telling failure to the least, so
// that the message names the likeliest cause.
trial_inputs pieces_in_file(target t, const std::string& original, const std::string& patchpath, const aes_key& key,
                            const std::string& translated, const output_check& check_output) {
    detail::examine("ORIGINAL", original, t, false);
    if (!translated.empty()) detail::open_input("TRADUIT", translated);
    const std::string who = named("FICHIER", patchpath);
    detail::open_input("FICHIER", patchpath);
    // Needs no key, so a file of another kind is told apart before the key can be blamed.
    if (!header_test(patchpath)) fail(who + " n'est pas un fichier de patch .qmpatch : son en-tête n'est pas « QMP »");
    trial_inputs in;
    in.files = {{"ORIGINAL", original}, {"FICHIER", patchpath}};
    if (!translated.empty()) in.files.emplace_back("TRADUIT", translated);
    check_output(in.files);
    const std::string other_key =
        " ne se déchiffre pas avec cette clé et ce vecteur : il a été chiffré avec une autre clé ou un autre vecteur";
    // Of the verdicts, other_key ends here, while damaged is held back until the pieces have been
    // asked for, as a file without a patch for this target deserves its own message.
    const patch_verdict verdict = check_patch(patchpath, t, key);
    if (verdict == patch_verdict::other_key) fail(who + other_key);
    std::error_code ec;
    const std::string size = std::to_string(std::filesystem::file_size(detail::utf8_path(patchpath), ec));
    const std::string damaged = who + " est tronqué ou abîmé : ses sections ou son chiffrement ne tiennent pas dans " +
                                "ses " + size + " octets";
    try {
        in.pieces = pieces(patchpath, t, key);
    } catch (const error& e) {
        if (e.cancelled()) throw;
        // A system code means that the file could not be read, which says nothing of its contents;
        // without one, the sections or the encryption are at fault.
        if (e.code()) fail(e.fault(), e.code(), who + " : lecture impossible : " + detail::cause_words(e));
        fail(damaged);
    }
    const patch_pieces& p = in.pieces;
    // All three must be empty for the target to count as absent; a file with only some of them
    // goes on to the checks below.
    if (p.romfs_patch.empty() && p.head.empty() && p.foot.empty())
        fail(who + " ne contient pas de patch " + target_words(t));
    if (verdict == patch_verdict::damaged) fail(damaged);
    // The verdict alone does not settle it: the decrypted delta must also start as a BSDIFF40 and
    // the head must walk as a CIA. Failing here may come from the key, the vector or damage, and
    // the message offers all of them.
    if (!is_bsdiff(p.romfs_patch) || !head_fits(p.head)) fail(who + other_key + ", ou il est abîmé");
    in.source = who;
    return in;
}

// Pieces held in memory, for the engine's folder making, which asks for
// each once.
class held_pieces : public piece_source {
public:
    explicit held_pieces(patch_pieces p) : p_(std::move(p)) {}
    // Moved out to avoid a second copy of what can be a large piece, so a second call would not
    // get the data again.
    bytes romfs_patch() override { return std::move(p_.romfs_patch); }
    bytes head() override { return std::move(p_.head); }
    bytes foot() override { return std::move(p_.foot); }
    // Reads the size of the piece still held, so it has to be asked before head() hands the piece
    // over; the same goes for the foot.
    std::optional<std::uint64_t> head_size_hint() override { return p_.head.size(); }
    std::optional<std::uint64_t> foot_size_hint() override { return p_.foot.size(); }

private:
    patch_pieces p_;
};

// The engine's reports, told as the maker's steps.
class step_progress : public progress {
public:
    // Keeps a reference, so the report must outlive this object; try_folder passes its own
    // caller's.
    explicit step_progress(const progress_report& report) : report_(report) {}

protected:
    void reported() override {
        // Skips an empty report, and anything reported before a stage has begun. Every stage other
        // than apply is shown as verifying.
        if (!report_ || stage() == stage::none) return;
        report_(stage() == stage::apply ? "applying" : "verifying", done(), total());
    }

private:
    const progress_report& report_;
};

// The French words of a failure of the folder making, once the checks
// before it have passed: the system's, else a result that does not read as
// the game.
std::string folder_failure(const error& e, const std::string& original, const std::string& root,
                           const std::string& source) {
    // The faults of the dump and the name clash are tested before the general e.code() test: an
    // unreadable dump that also carries a system code would otherwise be told as a failure to
    // write in the output folder.
    if (e.fault() == fault::dump_changed)
        return named("ORIGINAL", original) + " a changé pendant qu'il était lu : recommencez sans y toucher";
    if (e.fault() == fault::dump_unreadable)
        return named("ORIGINAL", original) + " ne se lit plus : " + detail::cause_words(e);
    if (e.fault() == fault::name_clash)
        return "deux chemins du dossier ne diffèrent que par les majuscules, et une carte mémoire (FAT), Windows et "
               "macOS les confondent : ce jeu ne peut se jouer qu'en CIA";
    if (e.code() || e.fault() == fault::disk_full || e.fault() == fault::read_only || e.fault() == fault::too_large)
        return "écriture impossible dans " + named("DOSSIER", root) +
               " ou dans le dossier temporaire du système (où se fait la nouvelle RomFS) : " + detail::cause_words(e);
    return "le résultat de " + source + " ne se lit pas comme le jeu : sa RomFS ou son ExeFS ne tient pas ; le " +
           "patch est abîmé, ou fait pour un autre dump";
}

// Reads the original's tables and both executables first, to have a precise message for each, then
// checks the destination, and only then digests and makes the folder. Whatever still fails in the
// making is worded by folder_failure.
tried_folder try_folder(folder_form f, const std::string& original, trial_inputs in, const std::string& root,
                        const progress_report& progress, const making_rules& rules) {
    if (!is_bsdiff(in.pieces.romfs_patch))
        fail(in.source + " : le delta " + target_words(target::game) + " n'est pas un delta BSDIFF40");
    // what the engine reads first, read here to say in French what fails
    const std::string who = named("ORIGINAL", original);
    try {
        // The list is thrown away; the call is made for its failure.
        list_romfs(original, target::game);
    } catch (const error& e) {
        if (e.code()) fail(e.fault(), e.code(), who + " : lecture impossible : " + detail::cause_words(e));
        fail(who + " : les tables de fichiers de sa RomFS ne tiennent pas (hors de la RomFS, qui se chevauchent, " +
             "trop profondes ou qui bouclent) : le dump est abîmé");
    }
    executable code;
    try {
        code = read_executable(original);
        // Read only to see that the head's executable holds; the title id comes from the
        // original's, kept in code.
        read_executable(in.pieces.head);
    } catch (const error& e) {
        if (e.code()) fail(e.fault(), e.code(), who + " : lecture impossible : " + detail::cause_words(e));
        fail(who + " ou la tête de " + in.source +
             " : l'en-tête étendu ou l'ExeFS ne se lit pas, ou ne tient pas à ses hachages");
    }
    // The output check of a folder trial. It has to wait until here because the folder's name is
    // built from the title id just read, and it must come before the making, which writes.
    detail::check_title_folder(in.files, root, title_folder(f, code.title_id), rules);
    tried_folder out;
    if (progress) progress("digesting", 0, 0);
    out.romfs_md5 = romfs_digest(original, target::game);
    step_progress p(progress);
    // Takes the pieces alone: in.source stays valid for the failure message below.
    held_pieces source(std::move(in.pieces));
    // Declared after p, so it is destroyed first: abandon_makings() can cancel p only while p
    // exists. It also outlives the call to produce_folder, so the wait for this run covers the
    // removal of its temporary folders.
    const detail::maker_watch watch(p);
    detail::output_options options;
    // Runs the placing step under the registry's lock, so an ending command finds the title's
    // folder either not placed or placed and named among the results.
    options.placing = [](const std::string& folder, const std::function<void()>& place) {
        detail::put_in_place("le dossier du jeu " + in_quotes(folder), place);
    };
    try {
        out.made = detail::produce_folder(f, original, source, root, p, options);
    } catch (const error& e) {
        // Passed on untouched, so that the caller still sees a cancellation and not a failed
        // making.
        if (e.cancelled()) throw;
        fail(e.fault(), e.code(), folder_failure(e, original, root, in.source));
    }
    return out;
}

}  // namespace

tried_patch try_pieces(target t, const std::string& original, const std::string& folder, const std::string& out_path,
                       const progress_report& progress, const making_rules& rules, const std::string& translated) {
    // The lambda carries the output's path and rules into the middle of pieces_in_folder, so a bad
    // output is refused before the pieces are read.
    const trial_inputs in = pieces_in_folder(t, original, folder, translated,
                                             [&](const auto& inputs) { check_output_path(inputs, out_path, rules); });
    return try_patch(t, original, in.pieces, in.source, out_path, progress, translated);
}

tried_patch try_patch_file(target t, const std::string& original, const std::string& patchpath, const aes_key& key,
                           const std::string& out_path, const progress_report& progress, const making_rules& rules,
                           const std::string& translated) {
    // Here the output is refused before the patch file is decrypted.
    const trial_inputs in = pieces_in_file(t, original, patchpath, key, translated,
                                           [&](const auto& inputs) { check_output_path(inputs, out_path, rules); });
    return try_patch(t, original, in.pieces, in.source, out_path, progress, translated);
}

tried_folder try_pieces_folder(folder_form f, const std::string& original, const std::string& folder,
                               const std::string& root, const progress_report& progress, const making_rules& rules) {
    // A folder trial is for the game only and compares with no translation. Its output check is
    // empty because try_folder makes its own once the title id is known.
    return try_folder(f, original, pieces_in_folder(target::game, original, folder, {}, [](const auto&) {}), root,
                      progress, rules);
}

tried_folder try_patch_file_folder(folder_form f, const std::string& original, const std::string& patchpath,
                                   const aes_key& key, const std::string& root, const progress_report& progress,
                                   const making_rules& rules) {
    // Shares try_folder with the trial from loose pieces; only the source of the pieces differs,
    // and the empty output check has the same reason.
    return try_folder(f, original, pieces_in_file(target::game, original, patchpath, key, {}, [](const auto&) {}), root,
                      progress, rules);
}

}  // namespace engine
