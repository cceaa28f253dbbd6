// Writing files so that a failure never leaves a partial file behind: data go
// to a temporary file in the destination folder, which is renamed onto the
// destination only once it is complete and on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform.hpp"

namespace engine::detail {

// A file ".<stem>.XXXXXX" in folder, removed on destruction unless commit()
// has renamed it onto its destination.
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
    void seek(std::uint64_t offset) { pos_ = offset; }
    // Writes at offset, leaving the current offset where it was.
    void writeat(std::uint64_t offset, const std::uint8_t* data, std::size_t n) { file_.writeat(offset, data, n); }
    // Appends n bytes of from, read from offset at.
    void append(const platform::file& from, std::uint64_t at, std::uint64_t n);
    // Flushes to disk, closes and renames onto destination, which must be on
    // the same volume.
    void commit(const std::string& destination);

    const std::string& temporary() const { return temp_; }

private:
    platform::file file_;
    std::string temp_;
    std::uint64_t pos_ = 0;
    bool committed_ = false;
};

}  // namespace engine::detail
