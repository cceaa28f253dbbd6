// Reading a written file back from the device and checking it against what
// was written, at its end or stretch by stretch while it is written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/progress.hpp"
#include "engine/types.hpp"
#include "output/checksum.hpp"
#include "platform/platform.hpp"
#include "workers/pipeline.hpp"

namespace engine::detail {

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
    // first part starting at 0. Each chunk read is shown to observer as
    // well, where it is set.
    readback(const platform::file& f, std::vector<std::uint64_t> part_ends, read_observer observer = {},
             readback_hook hook = {});

    // Reads on from done() up to offset to (at most the end of the last
    // part). The caller has put those bytes on the device and dropped their
    // copy in memory: settled them (settle()), or flushed the whole file and
    // dropped its cache from done() on. Stops early once stop is set;
    // reports each chunk to p, where given (on the thread that owns p only).
    void read_to(std::uint64_t to, const std::atomic<bool>* stop = nullptr, progress* p = nullptr);
    // Puts [from, to) of the file on the device and drops its copy in
    // memory, a MiB at a time (platform::file::settle_range); false where
    // the system cannot do that for a part of a file. Stops early, with
    // true, once stop is set. Touches nothing but the file: may run beside
    // read_to(), on another thread.
    bool settle(std::uint64_t from, std::uint64_t to, const std::atomic<bool>* stop) const;
    // Asks for [from, to), settled, to be read in from the device at once,
    // which reads it several times faster than a MiB at a time; read_to()
    // then takes it as it comes in.
    void ask_for(std::uint64_t from, std::uint64_t to) const { file_.prefetch(from, to - from); }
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
    read_observer observer_;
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
// no cost in time once it is written. A pipeline of two stages: one settles
// each stretch written, the other reads back each stretch settled, so that
// the one settles the next stretch while the other reads. The writer says how
// far it has written (written_to(), which never waits); stop() ends the
// stages, after which the owner goes on reading with the readback itself.
// Where the system cannot read back a part of a file from the device, or no
// thread can be had, nothing is read and the whole read-back is left for the
// end.
class readback_while_writing {
public:
    explicit readback_while_writing(readback& r);
    ~readback_while_writing();
    readback_while_writing(const readback_while_writing&) = delete;
    readback_while_writing& operator=(const readback_while_writing&) = delete;

    // The bytes before offset are written (and handed to the device).
    void written_to(std::uint64_t offset);
    // Ends the stages (between two chunks) and passes on what failed on
    // them.
    void stop();

private:
    struct stretch {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
    };

    readback& readback_;
    std::uint64_t written_;  // written up to here
    std::uint64_t handed_;   // handed to the stages up to here
    pipeline<stretch> stages_;
};

}  // namespace engine::detail
