// The engine's system calls on Linux and other POSIX systems.
#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#elif defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "engine/error.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace engine::platform {
namespace {

[[noreturn]] void sys_error(const std::string& what) {
    const int code = errno;
    fail(fault::other, std::error_code(code, std::generic_category()), what + ": " + std::strerror(code));
}

// What a failed write tells of its cause.
fault fault_of(int code) {
    switch (code) {
        case ENOSPC:
#if defined(EDQUOT)
        case EDQUOT:
#endif
            return fault::disk_full;
        case EROFS:
        case EACCES:
            return fault::read_only;
        case EFBIG:
            return fault::too_large;
        default:
            return fault::other;
    }
}

// The failure of a call that writes, marked with what errno tells of its cause.
[[noreturn]] void write_error(const std::string& what) {
    const int code = errno;
    fail(fault_of(code), std::error_code(code, std::generic_category()), what + ": " + std::strerror(code));
}

std::string existing(const std::string& folder) { return folder.empty() ? std::string(".") : folder; }

#if defined(__linux__)
// The type of the file system holding folder, as /proc/self/mountinfo names
// it ("ext4", "vfat", "fuse.fusefat", ...): the mount whose device is the
// folder's; "" when there is none.
std::string mounted_type(const std::string& folder) {
    struct stat st {};
    if (::stat(existing(folder).c_str(), &st) != 0) return "";
    const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string type;
    // id parent major:minor root mountpoint options [optional fields] - type source options
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        fields >> id >> parent >> numbers;
        const std::size_t dash = line.find(" - ");
        if (numbers != device || dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        rest >> type;  // a later mount of the device (listed after) wins
    }
    return type;
}

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// FAT as the kernel mounts it, or a FUSE driver for FAT ("fuse.fusefat"),
// not exFAT.
bool fat_type(const std::string& type) {
    if (type == "vfat" || type == "msdos" || type == "umsdos") return true;
    return type.rfind("fuse.", 0) == 0 && ends_with(type, "fat") && !ends_with(type, "exfat");
}
#endif

bool on_fat(const std::string& folder) {
#if defined(__linux__)
    struct statfs fs {};
    constexpr unsigned long msdosmagic = 0x4d44;  // MSDOS_SUPER_MAGIC: vfat and msdos
    if (::statfs(existing(folder).c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == msdosmagic)
        return true;
    return fat_type(mounted_type(folder));
#elif defined(__APPLE__)
    struct statfs fs {};
    return ::statfs(existing(folder).c_str(), &fs) == 0 && std::strcmp(fs.f_fstypename, "msdos") == 0;
#else
    (void)folder;
    return false;
#endif
}

int fd_of(std::intptr_t native) { return static_cast<int>(native); }

// A mapped file that is cut shorter raises SIGBUS on the next access to a
// page past its new end. mapping::copy() and add_to() arm a way out for
// their own thread before they read; the handler jumps back there. Any
// other SIGBUS goes on to what was in place before.
thread_local sigjmp_buf* armed_read = nullptr;
struct sigaction previous_bus {};

void on_bus(int signal, siginfo_t* info, void* context) {
    if (armed_read != nullptr) siglongjmp(*armed_read, 1);
    if ((previous_bus.sa_flags & SA_SIGINFO) != 0 && previous_bus.sa_sigaction != nullptr) {
        previous_bus.sa_sigaction(signal, info, context);
    } else if (previous_bus.sa_handler != SIG_DFL && previous_bus.sa_handler != SIG_IGN) {
        previous_bus.sa_handler(signal);
    } else {
        // the faulting access runs again on return and ends the program
        ::signal(SIGBUS, SIG_DFL);
    }
}

void catch_bus() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus;
        // not blocked while handled: the jump out leaves the mask as it was
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previous_bus);
    });
}

}  // namespace

file::~file() {
    if (native_ >= 0) ::close(fd_of(native_));
}

file file::open_read(const std::string& path, const std::string& what) {
    if (path.empty()) fail(what + ": no file given");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) sys_error(what + ": cannot open " + path);
    file f(path, fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fail(what + ": not a regular file: " + path);
    return f;
}

file file::create_unique(const std::string& folder, const std::string& stem) {
    std::string hidden(".");
    hidden += stem;
    hidden += ".XXXXXX";
    std::string path = detail::utf8_text(detail::utf8_path(folder) / hidden);
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) write_error("cannot create a file in " + (folder.empty() ? std::string(".") : folder));
    return file(std::move(path), fd);
}

