// The file tree inside a dump's RomFS, and what a translation changes in it:
// the files a game-patching folder (the console's custom firmware, an
// emulator's mods folder) must hold so that the game reads the translated
// RomFS while the original stays installed.
//
// The tree is level 3 of the RomFS's IVFC image (engine/src/dump/romfstree.hpp
// gives the layout). It is read in pieces from the dump's file, never whole,
// and refused (engine::error) unless every table and every file lies within
// level 3, no two of them overlap, the walk from the root meets no entry twice,
// the hash tables lead to exactly the entries of the tree (the root directory
// may be left out), each in its own bucket, and the tree keeps within
// romfs_limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/progress.hpp"
#include "engine/types.hpp"

namespace engine {

// Beyond these a RomFS tree is refused as damaged or hostile: they lie far
// past what a game's RomFS holds, and bound the memory and the work of
// reading one.
struct romfs_limits {
    static constexpr std::uint64_t files = std::uint64_t{1} << 18;
    static constexpr std::uint64_t directories = std::uint64_t{1} << 16;
    static constexpr std::uint64_t depth = 32;        // directories from the root to a file
    static constexpr std::uint64_t name = 255;        // UTF-16 code units of one name
    static constexpr std::uint64_t path = 512;        // UTF-8 bytes of a whole path
    static constexpr std::uint64_t table = 32 << 20;  // bytes of each metadata or hash table
};

// One file of the tree.
struct romfs_file {
    // From the root, names joined by '/', in UTF-8: "data/msg/fr.bin". No
    // name is empty, "." or "..", or holds '/', '\', a control character or
    // one of <>:"|?* (none could be a file on a memory card or on Windows).
    std::string path;
    std::uint64_t offset = 0;  // of its first byte, from the start of the RomFS
    std::uint64_t size = 0;
};

// Every file of the RomFS of t in the dump at path (a CIA, or for the game a
// cartridge image), found as locate_romfs finds it: directory by directory
// from the root, each directory's files before its subdirectories, in the
// tables' own order.
std::vector<romfs_file> list_romfs(const std::string& path, target t);

// A file of the translation that a game-patching folder must hold.
struct romfs_change {
    romfs_file file;     // as the translated RomFS holds it
    bool added = false;  // true: the original holds no file at that path
};

// What a translated RomFS changes in the original.
struct romfs_difference {
    // The translation's files whose bytes differ from the original's file of
    // the same path, or that the original lacks, in the translation's order.
    std::vector<romfs_change> differing;
    // The original's files the translation does not hold, in the original's
    // order (as the original holds them).
    std::vector<romfs_file> removed;
};

// Compares the RomFS of t in the dump at original with the RomFS of t in the
// dump at translated, file by file, reading both a chunk at a time: memory
// stays bounded whatever the files' sizes. Reports the bytes compared (stage
// verify) and stops between chunks when p is cancelled.
romfs_difference compare_romfs(const std::string& original, const std::string& translated, target t,
                               progress& p = no_progress());

}  // namespace engine
