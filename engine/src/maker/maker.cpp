// The making: deltas, pieces and patch files, each applied before it is
// kept (the checks before any work are in makerchecks.cpp, the trial of a
// made patch in makertry.cpp).
#include "engine/maker.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "dump/dump_romfs.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "maker/makerchecks.hpp"
#include "maker/makerfiles.hpp"
#include "platform/fileread.hpp"
#include "platform/platform.hpp"

namespace engine {
namespace {

using detail::in_quotes;
using detail::joined;
using detail::named;
using detail::target_words;
using detail::writing;

// The stem of the temporary files beside an output: short and fixed, so
// that any name the file system takes for the output can be used.
constexpr const char* temporary_stem = "patch-maker";

// The size bytes at offset of f, read by the delta maker a window at a time
// rather than held whole; role names f in a failure.
bsdiff_source source_of(const platform::file& f, const char* role, std::uint64_t offset, std::uint64_t size) {
    return {size, [&f, role, offset](std::uint64_t at, std::uint8_t* dst, std::size_t n) {
                std::size_t got = 0;
                try {
                    got = f.read_at(offset + at, dst, n);
                } catch (const error& e) {
                    fail(e.fault(), e.code(),
                         named(role, f.path()) + " : lecture impossible : " + detail::cause_words(e));
                }
                if (got != n)
                    fail(named(role, f.path()) + " est devenu plus court pendant la fabrication ; rien n'est écrit");
            }};
}

// Pieces can be hundreds of megabytes, so callers empty them as soon as they are stored; the
// summary is what remains.
struct made_pieces {
    made_target summary;
    patch_pieces pieces;
};

made_pieces cut_pieces(target t, const std::string& original, const detail::dump_facts& o,
                       const std::string& translated, const detail::dump_facts& n, const bsdiff_options& options) {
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
            // The scan reads the new RomFS front to back, for the most part,
            // so it is read from the file rather than held whole.
            out.pieces.romfs_patch = make_bsdiff(old, source_of(in, "TRADUIT", n.romfs.offset, n.romfs.size), options);
        }
        out.pieces.head = detail::read_range(in, 0, n.romfs.offset);
        const std::uint64_t end = n.romfs.offset + n.romfs.size;
        out.pieces.foot = detail::read_range(in, end, in.size() - std::min(end, in.size()));
    } catch (const error& e) {
        if (e.cancelled()) throw;
        fail(e.fault(), e.code(),
             std::string("échec de la fabrication du delta ") + target_words(t) + " : " +
                 (e.code() ? "lecture des dumps impossible : " + detail::cause_words(e)
                           : std::string("un dump a-t-il changé pendant la fabrication ?")));
    }
    out.summary.headsize = out.pieces.head.size();
    out.summary.delta_size = out.pieces.romfs_patch.size();
    out.summary.footsize = out.pieces.foot.size();
    return out;
}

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
            fail(fails + "est plus long que " + named("TRADUIT", translated) + " (" + std::to_string(total) +
                 " octets ; un dump a-t-il changé pendant la fabrication ?)");
        if (std::memcmp(data, buffer.data(), n) != 0) {
            const auto d = std::mismatch(data, data + n, buffer.data());
            fail(fails + "diffère de " + named("TRADUIT", translated) + " à l'octet " +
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
        fail(e.fault(), e.code(),
             std::string("vérification impossible, rien n'est écrit : le patch ") + target_words(t) + " appliqué à " +
                 named("ORIGINAL", original) + " comme le font les programmes a échoué" +
                 (e.code() ? " : " + detail::cause_words(e)
                           : std::string(" ; un dump a-t-il changé pendant la fabrication ?")));
    }
    if (at != total)
        fail(fails + "a " + std::to_string(at) + " octets, " + named("TRADUIT", translated) + " en a " +
             std::to_string(total));
}

}  // namespace