bool file::is_open() const { return native_ >= 0; }

std::uint64_t file::size() const {
    struct stat st {};
    if (::fstat(fd_of(native_), &st) != 0) sys_error("cannot examine " + path_);
    return static_cast<std::uint64_t>(st.st_size);
}

std::size_t file::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd_of(native_), dst + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            sys_error("cannot read " + path_);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes_read_ += done;
    return done;
}

void file::write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    auto at = static_cast<off_t>(offset);
    while (n > 0) {
        const ssize_t put = ::pwrite(fd_of(native_), data, n, at);
        if (put < 0) {
            if (errno == EINTR) continue;
            write_error("write");
        }
        if (put == 0) fail("write: no progress");
        data += put;
        at += put;
        n -= static_cast<std::size_t>(put);
    }
}

void file::copy_from(const file& from, std::uint64_t from_offset, std::uint64_t to_offset, std::uint64_t n) {
    auto in = static_cast<off_t>(from_offset);
    auto out = static_cast<off_t>(to_offset);
    while (n > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t{1} << 30));
        const ssize_t got = ::copy_file_range(fd_of(from.native_), &in, fd_of(native_), &out, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        if (got < 0) write_error("copy");
        if (got == 0) fail("copy: source ended early");
        n -= static_cast<std::uint64_t>(got);
    }
    // a plain copy where the kernel cannot copy between these files
    copy_by_reading(from, static_cast<std::uint64_t>(in), static_cast<std::uint64_t>(out), n);
}

void file::sequential() const noexcept { ::posix_fadvise(fd_of(native_), 0, 0, POSIX_FADV_SEQUENTIAL); }

void file::prefetch(std::uint64_t offset, std::uint64_t size) const noexcept {
    ::posix_fadvise(fd_of(native_), static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_WILLNEED);
}

void file::plain_permissions() noexcept {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // FAT and exFAT have no permissions and refuse the change (ENOSYS,
    // EPERM): the file keeps what the mount gives every file.
    (void)::fchmod(fd_of(native_), 0666 & ~mask);
}

