// The folders from which a game's replaced files are read while the original
// game stays installed: the console's custom firmware (Luma3DS's game
// patching) on the memory card, and the emulators (Azahar, Citra and their
// successors) in their user folder. What such a folder must hold for a
// translation: the translated RomFS's files that differ from the original's,
// and the ExeFS files the translation changes.
//
//   luma:      luma/titles/<title ID>/ at the card's root, with romfs/<path>
//              (a folder of replacement files), code.bin (the ExeFS code,
//              decompressed) and exheader.bin (the extended header, 0x400
//              bytes). Banner and icon are not read from there, and a RomFS
//              file cannot be hidden.
//   emulator:  load/mods/<title ID>/ in the user folder, with romfs/<path>,
//              romfs_ext/<path>.stub (an empty file that hides <path>),
//              exefs/code.bin, exefs/banner.bnr, exefs/icon.bin and
//              exheader.bin (the extended header and the access descriptor
//              behind it, 0x800 bytes: the emulator reads both whole).
//
// Both loaders read an exheader.bin as it is, decrypted and unchecked, in
// place of the installed game's, and take a code.bin as decompressed
// whatever its flag "compressed code" says; without a code.bin they read
// the installed game's .code as that flag says.
//
// The title ID is written as 16 uppercase hexadecimal digits, the base
// game's: both look an update's files up under its base title.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/exefs.hpp"
#include "engine/romfs.hpp"

namespace engine {

enum class folder_form { luma, emulator };

// The base game's title ID for a game or an update's (0004000E… gives
// 00040000…); others unchanged.
std::uint64_t base_title(std::uint64_t title_id);

// The title's folder, '/'-separated, relative to the card's root (luma) or
// to the emulator's user folder: "luma/titles/00040000000F7C40",
// "load/mods/00040000000F7C40".
std::string title_folder(folder_form f, std::uint64_t title_id);

// What a translated executable changes in the original's for the loader of
// form f: .code compared as the firmware runs it (decompressed where stored
// so), banner and icon as stored (a file that one side lacks and the other
// has differs), the extended header as that loader reads it
// (exheader_bin; its flag "compressed code" left out when code.bin is
// given, since the loader then does not look at it).
struct executable_difference {
    bool code = false;
    bool banner = false;
    bool icon = false;
    bool exheader = false;
};
executable_difference compare_executables(folder_form f, const executable& original, const executable& translated);

// The "exheader.bin" of form f: the translation's extended header (and for
// emulator its access descriptor), its flag "compressed code" saying how the
// code the loader gets is stored: not compressed when code_bin_given (the
// folder's code.bin is decompressed), else as in the original (the loader
// then reads the installed game's .code). Fails when the translation has no
// access descriptor for emulator.
bytes exheader_bin(folder_form f, const executable& original, const executable& translated, bool code_bin_given);

// One file of a title's folder.
struct folder_file {
    enum class kind {
        romfs,     // the translated RomFS's file `source`
        code,      // the translated .code, decompressed (code_bin)
        banner,    // the translated ExeFS "banner", as stored
        icon,      // the translated ExeFS "icon", as stored
        exheader,  // exheader_bin
        stub,      // empty: hides the RomFS file `source` of the original
    };
    std::string path;  // within the title's folder, '/'-separated
    kind what = kind::romfs;
    romfs_file source;  // for romfs and stub
};

struct folder_plan {
    std::vector<folder_file> files;
    // Files the translation removes that the form cannot hide (luma): the
    // game still finds the original's.
    std::vector<romfs_file> not_expressible;
};

// Two RomFS paths a folder's loader would take for one on a memory card
// (FAT), on Windows and on macOS, whose names compare without letter case.
struct name_clash {
    std::string written;  // the folder's path, from the title's folder
    std::string other;    // the RomFS path it clashes with
};

// The first path that plan writes under romfs/ or romfs_ext/ (or a folder
// on its way) which equals, but for letter case, another path of the plan
// or of the original's or translated RomFS (a file or a folder on its way):
// the loader, which looks the game's paths up in the folder, would take one
// for the other. Letters compare without case in ASCII, Latin-1, Latin
// Extended-A, Greek, Cyrillic and full-width Latin; other characters as
// they are.
std::optional<name_clash> case_clash(const folder_plan& plan, const std::vector<romfs_file>& original,
                                     const std::vector<romfs_file>& translated);

// The files of a title's folder for form f: the RomFS files first, in the
// difference's order, then the ExeFS files, then exheader.bin.
folder_plan plan_folder(folder_form f, const romfs_difference& romfs, const executable_difference& exefs);

}  // namespace engine
