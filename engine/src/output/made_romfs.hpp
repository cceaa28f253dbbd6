// The steps of making an output that every form shares: the room a file
// needs, the new RomFS written behind the head as the delta makes it, and the
// read-back and hash checks of what was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delta/bspatchstreams.hpp"
#include "dump/dump_romfs.hpp"
#include "engine/output.hpp"
#include "engine/progress.hpp"
#include "engine/types.hpp"
#include "output/output_hashes.hpp"
#include "output/pending_file.hpp"
#include "output/readback.hpp"

namespace engine::detail {

// Fails when a file of size bytes cannot go into folder, as far as its file
// system tells: larger than its largest file (too_large), or than its free
// space (disk_full). Says nothing where the system does not tell.
void checkroom(const std::string& folder, std::uint64_t size);

// The new RomFS's sum, and what the apply read of the dump.
struct applied_romfs {
    std::uint64_t sum = 0;
    output_report report;
};

// Writes the head at the start of output_file and the new RomFS behind it
// as the delta makes it, reading the old RomFS from the dump. The file goes
// to the device and is read back from there (back) while it is written, and
// the console's hashes are fed the bytes as they are written (the read-back
// proves the medium holds those very bytes), so that the hashing keeps pace
// with the apply instead of waiting for the device. Gives the dump back
// (old, on releasing) once applied.
applied_romfs write_new_romfs(pending_file& output_file, const bytes& head, opened_delta& delta,
                              std::optional<dump_romfs>& old, std::jthread& releasing, readback& back,
                              output_hashes& hashes, progress& p);

// Reads file back whole from where back has got to (stage verify) and checks
// it against sums and the console's hashes.
void verify_written(pending_file& file, readback& back, output_hashes& hashes, const std::vector<std::uint64_t>& sums,
                    progress& p);

}  // namespace engine::detail