void file::reserve(std::uint64_t size) const noexcept {
#if defined(__linux__)
    // room only: the size grows as the file is written, so that a file cut
    // short still reads back shorter; FAT takes nothing else
    (void)::fallocate(fd_of(native_), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
#else
    (void)size;
#endif
}

void file::start_write_back(std::uint64_t offset, std::uint64_t size) const noexcept {
#if defined(__linux__)
    // asynchronous: starts the writing of dirty pages, waits for none
    (void)::sync_file_range(fd_of(native_), static_cast<off_t>(offset), static_cast<off_t>(size),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)size;
#endif
}

bool file::settle_range(std::uint64_t offset, std::uint64_t size) const noexcept {
#if defined(__linux__)
    if (::sync_file_range(fd_of(native_), static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return false;  // a write error shows again at fsync
    // clean now: dropped (pages only partly inside stay)
    return ::posix_fadvise(fd_of(native_), static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_DONTNEED) ==
           0;
#else
    (void)offset;
    (void)size;
    return false;
#endif
}

void file::flush() {
    if (::fsync(fd_of(native_)) != 0) write_error("fsync " + path_);
}

void file::drop_cache(std::uint64_t from) const noexcept {
    // Drops clean pages only: hence after fsync. Only whole pages are
    // dropped, so the range starts at the page that holds from.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    ::posix_fadvise(fd_of(native_), static_cast<off_t>(from / page * page), 0, POSIX_FADV_DONTNEED);
}

void file::close() {
    const int fd = fd_of(std::exchange(native_, -1));
    if (fd >= 0 && ::close(fd) != 0) write_error("close " + path_);
}

bool file::same_volume(const std::string& folder) const {
    struct stat f {};
    struct stat dir {};
    return ::fstat(fd_of(native_), &f) == 0 && ::stat(folder.empty() ? "." : folder.c_str(), &dir) == 0 &&
           f.st_dev == dir.st_dev;
}

mapping file::map(std::uint64_t offset, std::uint64_t size) const {
    mapping m;
    if (size == 0) return m;
    if (size > SIZE_MAX / 2) fail("cannot map " + path_ + ": too large");
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset / page * page;
    m.skew_ = static_cast<std::size_t>(offset - start);
    m.size_ = static_cast<std::size_t>(size);
    catch_bus();
    void* const p =
        ::mmap(nullptr, m.skew_ + m.size_, PROT_READ, MAP_PRIVATE, fd_of(native_), static_cast<off_t>(start));
    if (p == MAP_FAILED) sys_error("cannot map " + path_);
    m.base_ = p;
    return m;
}

namespace {

// Runs read, which reads the mapped pages, with the way out armed: false,
// read cut short, when a page it touched is no longer in the file.
template <class Read>
bool guarded(Read read) noexcept {
    sigjmp_buf way_out;
    // the signal mask is not saved: the handler leaves it unchanged
    if (sigsetjmp(way_out, 0) != 0) {
        armed_read = nullptr;
        return false;
    }
    armed_read = &way_out;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    read();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    armed_read = nullptr;
    return true;
}

}  // namespace

bool mapping::copy(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const noexcept {
    if (!guarded([&] { std::memcpy(dst, data() + offset, n); })) return false;
    bytes_read_ += n;
    return true;
}

namespace {

// Out of line: code that shares a function with sigsetjmp is compiled
// without most optimisations (every value may have to survive the jump
// back), which made this loop several times slower.
[[gnu::noinline]] void add_bytes(std::uint8_t* out, const std::uint8_t* in, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(out[i] + in[i]);
}

}  // namespace

bool mapping::add_to(std::uint64_t offset, std::uint8_t* out, std::size_t n) const noexcept {
    const std::uint8_t* const in = data() + offset;
    if (!guarded([&] { add_bytes(out, in, n); })) return false;
    bytes_read_ += n;
    return true;
}

void mapping::unmap() noexcept {
    if (base_ != nullptr) ::munmap(base_, skew_ + size_);
    base_ = nullptr;
}

namespace {

// Makes a rename into path's folder durable; the file is in place whatever
// this gives.
void sync_folder_of(const std::string& path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = std::filesystem::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

void replace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) write_error("cannot replace " + to);
    sync_folder_of(to);
}

void remove(const std::string& path) noexcept { ::unlink(path.c_str()); }

void rename_new(const std::string& from, const std::string& to) {
    // rename() would replace an empty folder or a file at to: looked for
    // first (not every file system, FUSE ones among them, takes
    // RENAME_NOREPLACE)
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        write_error("cannot rename " + from + " to " + to);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) write_error("cannot rename " + from + " to " + to);
    sync_folder_of(to);
}

std::string create_unique_folder(const std::string& parent, const std::string& stem) {
    std::string path = detail::utf8_text(detail::utf8_path(parent) / ("." + stem + ".XXXXXX"));
    if (::mkdtemp(path.data()) == nullptr)
        write_error("cannot create a folder in " + (parent.empty() ? std::string(".") : parent));
    return path;
}

void remove_folder(const std::string& path) noexcept { ::rmdir(path.c_str()); }

void create_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return;
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    errno = e;
    write_error("cannot create the folder " + path);
}

std::optional<std::uint64_t> regular_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<file_identity> identity(const std::string& path) noexcept {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::uint64_t> free_space(const std::string& folder) noexcept {
    struct statvfs fs {};
    if (::statvfs(existing(folder).c_str(), &fs) != 0) return std::nullopt;
    const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    // A file system that gives no figures (fusefat says 0 blocks in all)
    // tells nothing.
    if (unit == 0 || fs.f_blocks == 0) return std::nullopt;
    const std::uint64_t blocks = fs.f_bavail;
    if (blocks > UINT64_MAX / unit) return std::nullopt;
    return blocks * unit;
}

std::optional<std::uint64_t> max_file_size(const std::string& folder) noexcept {
    try {
        if (on_fat(folder)) return std::uint64_t{0xFFFFFFFF};
    } catch (...) {  // reading the mount table ran out of memory: not known
    }
    return std::nullopt;
}

void huge_pages(void* data, std::size_t size) noexcept {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    if (size < 2 * huge) return;
    // Only whole huge pages inside the buffer.
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (start + size) & ~(huge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

std::uint64_t process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

unsigned usable_cores() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool process_running(std::uint64_t pid) noexcept {
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
    // Signal 0 only asks: ESRCH says no such process; EPERM one of another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace engine::platform
