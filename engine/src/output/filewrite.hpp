// Writing files so that a failure never leaves a partial file behind: data go
// to a temporary file in the destination folder, which is renamed onto the
// destination only once it is complete, on the device and read back intact.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
    // forgets the copy kept in memory from offset read_back on, so that what
    // is read next comes from the device (the bytes before read_back were
    // read back from the device already).
    void settle(std::uint64_t read_back = 0);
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
    // part). The caller has put those bytes on the device and dropped their
    // copy in memory: settled them (settle()), or flushed the whole file and
    // dropped its cache from done() on. Stops early once stop is set;
    // reports each chunk to p, where given (on the thread that owns p only).
    void read_to(std::uint64_t to, const std::atomic<bool>* stop = nullptr, progress* p = nullptr);
    // Puts [from, to) of the file on the device and drops its copy in
    // memory, a MiB at a time (platform::file::settle_range), then asks for
    // the stretch to be read in; false where the system cannot do that for
    // a part of a file. Stops early, with true, once stop is set. Touches
    // nothing but the file: may run beside read_to(), on another thread.
    bool settle(std::uint64_t from, std::uint64_t to, const std::atomic<bool>* stop) const;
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

// A readback that reads back each stretch of a file while the file's writer
// goes on further: a long output is then read back from the device at nearly
// no cost in time once it is written. One thread settles each stretch
// written, another reads back each stretch settled, so that the one settles
// the next stretch while the other reads. The writer says how far it has
// written (written_to()); stop() ends the threads, after which the owner
// goes on reading with the readback itself. Where the system cannot read
// back a part of a file from the device, nothing is read and the whole
// read-back is left for the end.
class readback_while_writing {
public:
    explicit readback_while_writing(readback& r);
    ~readback_while_writing();
    readback_while_writing(const readback_while_writing&) = delete;
    readback_while_writing& operator=(const readback_while_writing&) = delete;

    // The bytes before offset are written (and handed to the device).
    void written_to(std::uint64_t offset);
    // Ends the threads (between two chunks) and passes on what failed on
    // them.
    void stop();

private:
    void settling();
    void reading();
    void stop_threads() noexcept;
    void fail_with(std::exception_ptr e) noexcept;

    readback& readback_;
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t written_ = 0;
    std::uint64_t settled_ = 0;   // settled up to here
    bool cannot_settle_ = false;  // the system cannot settle a part alone
    std::atomic<bool> stopping_{false};
    std::exception_ptr failure_;
    std::thread settler_;
    std::thread reader_;
};

// Hands the bytes given to it, in order and with their offsets, to one or
// more functions that each run on a thread of their own (one writes them,
// another sums them, ...), so that whoever makes the bytes goes on
// meanwhile. Each function sees every byte, in order; hand_over() takes the
// caller's buffer whole and gives back another, one of a few, once every
// function is done with it; it waits only when every buffer waits to be
// handed on. The functions must not touch what the giving thread uses, nor
// what the others use. Where not every thread can be had, the functions are
// called at once, in turn.
class write_behind {
public:
    using work = std::function<void(std::uint64_t offset, const std::uint8_t* data, std::size_t n)>;
    // The first byte handed over is at offset; p is the giving thread's: a
    // cancel stops a wait for a buffer.
    write_behind(std::uint64_t offset, std::vector<work> works, progress& p);
    // Stops the threads after the bytes they hand on now; what waits is
    // dropped.
    ~write_behind();
    write_behind(const write_behind&) = delete;
    write_behind& operator=(const write_behind&) = delete;

    // The first n bytes of buffer; buffer becomes another one, of any size
    // but 0 (a spare one, or a new one of a MiB). Fails with what failed on
    // a thread, if anything has.
    void hand_over(bytes& buffer, std::size_t n);
    // Waits until every byte given is handed on, ends the threads and passes
    // on what failed on them.
    void finish();

private:
    struct filled {
        std::uint64_t offset = 0;
        bytes data;  // the first n bytes
        std::size_t n = 0;
    };
    void run(std::size_t k);
    // Under the lock: a buffer to fill: a spare one, or, while fewer than
    // the most exist, a new one of size bytes or a MiB, whichever is more.
    bytes take_buffer(std::unique_lock<std::mutex>& lock, std::size_t size);
    // Under the lock: waits until ready(), hearing a cancel; passes on a
    // failure of a thread.
    template <class Ready>
    void wait(std::unique_lock<std::mutex>& lock, Ready ready);
    void stop() noexcept;

    std::uint64_t offset_;
    std::vector<work> works_;
    progress& progress_;
    std::mutex m_;
    std::condition_variable cv_;
    // Given and not yet handed on by every function; a buffer leaves only
    // once all are done with it, so the others stay where they are.
    std::deque<filled> queue_;
    std::uint64_t first_ = 0;          // the number of the buffer at the queue's front
    std::vector<std::uint64_t> next_;  // for each function, the number of the buffer it takes next
    std::vector<bytes> free_;          // buffers to give back
    std::size_t buffers_ = 0;          // made so far
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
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
