// Assembling a patched CIA: head, new RomFS, foot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/progress.hpp"
#include "engine/types.hpp"

namespace engine {

// Where the three pieces of one target come from. produce_output calls
// romfs_patch() first, before the dump is read, and head() then foot() before
// the delta is applied (the head is written first).
class piece_source {
public:
    virtual ~piece_source() = default;
    virtual bytes romfs_patch() = 0;
    virtual bytes head() = 0;
    virtual bytes foot() = 0;
    // The lengths head() and foot() are expected to have, asked for after
    // romfs_patch() and before the others, for the checks of the output
    // folder's room. Only a guess: it never fails.
    virtual std::optional<std::uint64_t> head_size_hint() { return std::nullopt; }
    virtual std::optional<std::uint64_t> foot_size_hint() { return std::nullopt; }
    // The files the pieces are read from: an output never replaces one.
    virtual std::vector<std::string> files() const { return {}; }

    // Where reading the pieces reports (a cancel stops it between chunks);
    // produce_output sets its own.
    void watch(progress& p) { watched_ = &p; }

protected:
    progress& watched() const { return *watched_; }

private:
    progress* watched_ = &no_progress();
};

// The file names of a target's pieces in a folder: gameromfs.bsdiff,
// head.bin, foot.bin for the game; dlcromfs.bsdiff, dlchead.bin, dlcfoot.bin
// for the DLC.
struct piece_names {
    const char* romfs_patch;
    const char* head;
    const char* foot;
};
piece_names piece_files(target t);

// Pieces shipped as files in a folder, under the names above.
class folder_pieces : public piece_source {
public:
    folder_pieces(std::string folder, target t);
    bytes romfs_patch() override;
    bytes head() override;
    bytes foot() override;
    // the head and foot files' sizes now, without reading them
    std::optional<std::uint64_t> head_size_hint() override;
    std::optional<std::uint64_t> foot_size_hint() override;
    std::vector<std::string> files() const override;

private:
    std::string folder_;
    target target_;
};

// The output file name, asked for once the new RomFS exists; may fail.
using name_lookup = std::function<std::string()>;

// What making an output read of the dump.
struct output_report {
    // RomFS bytes taken from the dump's file: about the old bytes the delta
    // uses, whatever the RomFS's size and wherever the delta reads it
    std::uint64_t dump_bytes_read = 0;
    // through a memory map of the file (else piece by piece, where the file
    // cannot be mapped)
    bool dump_mapped = false;
};

// Fails with fault::output_is_input when the output out_dir/name would
// replace one of inputs: the same file, whatever path leads to it (the same
// path, a hard link, a symbolic link, a path through ".."). produce_output
// makes this check itself for the dump and the pieces' files before the
// output is put in place; a caller that knows the output's name beforehand
// makes it with every file the player chose before any work starts.
void check_not_an_input(const std::string& out_dir, const std::string& name, const std::vector<std::string>& inputs);

// Writes out_dir/<out_name()> = head + apply_bsdiff(RomFS of cia_path, patch) + foot.
// cia_path is a CIA, or for the game an NCSD image (cartridge dump): the
// output is the same patched CIA. The dump's RomFS is read from its file as
// the delta needs it, never held whole (mapped where the file system allows,
// so that its pages are the system's file cache); a dump that becomes
// shorter meanwhile fails the output. Before the new RomFS is written, the
// output's size (the delta's new size and the expected head and foot) is
// checked against what the output folder's file system tells of its largest
// file and its free space, where it tells them: a shortfall fails at once,
// with fault too_large or disk_full. Write failures carry the fault the system
// names (engine::fault). The file is written under a temporary name in out_dir, put on the
// device, read back and compared with what was written, and renamed onto the
// output name only then; on any failure (a read-back that differs included)
// nothing is left behind and an existing output is untouched. An output
// that would replace the dump or a piece's file fails (check_not_an_input);
// a dump that can no longer be read fails with fault::dump_unreadable, one
// that changed meanwhile with fault::dump_changed. Reports the new
// RomFS bytes written (stage apply; the total is known once the delta has
// been read), then the bytes read back (stage verify), and stops between
// chunks when cancelled, like any other failure.
output_report produce_output(target t, const std::string& cia_path, piece_source& pieces, const std::string& out_dir,
                             const name_lookup& out_name, progress& p = no_progress());

// Where an output goes that cannot be read again once written: a browser's
// download, saved as it is made. It takes the bytes in order, once each.
class output_sink {
public:
    virtual ~output_sink() = default;
    // The output's next bytes; fails when they cannot be taken.
    virtual void write(const std::uint8_t* data, std::size_t n) = 0;
    // Every byte is written and passed the checks; md5: their MD5 (lowercase
    // hexadecimal), which the sink compares with that of what it took and
    // passed on, and fails where they differ. Until this, the output is
    // unfinished: a sink whose output ends without it (a failure, a cancel)
    // must not let it pass for a whole file.
    virtual void finish(const std::string& md5) = 0;
};

// The output of produce_output (head + apply_bsdiff(RomFS of cia_path,
// patch) + foot) written front to back into sink, with no file of its own:
// nothing is read back. What protects the player instead: the console's
// hashes, checked on the bytes as they go (the tables of hashes kept from
// them, a few MiB a GiB), and the MD5 of every byte handed over, compared
// by the sink with what it passed on. A failure or a cancel stops the
// writing and never calls finish(). Memory holds the delta, the head, the
// foot, the tables and a bounded amount. Reports as produce_output (stage
// apply), and stops between chunks when cancelled.
output_report produce_stream(target t, const std::string& cia_path, piece_source& pieces, output_sink& sink,
                             progress& p = no_progress());

// Waits until the temporary files that failed or cancelled outputs gave up
// are removed (large ones are removed on a thread of their own). A program
// that is about to end at once calls it first.
void wait_for_removals();

}  // namespace engine
