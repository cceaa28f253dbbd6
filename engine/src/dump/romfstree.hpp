// The file tree of a RomFS (level 3 of its IVFC image), read from a dump
// file through dumplayout's reader, a table at a time: the file data stays in
// the file, read a chunk at a time by whoever needs it.
//
// Layout from the public 3dbrew page RomFS. Integers are little-endian u32
// unless said; offsets count from the start of level 3, except where said;
// 0xFFFFFFFF is "none".
//
//   Level 3 header (0x28 bytes): 0x00 header length (0x28), then offset and
//   length of the directory hash table (0x04, 0x08), the directory metadata
//   table (0x0C, 0x10), the file hash table (0x14, 0x18), the file metadata
//   table (0x1C, 0x20), and 0x24 the offset of the file data. The tables
//   follow the header in that order, the file data after them.
//
//   Directory entry, at an offset into the directory metadata table: 0x00
//   parent (the root, at 0, is its own parent), 0x04 next sibling, 0x08 first
//   subdirectory, 0x0C first file (an offset into the file metadata table),
//   0x10 next entry in the same hash bucket, 0x14 name length in bytes, 0x18
//   the name in UTF-16LE (the root's is empty), padded with zeros to 4 bytes.
//
//   File entry, at an offset into the file metadata table: 0x00 its
//   directory, 0x04 next sibling, 0x08 u64 data offset (from the file data
//   offset), 0x10 u64 data size, 0x18 next entry in the same hash bucket,
//   0x1C name length in bytes, 0x20 the name, padded likewise.
//
//   Hash tables: u32 buckets, each the offset of the first entry of its chain
//   (linked by the "next in bucket" fields) or none. An entry sits in bucket
//   hash % buckets, where hash starts as its parent's offset ^ 123456789 and,
//   for each UTF-16 code unit c of its name, is rotated right by 5 bits and
//   xored with c. The console's tools make the bucket count the entry count
//   when below 3 gives 3, below 19 made odd, else the first number from it
//   that 2, 3, 5, 7, 11, 13 and 17 do not divide; a reader only needs the
//   count the table's length gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dump/dumplayout.hpp"
#include "engine/progress.hpp"
#include "engine/romfs.hpp"

namespace engine::detail {

namespace layout {
constexpr std::uint64_t level3_header = 0x28;
constexpr std::uint64_t directory_entry = 0x18;  // before the name
constexpr std::uint64_t file_entry = 0x20;
constexpr std::uint32_t no_entry = 0xFFFFFFFF;
constexpr std::uint32_t name_hash_seed = 123456789;
}  // namespace layout

// The hash of an entry's name (UTF-16LE bytes, an even count) under its
// parent directory's offset.
std::uint32_t romfs_name_hash(std::uint32_t parent, const std::uint8_t* name, std::size_t bytes);

class romfs_tree {
public:
    // The RomFS at offset of f, size bytes of it (size may run past the end
    // of f: level 3 must not). f must outlive this. Fails (engine::error)
    // on any table that does not hold, as engine/romfs.hpp says.
    romfs_tree(const dump_file& f, std::uint64_t offset, std::uint64_t size);

    const std::vector<romfs_file>& files() const { return files_; }

    // Reads n bytes at `at` of file into dst (at + n <= file.size), or fails
    // when the dump no longer holds them.
    void read(const romfs_file& file, std::uint64_t at, std::uint8_t* dst, std::size_t n) const;

private:
    const dump_file& file_;
    std::uint64_t offset_ = 0;
    std::vector<romfs_file> files_;
};

// The files of translated that a game-patching folder must hold, and those of
// original that it cannot, compared a chunk at a time: sets p's total to the
// bytes to read of both (those of each file kept at its size), advances p by
// them, and stops between chunks when p is cancelled.
romfs_difference compare_trees(const romfs_tree& original, const romfs_tree& translated, progress& p = no_progress());

}  // namespace engine::detail
