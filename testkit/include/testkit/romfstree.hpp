// RomFS file trees for test dumps: level 3 of a RomFS laid out as the public
// 3dbrew page RomFS describes it (summed up in engine/src/dump/romfstree.hpp),
// hash tables included, to be wrapped by ivfc_image (consoledump.hpp) and
// placed in a content (ciafixture.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testkit {

using bytes = std::vector<std::uint8_t>;

struct tree_file {
    std::string path;  // UTF-8, names joined by '/': "data/msg/fr.bin"
    bytes data;
};

// Where romfs_level3 put things, for tests that damage them: offsets from the
// start of level 3.
struct level3_layout {
    std::uint32_t directory_hashes = 0, directories = 0, file_hashes = 0, file_entries = 0, data = 0;
    std::uint32_t directory_hashes_size = 0, directories_size = 0, file_hashes_size = 0, file_entries_size = 0;
    // The entry of each directory ("" the root) in the directory table, and
    // of each file in the file table: offsets into those tables.
    std::map<std::string, std::uint32_t> directory_at;
    std::map<std::string, std::uint32_t> file_at;
};

// Level 3 holding files, each directory made from the paths: the header, the
// directory hash table, the directory entries (the root first, then each
// directory's subdirectories, depth first, sorted by name), the file hash
// table, the file entries (each directory's files in the order given), then
// the file data from the next multiple of 16, each file from a multiple of
// 16. Bucket counts as the console's tools choose them.
bytes romfs_level3(const std::vector<tree_file>& files, level3_layout* layout = nullptr);

// Little-endian field access for damaging a level 3.
void put32(bytes& b, std::size_t at, std::uint32_t v);
std::uint32_t get32(const bytes& b, std::size_t at);

}  // namespace testkit
