// Writing files so that a failure never leaves a partial file behind: data go
// to a temporary file in the destination folder, which is renamed onto the
// destination only once it is complete, on the device and read back intact.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "output/checksum.hpp"
#include "engine/output.hpp"
#include "engine/progress.hpp"
#include "platform/platform.hpp"

namespace engine::detail {

// A file ".<stem>.patching-<pid>.XXXXXX" in folder (pid: this process's),
// removed on destruction unless commit() has renamed it onto its
// destination. A large one is removed on a thread of
// its own (wait_for_removals() waits for it; so does the program's end): its
// name may show for a moment after the destructor has returned.
class pending_file {
public:
    pending_file(const std::string& folder, const std::string& stem);
    ~pending_file();
    pending_file(const pending_file&) = delete;
    pending_file& operator=(const pending_file&) = delete;

    const platform::file& file() const { return file_; }
    // Writes at the current offset, which starts at 0.
    void write(const std::uint8_t* data, std::size_t n);
    // Moves the current offset; bytes skipped over and never written read as 0.
    void seek(std::uint64_t offset) { pos_ = unsettled_ = offset; }
    // Writes at offset, leaving the current offset where it was.
    void write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        file_.write_at(offset, data, n);
        written_ += n;
    }
    // Appends n bytes of from, read from offset at.
    void append(const platform::file& from, std::uint64_t at, std::uint64_t n);
    // Gives the file a plain create's permissions, puts it on the device and
    // forgets the copy kept in memory, so that what is read next comes from
    // the device.
    void settle();
    // Where the data handed to the device so far end: write() hands each
    // stretch of a few MiB over once written, each ending at a multiple of
    // 1 MiB.
    std::uint64_t handed_over() const { return unsettled_; }
    // Closes and renames onto destination, which must be on the same volume.
    void commit(const std::string& destination);

    const std::string& temporary() const { return temp_; }

private:
    platform::file file_;
    std::string temp_;
    std::uint64_t pos_ = 0;
    std::uint64_t written_ = 0;  // bytes written, holes left out
    // Written on from here since the device was last asked to take them:
    // a long file goes to the device while it is written, so that settle()
    // waits for its last part only.
    std::uint64_t unsettled_ = 0;
    bool committed_ = false;
};

// Waits until the large temporary files given up so far are removed.
void wait_for_removals();

// Removes the temporary files of pending_file in folder that a program ended
// without removing: those whose process no longer runs. Those of running
// processes, this one included, and every other file stay. Failures are
// ignored.
void remove_stale(const std::string& folder) noexcept;

// The process id in the name of a temporary file of pending_file, or nothing
// when name is not one.
std::optional<std::uint64_t> pending_owner(const std::string& name);

// What else reads the bytes read back: each chunk with its offset, in the
// order read.
using read_observer = std::function<void(std::uint64_t offset, const std::uint8_t* data, std::size_t n)>;

// Called with a temporary file's path and a range of it once the range is on
// the device, just before it is read back (tests damage it there, as a
// faulty medium would).
using readback_hook = std::function<void(const std::string& path, std::uint64_t offset, std::uint64_t size)>;

// Reads a written file back front to back, in as many steps as its writer
// likes, and checks it against what was written: the checksum of each part
// (a stretch of the file, such as a head, a RomFS, a foot) and a file that
// ends where the last part does.
class readback {
public:
    // f must outlive this; part_ends: where each part ends, ascending, the
    // first part starting at 0. Each chunk read goes to also as well, where
    // it is set.
    readback(const platform::file& f, std::vector<std::uint64_t> part_ends, read_observer also = {},
             readback_hook hook = {});

    // Reads on from done() up to offset to (at most the end of the last
    // part). With on_device, each stretch is first put on the device and its
    // copy in memory dropped (platform::file::settle_range); where the system
    // cannot do that, nothing is read and the answer is false. Without it,
    // the caller has flushed the whole file and dropped its cache. Stops
    // early, with true, once stop is set; reports each chunk to p, where
    // given (on the thread that owns p only).
    bool read_to(std::uint64_t to, bool on_device, const std::atomic<bool>* stop = nullptr, progress* p = nullptr);
    std::uint64_t done() const { return done_; }
    std::uint64_t end() const { return ends_.empty() ? 0 : ends_.back(); }

    // Once read to end(): fails unless part i gave sums[i] and the file ends
    // with the last part.
    void check(const std::vector<std::uint64_t>& sums) const;

private:
    // Takes the sums of the parts that end where the reading is.
    void end_parts();

    const platform::file& file_;
    std::vector<std::uint64_t> ends_;
    read_observer also_;
    readback_hook hook_;
    std::vector<std::uint64_t> sums_;
    checksum running_;
    std::size_t part_ = 0;
    std::uint64_t done_ = 0;
    bool cut_short_ = false;
    bytes buffer_;
};

// A readback that reads, on a thread of its own, each stretch of a file
// while the file's writer goes on further: a long output is then read back
// from the device at nearly no cost in time once it is written. The writer
// says how far it has written (written_to()); stop() ends the thread, after
// which the owner goes on reading with the readback itself. Where the system
// cannot read back a part of a file from the device, the thread reads
// nothing and the whole read-back is left for the end.
class readback_while_writing {
public:
    explicit readback_while_writing(readback& r);
    ~readback_while_writing();
    readback_while_writing(const readback_while_writing&) = delete;
    readback_while_writing& operator=(const readback_while_writing&) = delete;

    // The bytes before offset are written (and handed to the device).
    void written_to(std::uint64_t offset);
    // Ends the thread (between two chunks) and passes on what failed on it.
    void stop();

private:
    void run();

    readback& readback_;
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t written_ = 0;
    std::atomic<bool> stopping_{false};
    std::exception_ptr failure_;
    std::thread thread_;
};

// What tests may change of the making of an output, to reach the failures
// a medium causes.
struct output_options {
    // false: the output folder's room is not checked before writing, so that
    // the writes themselves meet a full disk
    bool check_room = true;
    readback_hook before_readback;
};

// engine::produce_output, with options.
output_report produce_output(target t, const std::string& cia_path, piece_source& pieces, const std::string& outdir,
                             const name_lookup& out_name, progress& p, const output_options& options);

}  // namespace engine::detail
