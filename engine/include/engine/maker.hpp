// Making what the programs apply: BSDIFF40 deltas, the pieces of a target
// and patch files, from an original and a translated dump; and trying a
// made patch on a dump. Every result is applied before it is kept, through
// the same code the programs use, and must rebuild what it was made from
// byte for byte; otherwise nothing is written. Files are written under
// temporary names, with the permissions a plain create gives, and renamed
// into place.
//
// Only the publishers' command uses this, so its failures speak French, the
// language of that command: each names the file (by the placeholder of the
// command's manual page: ORIGINAL, TRADUIT, DOSSIER, SORTIE, ...) and the
// cause, the system's and the engine's faults worded from their kind and
// data. A translated dump is checked whole (every region its header gives,
// every hash the console and the programs will check on the output) before
// anything is made. Only a regular file is ever replaced (and, by a folder
// trial, a folder of regular files); an input that is no regular file is
// refused by its kind before it is opened. Temporary
// files have short fixed names, so any valid output name can be used. Inputs are checked before the minutes of work, outputs too: an
// output never replaces an input (compared by file identity, so hard links
// and paths through ".." count) and replaces an existing file only when
// asked to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/bsdiff.hpp"
#include "engine/folderoutput.hpp"
#include "engine/qmpatch.hpp"
#include "engine/types.hpp"

namespace engine {

// What a making may do beyond the safe default.
struct making_rules {
    // Replace existing outputs (never an input).
    bool force = false;
    // Accept an original and a translation that carry different title IDs.
    bool other_title = false;
    // RomFS digests that the programs of this build accept for a target: the
    // digest of the dump players have. A "translated" dump with one of them
    // is the players' dump, so the pair was given the wrong way round.
    std::vector<std::pair<target, std::string>> accepted_digests;
    // Both dumps are checked as the console and the programs would
    // (maker_refusals, engine/integrity.hpp) once the checks above pass and
    // before anything is made: a refusal stops the making, unless hash_check
    // is false, when each is handed to warn instead.
    bool hash_check = true;
    std::function<void(const std::string&)> warn;
};

// What was made for one target.
struct made_target {
    target which = target::game;
    std::string romfs_md5;       // MD5 of the original's RomFS: the digest a build expects
    std::uint64_t title_id = 0;  // the title ID both dumps carry (the original's)
    bool cartridge = false;      // the original is a cartridge image (NCSD)
    std::uint64_t headsize = 0;
    std::uint64_t delta_size = 0;
    std::uint64_t footsize = 0;
};

// The delta from the file at old_path to the one at new_path, written to
// patchpath; returns its size.
std::uint64_t make_delta_file(const std::string& old_path, const std::string& new_path, const std::string& patchpath,
                              const bsdiff_options& options = {}, const making_rules& rules = {});

// The pieces of target t into out_dir, under their names in a program's
// "patches" folder: head = every byte of the translated dump before its
// RomFS, foot = every byte after it, delta = from the original's RomFS to the
// translated one. The original may be a cartridge image (NCSD) for the game;
// the translation is a CIA. The three files are checked together by patching
// the original with them, and only then renamed into out_dir. A missing out_dir
// is made (its parent must exist), and removed again when the making fails.
made_target make_pieces(target t, const std::string& original, const std::string& translated,
                        const std::string& out_dir, const bsdiff_options& options = {}, const making_rules& rules = {});

struct dump_pair {
    target which = target::game;
    std::string original;
    std::string translated;
};

// A patch file holding the pieces of each pair (at most one per target),
// encrypted under key, written to out_path once each target rebuilds from it.
std::vector<made_target> make_patch_file(const std::vector<dump_pair>& pairs, const aes_key& key,
                                         const std::string& out_path, const bsdiff_options& options = {},
                                         const making_rules& rules = {});

// What a patch gives when applied to a dump, as a program applies it.
struct tried_patch {
    std::string romfs_md5;   // MD5 of the dump's RomFS (what a build must expect)
    std::uint64_t size = 0;  // the output's size
    std::string md5;         // the output's MD5
    // The console's own hashes of the output written to out_path, checked
    // when it presents itself as a CIA (engine/integrity.hpp): what fails,
    // in French, empty when every hash holds. Nothing when no output was
    // asked for or its head is no CIA.
    std::optional<std::vector<std::string>> hashes;
    // Whether the output is the translated dump (same size, same MD5), when
    // one was given.
    std::optional<bool> same_as_translated;
    // The output is at out_path: asked for, its hashes hold and it is the
    // translated dump where one was given. Otherwise nothing is kept.
    bool written = false;
};

// Applies the pieces in folder (under their names in a "patches" folder), or
// those of the patch file at patchpath decrypted under key, to the dump at
// original, the way the programs do: the old RomFS is read from the dump as
// the delta asks for it and the output is digested as it is produced, so memory
// holds the delta, the head and the foot only. Compares the output with the
// dump at translated when it is not empty. Writes the output to out_path
// when it is not empty (rules.force to replace an existing file), and keeps
// it only when it passes (tried_patch::written). progress gets the step
// "applying".
tried_patch try_pieces(target t, const std::string& original, const std::string& folder,
                       const std::string& out_path = {}, const progress_report& progress = {},
                       const making_rules& rules = {}, const std::string& translated = {});
tried_patch try_patch_file(target t, const std::string& original, const std::string& patchpath, const aes_key& key,
                           const std::string& out_path = {}, const progress_report& progress = {},
                           const making_rules& rules = {}, const std::string& translated = {});

// What a patch makes of a dump as the game's folder for the console's custom
// firmware or an emulator (engine/folderoutput.hpp).
struct tried_folder {
    std::string romfs_md5;  // MD5 of the dump's RomFS (what a build must expect)
    folder_report made;
};

// The same trials, making the game's folder of form f under root (the
// memory card's root for luma, the emulator's user folder for emulator)
// through produce_folder, which writes it whole or not at all. root must be
// a folder; an earlier folder of the title is replaced only with
// rules.force, and only when it holds nothing but folders and regular files,
// none of them an input. progress gets the steps "applying" and "verifying".
tried_folder try_pieces_folder(folder_form f, const std::string& original, const std::string& folder,
                               const std::string& root, const progress_report& progress = {},
                               const making_rules& rules = {});
tried_folder try_patch_file_folder(folder_form f, const std::string& original, const std::string& patchpath,
                                   const aes_key& key, const std::string& root, const progress_report& progress = {},
                                   const making_rules& rules = {});

// Tells the makings and trials how to know that the command has been asked
// to end (a signal has come, handled or not): from then on none puts its
// result in place; each stops there as cancelled instead, and
// abandon_makings() removes what it made.
void end_makings_when(bool (*end_requested)());

// Removes every temporary file and folder of the makings and trials running
// now, and every DOSSIER they made with what was put in it; a folder trial
// running now is cancelled, and waited for until it has removed what it
// made: for a command that ends at a signal, just before it exits. Any
// thread may call it; no making creates or puts in place anything more
// afterwards (they wait for ever). A result already in place (each is put
// there in one step: a file renamed, the three pieces of a DOSSIER, a
// title's folder) is left whole; returns those, each named as the publisher
// knows it ("SORTIE « jeu.qmpatch »", "DOSSIER « pièces »", "le dossier du
// jeu « carte/luma/titles/… »").
std::vector<std::string> abandon_makings() noexcept;

}  // namespace engine
