// The engine's system calls in a web page's worker. There is no file system
// of the system's: every file is one the page has handed over, under a path
// of its choosing (platform_web.js). A dump, a patch file or a piece is a
// browser File, read piece by piece as the engine asks (a window at a time:
// platform_web.js and read_window below); an output folder is a writer of
// the page's, which makes each new file and keeps or drops it. Nothing is
// mapped: the engine reads where it would map.
//
// The calls go to JavaScript, which owns the files. In a build with threads
// they run on the module's main thread, whichever thread makes them (the
// page's objects live there); that thread must therefore never wait for the
// engine, which runs on a thread of its own.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

// platform_web.js. Offsets and sizes are doubles (exact up to 2^53); a
// negative result is a failure, -fault_code of what went wrong.
extern "C" {
int page_files_open(const char* path);
double page_files_size(int handle);
double page_files_read(int handle, double offset, std::uint8_t* dst, double n);
int page_files_write(int handle, double offset, const std::uint8_t* data, double n);
int page_files_create(const char* folder, const char* name);
int page_files_flush(int handle);
int page_files_close(int handle);
int page_files_same_folder(int handle, const char* folder);
int page_files_replace(const char* from, const char* to);
void page_files_remove(const char* path);
double page_files_size_of(const char* path);
double page_files_number(const char* path);
int page_files_is_folder(const char* path);
double page_files_free_space(const char* folder);
double page_files_max_file_size(const char* folder);
}

namespace engine::platform {
namespace {

// What platform_web.js returns for a failure, negated: the page's writer
// names the cause where it knows it (a full quota, a folder it may not
// write).
enum web_fault { web_other = 1, web_full = 2, web_read_only = 3, web_too_large = 4, web_missing = 5, web_exists = 6 };

fault fault_of(double code) {
    switch (static_cast<int>(-code)) {
        case web_full:
            return fault::disk_full;
        case web_read_only:
            return fault::read_only;
        case web_too_large:
            return fault::too_large;
        default:
            return fault::other;
    }
}

const char* cause_of(double code) {
    switch (static_cast<int>(-code)) {
        case web_full:
            return "no room left";
        case web_read_only:
            return "not allowed to write";
        case web_too_large:
            return "file too large";
        case web_missing:
            return "no such file";
        default:
            return "the browser refused";
    }
}

[[noreturn]] void web_error(const std::string& what, double code) {
    fail(fault_of(code), what + ": " + cause_of(code));
}

int handle_of(std::intptr_t native) { return static_cast<int>(native); }

// The browser reads at most this much at once into the module's memory.
constexpr std::size_t read_limit = std::size_t{16} << 20;

// Reads of the page's file into dst, as file::read_at promises them.
std::size_t read_page_file(int handle, const std::string& path, std::uint64_t offset, std::uint8_t* dst,
                           std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::size_t want = std::min(n - done, read_limit);
        const double got =
            page_files_read(handle, static_cast<double>(offset + done), dst + done, static_cast<double>(want));
        if (got < 0) web_error("cannot read " + path, got);
        done += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < want) break;
    }
    return done;
}

// The delta asks the old data for many short pieces (tens of thousands for
// a GiB), and each call to the page costs a message to the main thread or
// a Blob slice: a short read of a file opened for reading (which nothing
// writes) is served from a window of the bytes from it on, read at once.
constexpr std::size_t short_read = std::size_t{64} << 10;
constexpr std::size_t window_size = std::size_t{1} << 20;

struct read_window {
    std::mutex m;
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes;
};

std::mutex windows_m;
std::unordered_map<int, std::shared_ptr<read_window>> windows;

std::shared_ptr<read_window> window_of(int handle) {
    const std::lock_guard lock(windows_m);
    const auto found = windows.find(handle);
    return found == windows.end() ? nullptr : found->second;
}

void close_handle(int handle) noexcept {
    {
        const std::lock_guard lock(windows_m);
        windows.erase(handle);
    }
    page_files_close(handle);
}

}  // namespace

file::~file() {
    if (native_ >= 0) close_handle(handle_of(native_));
}

file file::open_read(const std::string& path, const std::string& what) {
    if (path.empty()) fail(what + ": no file given");
    const int handle = page_files_open(path.c_str());
    if (handle < 0) fail(what + ": cannot open " + path + ": " + cause_of(handle));
    {
        const std::lock_guard lock(windows_m);
        windows.emplace(handle, std::make_shared<read_window>());
    }
    return file(path, handle);
}

file file::create_unique(const std::string& folder, const std::string& stem) {
    // ".<stem>.XXXXXX", as everywhere; the page's writer refuses a name it
    // holds already, and the next number is tried.
    static std::atomic<unsigned> made{0};
    for (int tries = 0; tries < 100; ++tries) {
        const std::string digits = std::to_string(++made % 1000000);
        const std::string name = "." + stem + "." + std::string(6 - digits.size(), '0') + digits;
        const int handle = page_files_create(folder.c_str(), name.c_str());
        if (handle == -web_exists) continue;
        if (handle < 0) web_error("cannot create a file in " + folder, handle);
        return file(detail::utf8_text(detail::utf8_path(folder) / name), handle);
    }
    fail("cannot create a file in " + folder + ": no free name");
}

