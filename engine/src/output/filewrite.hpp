// Writing files so that a failure never leaves a partial file behind: data go
// to a temporary file in the destination folder, which is renamed onto the
// destination only once it is complete, on the device and read back intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/progress.hpp"
#include "platform/platform.hpp"

namespace engine::detail {

// A file ".<stem>.patching-<pid>.XXXXXX" in folder (pid: this process's),
// removed on destruction unless commit() has renamed it onto its
// destination. A large one is removed on a thread of
// its own (waitforremovals() waits for it; so does the program's end): its
// name may show for a moment after the destructor has returned.
class pendingfile {
public:
    pendingfile(const std::string& folder, const std::string& stem);
    ~pendingfile();
    pendingfile(const pendingfile&) = delete;
    pendingfile& operator=(const pendingfile&) = delete;

    const platform::file& file() const { return file_; }
    // Writes at the current offset, which starts at 0.
    void write(const std::uint8_t* data, std::size_t n);
    // Moves the current offset; bytes skipped over and never written read as 0.
    void seek(std::uint64_t offset) { pos_ = unsettled_ = offset; }
    // Writes at offset, leaving the current offset where it was.
    void writeat(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        file_.writeat(offset, data, n);
        written_ += n;
    }
    // Appends n bytes of from, read from offset at.
    void append(const platform::file& from, std::uint64_t at, std::uint64_t n);
    // Gives the file a plain create's permissions, puts it on the device and
    // forgets the copy kept in memory, so that what is read next comes from
    // the device.
    void settle();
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
void waitforremovals();

// Removes the temporary files of pendingfile in folder that a program ended
// without removing: those whose process no longer runs. Those of running
// processes, this one included, and every other file stay. Failures are
// ignored.
void removestale(const std::string& folder) noexcept;

// The process id in the name of a temporary file of pendingfile, or nothing
// when name is not one.
std::optional<std::uint64_t> pendingowner(const std::string& name);

// A stretch of a written file and the checksum of what was written there.
struct writtenpart {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t sum = 0;
};

// What else reads the bytes read back: each chunk with its offset, in the
// order read.
using readobserver = std::function<void(std::uint64_t offset, const std::uint8_t* data, std::size_t n)>;

// Reads the parts back (stage verify of p, total their sizes) and fails
// unless each gives its checksum and the file ends with the last one. Each
// chunk read goes to also as well, where it is set.
void verify(const platform::file& f, const std::vector<writtenpart>& parts, progress& p,
            const readobserver& also = {});

// Tests only: called with the temporary file's path once it has settled,
// before it is read back (to damage it as a faulty medium would).
inline std::function<void(const std::string&)> settledhook;

// Tests only: false skips the checks of the output folder's room made before
// an output is written, to reach the failures of the writes themselves.
inline bool checkroombeforewriting = true;

}  // namespace engine::detail
