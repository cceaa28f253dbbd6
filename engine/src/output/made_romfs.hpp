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

// The new RomFS of a target, made as for a CIA: the steps every form shares.
// The caller makes the temporary file it goes into, where it chooses once
// the size is known:
//
//   new_romfs made(t, cia_path, pieces, p);   // the delta opened, decoding
//   pending_file file(folder, "new");         // room checked for made.output_size_hint()
//   made.write(file, hook);                   // head and new RomFS
//   made.write_foot(file);
//   made.verify(file);                        // read back, the console's hashes
//
// The head goes first, so that the checks can be planned from the file's
// headers once the RomFS's own header follows it. The file goes to the
// device and is read back from there while it is written, and the console's
// hashes are fed the bytes as they are written (the read-back proves the
// medium holds those very bytes), so that the hashing keeps pace with the
// apply instead of waiting for the device. The dump is given back once
// applied.
class new_romfs {
public:
    // Reads the RomFS patch, opens the dump's RomFS of t (read as the delta
    // asks for it) and the delta, whose streams decode from here on while the
    // caller makes its file ready; sets p's total to the new RomFS's size.
    new_romfs(target t, const std::string& cia_path, piece_source& pieces, progress& p);
    new_romfs(const new_romfs&) = delete;
    new_romfs& operator=(const new_romfs&) = delete;

    // Of the new RomFS, as the delta fixes it.
    std::uint64_t size() const { return size_; }
    // Of the whole output (head, new RomFS, foot) as far as the pieces tell
    // before they are read.
    std::uint64_t output_size_hint() const { return hint_; }

    // Reads the head and the foot, and writes the head and the new RomFS
    // into file; hook is called before each part of it is read back.
    void write(pending_file& file, const readback_hook& hook);
    // The foot behind the new RomFS.
    void write_foot(pending_file& file);
    // Reads file back whole from where the read-back has got to (stage
    // verify) and checks it against what was written and the console's
    // hashes.
    void verify(pending_file& file);

    const bytes& head() const { return head_; }
    const bytes& foot() const { return foot_; }
    // Where the head, the new RomFS and the foot end in the output.
    const std::vector<std::uint64_t>& part_ends() const { return part_ends_; }
    // The sums of the head, the new RomFS and the foot.
    std::vector<std::uint64_t> sums() const;
    // What the apply read of the dump.
    const output_report& report() const { return report_; }

private:
    piece_source& pieces_;
    progress& p_;
    bytes patch_;
    std::optional<dump_romfs> old_;
    std::jthread releasing_;  // gives the dump back once applied
    std::optional<opened_delta> delta_;
    std::uint64_t size_ = 0;
    std::uint64_t hint_ = 0;
    bytes head_;
    bytes foot_;
    std::vector<std::uint64_t> part_ends_;
    std::optional<output_hashes> hashes_;
    std::optional<readback> back_;
    std::uint64_t romfs_sum_ = 0;
    output_report report_;
};

}  // namespace engine::detail
