#include "filewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/error.hpp"

namespace engine::detail {
namespace {

[[noreturn]] void syserror(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

}  // namespace

void writeall(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, data, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            syserror("write");
        }
        if (put == 0) fail("write: no progress");
        data += put;
        n -= static_cast<std::size_t>(put);
    }
}

pendingfile::pendingfile(const std::string& folder, const std::string& stem) {
    std::string hidden(".");
    hidden += stem;
    hidden += ".XXXXXX";
    temp_ = (std::filesystem::path(folder) / hidden).string();
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) syserror("cannot create a file in " + (folder.empty() ? std::string(".") : folder));
}

pendingfile::~pendingfile() {
    if (committed_) return;
    if (fd_ >= 0) ::close(fd_);
    ::unlink(temp_.c_str());
}

void pendingfile::seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) syserror("seek " + temp_);
}

void pendingfile::writeat(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    auto at = static_cast<off_t>(offset);
    while (n > 0) {
        const ssize_t put = ::pwrite(fd_, data, n, at);
        if (put < 0) {
            if (errno == EINTR) continue;
            syserror("write");
        }
        if (put == 0) fail("write: no progress");
        data += put;
        at += put;
        n -= static_cast<std::size_t>(put);
    }
}

void pendingfile::append(int from, std::uint64_t at, std::uint64_t n) {
    auto in = static_cast<off_t>(at);
    while (n > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t{1} << 30));
        const ssize_t got = ::copy_file_range(from, &in, fd_, nullptr, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        if (got < 0) syserror("copy");
        if (got == 0) fail("copy: source ended early");
        n -= static_cast<std::uint64_t>(got);
    }
    // plain copy where the kernel cannot copy between these files
    std::vector<std::uint8_t> buffer(n > 0 ? std::size_t{1} << 20 : 0);
    while (n > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer.size()));
        const ssize_t got = ::pread(from, buffer.data(), want, in);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) syserror("read");
        if (got == 0) fail("copy: source ended early");
        write(buffer.data(), static_cast<std::size_t>(got));
        in += got;
        n -= static_cast<std::uint64_t>(got);
    }
}

void pendingfile::commit(const std::string& destination) {
    // the mode a plain create would give
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_, 0666 & ~mask) != 0) syserror("chmod " + temp_);
    if (::fsync(fd_) != 0) syserror("fsync " + temp_);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) syserror("close " + temp_);
    if (::rename(temp_.c_str(), destination.c_str()) != 0) syserror("cannot replace " + destination);
    committed_ = true;
    // make the rename itself durable; the file is in place whatever this gives
    std::filesystem::path folder = std::filesystem::path(destination).parent_path();
    if (folder.empty()) folder = std::filesystem::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool samefilesystem(int fd, const std::string& folder) {
    struct stat file {};
    struct stat dir {};
    return ::fstat(fd, &file) == 0 && ::stat(folder.empty() ? "." : folder.c_str(), &dir) == 0 &&
           file.st_dev == dir.st_dev;
}

}  // namespace engine::detail