bool file::is_open() const { return native_ >= 0; }

std::uint64_t file::size() const {
    const double n = page_files_size(handle_of(native_));
    if (n < 0) web_error("cannot examine " + path_, n);
    return static_cast<std::uint64_t>(n);
}

std::size_t file::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
    std::size_t done = 0;
    const std::shared_ptr<read_window> w = n < short_read ? window_of(handle_of(native_)) : nullptr;
    if (w) {
        const std::lock_guard lock(w->m);
        const std::uint64_t end = w->start + w->bytes.size();
        if (offset < w->start || offset + n > end) {
            // past the window: a new one from offset (shorter at the end of the file)
            w->bytes.resize(window_size);
            w->bytes.resize(read_page_file(handle_of(native_), path_, offset, w->bytes.data(), window_size));
            w->start = offset;
        }
        const std::uint64_t held = w->start + w->bytes.size() - offset;
        done = static_cast<std::size_t>(std::min<std::uint64_t>(n, held));
        std::copy_n(w->bytes.data() + (offset - w->start), done, dst);
    } else {
        done = read_page_file(handle_of(native_), path_, offset, dst, n);
    }
    bytes_read_ += done;
    return done;
}

void file::write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    const int result = page_files_write(handle_of(native_), static_cast<double>(offset), data, static_cast<double>(n));
    if (result < 0) web_error("write", result);
}

void file::copy_from(const file& from, std::uint64_t from_offset, std::uint64_t to_offset, std::uint64_t n) {
    copy_by_reading(from, from_offset, to_offset, n);
}

// The browser reads what it is asked for, when it is asked: no hints.
void file::sequential() const noexcept {}
void file::prefetch(std::uint64_t, std::uint64_t) const noexcept {}
void file::plain_permissions() noexcept {}
void file::start_write_back(std::uint64_t, std::uint64_t) const noexcept {}
bool file::settle_range(std::uint64_t, std::uint64_t) const noexcept { return false; }

void file::flush() {
    if (const int result = page_files_flush(handle_of(native_)); result < 0) web_error("flush " + path_, result);
}

void file::drop_cache(std::uint64_t) const noexcept {}

void file::close() {
    const int handle = handle_of(std::exchange(native_, -1));
    if (handle < 0) return;
    {
        const std::lock_guard lock(windows_m);
        windows.erase(handle);
    }
    if (const int result = page_files_close(handle); result < 0) web_error("close " + path_, result);
}

bool file::same_volume(const std::string& folder) const {
    return page_files_same_folder(handle_of(native_), folder.c_str()) > 0;
}

mapping file::map(std::uint64_t, std::uint64_t) const { fail("cannot map " + path_ + ": the browser maps no file"); }

// Never made with pages behind it: every member sees an empty view.
bool mapping::copy(std::uint64_t, std::uint8_t*, std::size_t n) const noexcept { return n == 0; }
bool mapping::add_to(std::uint64_t, std::uint8_t*, std::size_t n) const noexcept { return n == 0; }
void mapping::unmap() noexcept { base_ = nullptr; }

void replace(const std::string& from, const std::string& to) {
    if (const int result = page_files_replace(from.c_str(), to.c_str()); result < 0)
        web_error("cannot replace " + to, result);
}

void remove(const std::string& path) noexcept { page_files_remove(path.c_str()); }

// The page hands over folders; none is made here.
std::string create_unique_folder(const std::string& parent, const std::string&) {
    fail("cannot create a folder in " + parent + ": the browser makes none");
}

void remove_folder(const std::string&) noexcept {}

void create_folder(const std::string& path) {
    if (page_files_is_folder(path.c_str()) <= 0) fail("cannot create the folder " + path + ": the browser makes none");
}

std::optional<std::uint64_t> regular_size(const std::string& path) {
    const double n = page_files_size_of(path.c_str());
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

std::optional<file_identity> identity(const std::string& path) noexcept {
    const double number = page_files_number(path.c_str());
    if (number <= 0) return std::nullopt;
    return file_identity{1, static_cast<std::uint64_t>(number)};
}

std::optional<std::uint64_t> free_space(const std::string& folder) noexcept {
    const double n = page_files_free_space(folder.c_str());
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

std::optional<std::uint64_t> max_file_size(const std::string& folder) noexcept {
    const double n = page_files_max_file_size(folder.c_str());
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// One page, one engine: the temporary files of an earlier run were dropped
// with its page.
std::uint64_t process_id() noexcept { return 1; }
unsigned usable_cores() noexcept {
    // the browser's count (navigator.hardwareConcurrency) in a module with
    // threads; a module without them has none to share
    return std::max(1u, std::thread::hardware_concurrency());
}
bool process_running(std::uint64_t) noexcept { return true; }

void huge_pages(void*, std::size_t) noexcept {}

}  // namespace engine::platform
