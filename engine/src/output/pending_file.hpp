// Writing files so that a failure never leaves a partial file behind: data go
// to a temporary file in the destination folder, which is renamed onto the
// destination only once it is complete, on the device and read back intact
// (output/readback.hpp); temporaries a program ended without removing are
// found by their names and removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace engine::detail {

// A long file goes to the device, and is read back from it, in stretches of
// this size while it is written.
constexpr std::uint64_t stretch_size = std::uint64_t{4} << 20;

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
    // The file is to hold size bytes: their room is set aside at once where
    // the system can (platform::file::reserve), which spares the writes
    // finding it a page at a time.
    void reserve(std::uint64_t size) { file_.reserve(size); }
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

// The same marks for other temporary names (folders): the stem
// "<stem>.patching-<pid>" of this process, to be given to
// platform::create_unique_folder; and the stem a name of pending_owner's
// form carries before the mark ("x" for ".x.patching-12.AbC123").
std::string owned_stem(const std::string& stem);
std::optional<std::string> pending_stem(const std::string& name);

}  // namespace engine::detail
