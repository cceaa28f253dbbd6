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

// A file without a name in folder, gone when closed. For intermediate data.
class scratchfile {
public:
    explicit scratchfile(const std::string& folder);
    ~scratchfile();
    scratchfile(const scratchfile&) = delete;
    scratchfile& operator=(const scratchfile&) = delete;

    int fd() const { return fd_; }
    void write(const std::uint8_t* data, std::size_t n) { writeall(fd_, data, n); }

private:
    int fd_ = -1;
};

// ".<name>.XXXXXX" next to destination; removed on destruction unless
// commit() has renamed it onto destination.
class pendingfile {
public:
    explicit pendingfile(std::string destination);
    ~pendingfile();
    pendingfile(const pendingfile&) = delete;
    pendingfile& operator=(const pendingfile&) = delete;

    void write(const std::uint8_t* data, std::size_t n) { writeall(fd_, data, n); }
    // Appends the first n bytes of the file open as from (read from offset 0).
    void append(int from, std::uint64_t n);
    // Flushes to disk, closes and renames onto the destination.
    void commit();

    const std::string& temporary() const { return temp_; }

private:
    std::string destination_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace engine::detail
