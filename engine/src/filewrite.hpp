// Writing files so that a failure never leaves a partial file behind: data go
// to a temporary file in the destination folder, which is renamed onto the
// destination only once it is complete and on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine::detail {

// Writes all n bytes to fd at its current offset, or fails.
void writeall(int fd, const std::uint8_t* data, std::size_t n);

// A file ".<stem>.XXXXXX" in folder, removed on destruction unless commit()
// has renamed it onto its destination.
class pendingfile {
public:
    pendingfile(const std::string& folder, const std::string& stem);
    ~pendingfile();
    pendingfile(const pendingfile&) = delete;
    pendingfile& operator=(const pendingfile&) = delete;

    int fd() const { return fd_; }
    // Writes at the current offset, which starts at 0.
    void write(const std::uint8_t* data, std::size_t n) { writeall(fd_, data, n); }
    // Moves the current offset; bytes skipped over and never written read as 0.
    void seek(std::uint64_t offset);
    // Writes at offset, leaving the current offset where it was.
    void writeat(std::uint64_t offset, const std::uint8_t* data, std::size_t n);
    // Appends n bytes of the file open as from, read from offset at.
    void append(int from, std::uint64_t at, std::uint64_t n);
    // Flushes to disk, closes and renames onto destination, which must be on
    // the same file system.
    void commit(const std::string& destination);

    const std::string& temporary() const { return temp_; }

private:
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// True when the file open as fd lies on the same file system as folder
// (false also when folder cannot be examined).
bool samefilesystem(int fd, const std::string& folder);

}  // namespace engine::detail
