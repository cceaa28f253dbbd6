// The console's own hashes in a decrypted dump: what the console checks when
// it installs a CIA or reads a cartridge, checked here before it does.
//
// For a CIA: each content's SHA-256 against its TMD chunk record, the TMD's
// content info records against the chunk records they cover, and the TMD
// header's hash against the info records. For each NCCH container (a CIA
// content that is not marked encrypted and whose NCCH is decrypted, or
// partition 0 of a cartridge image): the ExeFS and RomFS superblock hashes
// of its header, and the RomFS's IVFC levels (the master hash over level 1's
// blocks, level 1 over level 2's, level 2 over level 3's, a last block
// zero-padded to its level's block size).
//
// The file is read once, front to back, a chunk at a time: memory stays
// bounded whatever its size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/progress.hpp"
#include "engine/types.hpp"

namespace engine {

// What failed, one sentence each, in file order, such as "content 0:
// SHA-256 does not match the TMD". Empty when every hash holds.
using hash_failures = std::vector<std::string>;

// One failure of hash_failures as a kind with its data, for callers that
// word it themselves.
struct hash_fault {
    enum class kind {
        no_layout,          // the headers do not let the hashes be found (why says which)
        tmd_header,         // the TMD header's SHA-256 against the content info records
        tmd_info_range,     // content info record `record` covers chunk records the TMD lacks
        tmd_info,           // content info record `record` against chunk records first to last
        content,            // the content's SHA-256 against its TMD chunk record
        no_ncch,            // no NCCH header where the partition starts
        ncch_size,          // the NCCH's size does not fit its place
        exefs_outside,      // the ExeFS or its hash region lies outside the NCCH
        exefs_super_block,  // the NCCH header's ExeFS superblock SHA-256
        romfs_outside,      // the RomFS or its hash region lies outside the NCCH
        romfs_super_block,  // the NCCH header's RomFS superblock SHA-256
        no_ivfc,            // the RomFS does not begin with a readable IVFC header
        level_outside,      // RomFS level `level` lies outside the RomFS
        level_table,        // the table above level `level` holds fewer hashes than the level has blocks
        level_unread,       // RomFS level `level` was not read whole
        level_block,        // level `level`, from block `block` (`blocks` in all), against the table above
    };
    enum class cause {
        none,
        regions,           // the CIA header's regions do not fit the file
        tmd,               // a TMD of no known signature type, or records that do not fit it
        content_past_end,  // a content runs past the end of the file
        content_sizes,     // the contents' sizes do not add up to the header's content size
        not_a_cartridge,   // partition 0 of the cartridge image cannot be read
    };
    kind what = kind::no_layout;
    cause why = cause::none;
    bool partition = false;                         // the place is a cartridge image's partition (else a CIA content)
    std::uint64_t index = 0;                        // the content index or the partition number
    std::uint64_t record = 0, first = 0, last = 0;  // tmd_info, tmd_info_range
    int level = 0;                                  // 1, 2, 3; its table is level - 1 (0: the master hash)
    std::uint64_t block = 0;                        // level_block: the first failing block
    std::uint64_t blocks = 0;                       // level_block: how many fail
};
using hash_faults = std::vector<hash_fault>;

// The sentence of hash_failures for f.
std::string describe(const hash_fault& f);

// Checks the dump at path, a CIA or a cartridge image (NCSD). A file that is
// neither, or whose headers do not fit it so that its hashes cannot be
// found, gives one failure saying so. Fails (engine::error) only when the
// file cannot be opened or read, or when p is cancelled. Reports the bytes
// read (stage digest).
hash_failures check_dump_hashes(const std::string& path, progress& p = no_progress());
// The same, each failure as a kind with its data.
hash_faults find_hash_faults(const std::string& path, progress& p = no_progress());

// True when the head of the file at path presents itself as a CIA whose
// hashes are checked: a CIA header whose regions fit the file, a TMD of a
// known signature type whose chunk records fit, and contents present whose
// sizes add up to the header's content size (u64 at 0x18) and lie within the
// file. A patched output that does is checked by produce_output.
bool presents_as_cia_for_checks(const std::string& path);

// What stops a patch of t from being made from these dumps, as the console
// and the programs would refuse it: an original that is not a plain dump of
// t's kind whose hashes hold (any inspect_dump verdict but other-version), a
// translated dump whose hashes fail. One sentence in French per problem,
// naming the file and the failing hash; empty when both are fine. Fails
// only when a file cannot be opened or read.
std::vector<std::string> maker_refusals(target t, const std::string& original, const std::string& translated,
                                        progress& p = no_progress());

}  // namespace engine
