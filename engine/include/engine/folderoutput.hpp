// The ways a patched game can be played, and the making of the two that are
// folders of replaced files rather than an installable CIA: the console's
// custom firmware's game patching on the memory card, and an emulator's mods
// folder (engine/gamefolder.hpp gives their layouts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/gamefolder.hpp"
#include "engine/output.hpp"
#include "engine/progress.hpp"

namespace engine {

enum class output_form {
    cia,       // an installable CIA (produce_output)
    luma,      // luma/titles/<title ID>/ at the root of the memory card
    emulator,  // load/mods/<title ID>/ in the emulator's user folder
};

// The folder form of a form, or nothing for cia.
std::optional<folder_form> folder_form_of(output_form f);

// What a folder form wrote, for the player's success text.
struct folder_report {
    // The title's folder: root joined with title_folder()
    std::string folder;
    // The files written in it, '/'-separated from it, in the plan's order
    // (the RomFS files, the hiding stubs, then the ExeFS files).
    std::vector<std::string> files;
    // The bytes of those files.
    std::uint64_t bytes_written = 0;
    // The RomFS paths the translation removes that the form cannot hide
    // (luma): the game still finds the original's files there.
    std::vector<std::string> not_expressible;
    // What the new RomFS's making read of the dump.
    output_report dump;
};

// Makes the game's folder for form f under root (the memory card's root for
// luma, the emulator's user folder for emulator) from the dump at cia_path
// (a CIA or a cartridge image) and the game's pieces: the files of the
// translation that differ from the dump's or that the dump lacks, the ExeFS
// files it changes (code.bin decompressed), and for emulator a stub for each
// file it removes. No CIA is written.
//
// The dump's RomFS tree and executable are read first: a dump whose tables
// do not hold (romfs.hpp) is refused before anything is written; so is a
// translation whose folder would hold names that a memory card takes for
// one (case_clash: fault::name_clash), once the new RomFS is made. The new
// RomFS is then made as for a CIA (streamed, the console's hashes checked
// while it is made, read back) into a temporary file off the card: in the
// system's temporary folder, or, where that has no room for it, beside the
// dump unless the dump lies on the same volume as root. It is compared with
// the dump's file by file, and the title's folder is written into a hidden
// folder beside it, each file put on the device and read back; only then is
// an earlier folder of the title moved aside, the new one renamed into place
// and the earlier one removed. Any failure or cancel leaves root as it was:
// an earlier folder in place, no folder this call made (luma/titles
// included), nothing of ours left. Failures carry the fault the system names
// (engine::fault); the room the folder needs is checked before it is written
// where root's file system tells. What an earlier run ended without removing
// (its process gone) is cleared first, an earlier folder moved aside put
// back where none replaced it.
//
// Reports: stage apply while the new RomFS is made (its bytes), stage verify
// while it is read back, then while it is compared (the bytes of both), then
// while the folder's files are written and read back (their bytes, twice).
folder_report produce_folder(folder_form f, const std::string& cia_path, piece_source& pieces, const std::string& root,
                             progress& p = no_progress());

}  // namespace engine