std::uint64_t make_delta_file(const std::string& old_path, const std::string& new_path, const std::string& patchpath,
                              const bsdiff_options& options, const making_rules& rules) {
    detail::file_name_of("PATCH", patchpath);
    detail::open_input("ANCIEN", old_path);
    detail::open_input("NOUVEAU", new_path);
    detail::check_outputs({{"ANCIEN", old_path}, {"NOUVEAU", new_path}}, {{"PATCH", patchpath}}, rules);
    detail::need_folder("PATCH", patchpath);
    const bytes old = detail::read_whole(old_path, "ANCIEN");
    const platform::file in = platform::file::open_read(new_path, "NOUVEAU");
    const std::uint64_t new_size = in.size();
    const bsdiff_source updated = source_of(in, "NOUVEAU", 0, new_size);
    const bytes delta = make_bsdiff(old, updated, options);

    if (options.progress) options.progress("verifying", 0, new_size);
    std::uint64_t at = 0;
    const std::string fails = "vérification échouée, rien n'est écrit : le delta ne redonne pas " +
                              named("NOUVEAU", new_path) + " (a-t-il changé pendant la fabrication ?)";
    bytes expected;
    const std::uint64_t size = apply_bsdiff(std::span<const std::uint8_t>(old), std::span<const std::uint8_t>(delta),
                                            [&](const std::uint8_t* data, std::size_t n) {
                                                if (n > new_size - at) fail(fails);
                                                expected.resize(std::max(expected.size(), n));
                                                updated.read(at, expected.data(), n);
                                                if (std::memcmp(data, expected.data(), n) != 0) fail(fails);
                                                at += n;
                                                if (options.progress) options.progress("verifying", at, new_size);
                                            });
    if (size != new_size || at != new_size) fail(fails);

    const std::string folder = detail::folder_of(patchpath);
    writing(folder, [&] {
        detail::maker_pending out(folder, temporary_stem);
        out.write(delta.data(), delta.size());
        out.settle();
        out.put_in_place(patchpath, named("PATCH", patchpath));
    });
    return delta.size();
}

made_target make_pieces(target t, const std::string& original, const std::string& translated,
                        const std::string& out_dir, const bsdiff_options& options, const making_rules& rules) {
    const auto [o, n] = detail::examine_pair(t, original, translated, rules);
    const piece_names names = piece_files(t);
    if (out_dir.empty()) fail("DOSSIER : aucun dossier donné");
    detail::need_output_folder(out_dir);
    detail::check_outputs({{"ORIGINAL", original}, {"TRADUIT", translated}},
                          {{"DOSSIER", joined(out_dir, names.romfs_patch)},
                           {"DOSSIER", joined(out_dir, names.head)},
                           {"DOSSIER", joined(out_dir, names.foot)}},
                          rules);
    detail::check_hashes(t, original, translated, rules);
    // The folder first: a making takes minutes, and should not fail at its end.
    std::optional<detail::maker_folder> folder;
    try {
        folder.emplace(out_dir);
    } catch (const error& e) {
        fail(e.fault(), e.code(), "impossible de créer " + named("DOSSIER", out_dir) + " : " + detail::cause_words(e));
    }
    made_pieces made;
    std::string head, delta, foot;
    {
        detail::scratch_folder scratch = writing(out_dir, [&] { return detail::scratch_folder(out_dir, "pieces"); });
        made = cut_pieces(t, original, o, translated, n, options);
        writing(out_dir, [&] {
            head = scratch.write(names.head, made.pieces.head);
            delta = scratch.write(names.romfs_patch, made.pieces.romfs_patch);
            foot = scratch.write(names.foot, made.pieces.foot);
        });
        made.pieces = patch_pieces();
        folder_pieces source(scratch.path(), t);
        rebuild(t, original, translated, source, options);
        writing(out_dir, [&] {
            folder->put_in_place({{delta, names.romfs_patch}, {head, names.head}, {foot, names.foot}},
                                 named("DOSSIER", out_dir));
        });
    }
    return made.summary;
}

std::vector<made_target> make_patch_file(const std::vector<dump_pair>& pairs, const aes_key& key,
                                         const std::string& out_path, const bsdiff_options& options,
                                         const making_rules& rules) {
    if (pairs.empty()) fail("aucune paire de dumps : --game ORIGINAL TRADUIT ou --dlc ORIGINAL TRADUIT");
    detail::file_name_of("SORTIE", out_path);
    std::vector<std::pair<const char*, std::string>> inputs;
    std::vector<std::pair<detail::dump_facts, detail::dump_facts>> facts;
    for (const dump_pair& p : pairs) {
        if (std::count_if(pairs.begin(), pairs.end(), [&p](const dump_pair& q) { return q.which == p.which; }) > 1)
            fail(std::string("deux paires de dumps ") + target_words(p.which));
        facts.push_back(detail::examine_pair(p.which, p.original, p.translated, rules));
        inputs.emplace_back("ORIGINAL", p.original);
        inputs.emplace_back("TRADUIT", p.translated);
    }
    detail::check_outputs(inputs, {{"SORTIE", out_path}}, rules);
    detail::need_folder("SORTIE", out_path);
    for (const dump_pair& p : pairs) detail::check_hashes(p.which, p.original, p.translated, rules);
    const std::string folder = detail::folder_of(out_path);
    std::vector<made_target> summaries;
    std::optional<detail::maker_pending> written;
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
        writing(folder, [&] {
            written.emplace(folder, temporary_stem);
            written->write(file.data(), file.size());
            written->settle();
        });
    }
    for (const dump_pair& p : pairs) {
        patch_file_pieces source(written->path(), p.which, key);
        rebuild(p.which, p.original, p.translated, source, options);
    }
    writing(folder, [&] { written->put_in_place(out_path, named("SORTIE", out_path)); });
    return summaries;
}

}  // namespace engine
