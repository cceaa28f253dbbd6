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
// engine, which runs on a thread of its own. There, a file opened for
// reading is read ahead: the browser reads the next pieces while the engine
// works on the one it has (read_ahead below).
#include <emscripten/threading.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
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
void page_files_fetch(int handle, double offset, std::uint8_t* dst, double n, std::int32_t* state);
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
// The page's folders (files.addTree), whose calls answer asynchronously:
// *done becomes 1 once *value holds the answer.
void page_files_tree(int op, const char* a, const char* b, double n, std::uint8_t* buffer, double size, double* value,
                     std::int32_t* done);
double page_files_tree_free_space(const char* path);
int page_files_in_tree(const char* path);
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

// What a call to a page's folder asks (platform_web.js, treeOp).
enum tree_op {
    tree_kind = 1,
    tree_names,
    tree_make,
    tree_make_new,
    tree_remove,
    tree_rename,
    tree_create,
    tree_write,
    tree_read,
    tree_flush,
    tree_let_go,
};

bool in_tree(const std::string& path) { return page_files_in_tree(path.c_str()) > 0; }

// A call to a page's folder, waited for: it answers on the module's main
// thread, which a module without threads is itself.
double tree_call(tree_op op, const std::string& a, const std::string& b = {}, double n = 0,
                 std::uint8_t* buffer = nullptr, std::size_t size = 0) {
    if (emscripten_is_main_runtime_thread()) fail("the page's folders are written by the module with threads only");
    double value = 0;
    std::atomic<std::int32_t> done{0};
    static_assert(sizeof done == sizeof(std::int32_t));
    page_files_tree(op, a.c_str(), b.c_str(), n, buffer, static_cast<double>(size), &value,
                    reinterpret_cast<std::int32_t*>(&done));
    while (done.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return value;
}

std::string handle_text(std::intptr_t native) { return std::to_string(native); }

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
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes;
};

// Where the module has threads, a file opened for reading is read in
// pieces of piece_size at multiples of it, into one of a few buffers, and
// the pieces after the one a read ends in are asked for at once: the main
// thread has the browser read them (Blob.arrayBuffer, which reads off the
// thread) while the engine works. Reading a GiB this way takes about as
// long as its MD5, so that the two overlap; a piece at a time, the engine
// waited for each.
constexpr std::size_t piece_size = std::size_t{4} << 20;
constexpr std::size_t pieces_held = 3;  // the one read and those after it

struct read_piece {
    std::uint64_t index = UINT64_MAX;  // which piece of the file it holds
    std::vector<std::uint8_t> bytes;
    // 0 while the browser reads; then the bytes it read + 1, or the
    // negated fault of the read (set on the main thread, which wakes the
    // futex's waiters)
    std::int32_t state = 0;
    bool asked = false;
    std::uint64_t used = 0;  // when a read last took from it
};

struct read_ahead {
    std::array<read_piece, pieces_held> pieces;
    // the file's size when opened (nothing writes a file opened for
    // reading): no piece is asked for past it, the last one is shorter
    std::uint64_t size = 0;
    std::uint64_t reads = 0;
    std::uint64_t next = 0;  // the piece after the last read's, where reads follow on
};

// What a handle opened for reading keeps for it; its mutex serves each read
// whole (a file may be read by more than one thread).
struct reading {
    std::mutex m;
    read_window window;
    read_ahead ahead;
    // In a folder of the page's (asked once: the question goes to the main
    // thread, which each read must not wait for).
    bool in_tree = false;
};

std::mutex readings_m;
std::unordered_map<int, std::shared_ptr<reading>> readings;

std::shared_ptr<reading> reading_of(int handle) {
    const std::lock_guard lock(readings_m);
    const auto found = readings.find(handle);
    return found == readings.end() ? nullptr : found->second;
}

// The module's main thread, where the statics are made.
const std::thread::id main_thread = std::this_thread::get_id();

// Whether a read can wait for the main thread: not on it, and only in a
// module with threads.
bool reads_ahead() { return emscripten_has_threading_support() && std::this_thread::get_id() != main_thread; }

std::int32_t state_of(const read_piece& p) { return __atomic_load_n(&p.state, __ATOMIC_ACQUIRE); }

void wait_for(read_piece& p) {
    while (state_of(p) == 0) emscripten_futex_wait(&p.state, 0, INFINITY);
}

void ask_for(int handle, const read_ahead& r, read_piece& p, std::uint64_t index) {
    const std::uint64_t start = index * piece_size;
    p.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, r.size - start)));
    p.index = index;
    p.asked = true;
    __atomic_store_n(&p.state, 0, __ATOMIC_RELEASE);
    page_files_fetch(handle, static_cast<double>(start), p.bytes.data(), static_cast<double>(p.bytes.size()), &p.state);
}

// The piece holding index, asked for where no buffer holds it, in the
// buffer used longest ago among those not in keep.
read_piece& piece_for(int handle, read_ahead& r, std::uint64_t index, std::uint64_t keep_from, std::uint64_t keep_to) {
    read_piece* spare = nullptr;
    for (read_piece& p : r.pieces) {
        if (p.asked && p.index == index) return p;
        if (p.asked && p.index >= keep_from && p.index < keep_to) continue;
        if (spare == nullptr || !p.asked || (spare->asked && p.used < spare->used)) spare = &p;
    }
    // keep spans pieces_held pieces at most, index among them: some buffer
    // holds index or is spare
    if (spare->asked) wait_for(*spare);  // the browser writes into it until then
    ask_for(handle, r, *spare, index);
    return *spare;
}

// At most piece_size bytes at offset: two pieces at most, so that the
// pieces kept (those and the ones after them) fit the buffers.
std::size_t read_part(int handle, const std::string& path, read_ahead& r, std::uint64_t offset, std::uint8_t* dst,
                      std::size_t n) {
    const std::uint64_t first = offset / piece_size;
    const std::uint64_t last = (offset + n - 1) / piece_size;
    const std::uint64_t pieces = (r.size + piece_size - 1) / piece_size;
    // reads that follow on have the pieces after theirs read meanwhile;
    // others (the first, which may be all there is: a look at a header)
    // wait for what they need only
    const bool following = r.reads != 0 && (first == r.next || first + 1 == r.next);
    const std::uint64_t keep_to = std::min(pieces, following ? first + pieces_held : last + 1);
    r.next = last + 1;
    ++r.reads;
    std::size_t done = 0;
    for (std::uint64_t index = first; index <= last; ++index) {
        read_piece& p = piece_for(handle, r, index, first, keep_to);
        p.used = r.reads;
        for (std::uint64_t ahead = index + 1; following && ahead < keep_to; ++ahead)
            piece_for(handle, r, ahead, first, keep_to).used = r.reads;
        wait_for(p);
        const std::int32_t state = state_of(p);
        if (state < 0) {
            p.asked = false;  // asked again at the next read
            web_error("cannot read " + path, state);
        }
        const std::uint64_t start = index * piece_size;
        const std::uint64_t from = std::max(offset, start);
        const auto held = static_cast<std::uint64_t>(state - 1);
        if (from >= start + held) break;  // shorter than when opened
        const auto take = static_cast<std::size_t>(std::min(offset + n, start + held) - from);
        std::copy_n(p.bytes.data() + (from - start), take, dst + (from - offset));
        done += take;
        if (held < p.bytes.size()) break;
    }
    return done;
}

std::size_t read_ahead_at(int handle, const std::string& path, read_ahead& r, std::uint64_t offset, std::uint8_t* dst,
                          std::size_t n) {
    if (offset >= r.size) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, r.size - offset));
    std::size_t done = 0;
    while (done < n) {
        const std::size_t want = std::min(n - done, piece_size);
        const std::size_t got = read_part(handle, path, r, offset + done, dst + done, want);
        done += got;
        if (got < want) break;
    }
    return done;
}

// The browser may still write into a buffer asked for: none is let go
// before it is done.
void settle(read_ahead& r) {
    for (read_piece& p : r.pieces)
        if (p.asked) wait_for(p);
}

// Drops what a handle kept for reading, once the browser no longer writes
// into its buffers.
void forget_reading(int handle) noexcept {
    std::shared_ptr<reading> r;
    {
        const std::lock_guard lock(readings_m);
        const auto found = readings.find(handle);
        if (found == readings.end()) return;
        r = std::move(found->second);
        readings.erase(found);
    }
    const std::lock_guard lock(r->m);
    settle(r->ahead);
}

void close_handle(int handle) noexcept {
    forget_reading(handle);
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
    auto r = std::make_shared<reading>();
    const double size = page_files_size(handle);
    if (size < 0) {
        page_files_close(handle);
        web_error(what + ": cannot open " + path, size);
    }
    r->ahead.size = static_cast<std::uint64_t>(size);
    r->in_tree = in_tree(path);
    {
        const std::lock_guard lock(readings_m);
        readings.emplace(handle, std::move(r));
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
        const int handle = in_tree(folder) ? static_cast<int>(tree_call(tree_create, folder + "/" + name))
                                           : page_files_create(folder.c_str(), name.c_str());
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
    const int handle = handle_of(native_);
    std::size_t done = 0;
    const std::shared_ptr<reading> r = reading_of(handle);
    if (r ? r->in_tree : in_tree(path_)) {
        while (done < n) {
            const std::size_t want = std::min(n - done, read_limit);
            const double got =
                tree_call(tree_read, handle_text(native_), {}, static_cast<double>(offset + done), dst + done, want);
            if (got < 0) web_error("cannot read " + path_, got);
            done += static_cast<std::size_t>(got);
            if (static_cast<std::size_t>(got) < want) break;
        }
        bytes_read_ += done;
        return done;
    }
    if (r && reads_ahead()) {
        const std::lock_guard lock(r->m);
        done = read_ahead_at(handle, path_, r->ahead, offset, dst, n);
    } else if (r && n < short_read) {
        const std::lock_guard lock(r->m);
        read_window& w = r->window;
        const std::uint64_t end = w.start + w.bytes.size();
        if (offset < w.start || offset + n > end) {
            // past the window: a new one from offset (shorter at the end of the file)
            w.bytes.resize(window_size);
            w.bytes.resize(read_page_file(handle, path_, offset, w.bytes.data(), window_size));
            w.start = offset;
        }
        const std::uint64_t held = w.start + w.bytes.size() - offset;
        done = static_cast<std::size_t>(std::min<std::uint64_t>(n, held));
        std::copy_n(w.bytes.data() + (offset - w.start), done, dst);
    } else {
        done = read_page_file(handle, path_, offset, dst, n);
    }
    bytes_read_ += done;
    return done;
}

void file::write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    if (in_tree(path_)) {
        const double result = tree_call(tree_write, handle_text(native_), {}, static_cast<double>(offset),
                                        const_cast<std::uint8_t*>(data), n);
        if (result < 0) web_error("write", result);
        return;
    }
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
void file::reserve(std::uint64_t) const noexcept {}
void file::start_write_back(std::uint64_t, std::uint64_t) const noexcept {}
bool file::settle_range(std::uint64_t, std::uint64_t) const noexcept { return false; }

void file::flush() {
    if (in_tree(path_)) {
        if (const double result = tree_call(tree_flush, handle_text(native_)); result < 0)
            web_error("flush " + path_, result);
        return;
    }
    if (const int result = page_files_flush(handle_of(native_)); result < 0) web_error("flush " + path_, result);
}

void file::drop_cache(std::uint64_t) const noexcept {}

void file::close() {
    const int handle = handle_of(std::exchange(native_, -1));
    if (handle < 0) return;
    forget_reading(handle);
    if (in_tree(path_)) {
        const double flushed = tree_call(tree_flush, std::to_string(handle));
        tree_call(tree_let_go, path_);
        page_files_close(handle);
        if (flushed < 0) web_error("close " + path_, flushed);
        return;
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
    if (in_tree(from)) {
        tree_call(tree_let_go, from);
        if (tree_call(tree_kind, to) > 0) tree_call(tree_remove, to);
        if (const double result = tree_call(tree_rename, from, to); result < 0)
            web_error("cannot replace " + to, result);
        return;
    }
    if (const int result = page_files_replace(from.c_str(), to.c_str()); result < 0)
        web_error("cannot replace " + to, result);
}

void remove(const std::string& path) noexcept {
    try {
        if (in_tree(path)) {
            tree_call(tree_let_go, path);
            tree_call(tree_remove, path);
            return;
        }
    } catch (...) {  // what cannot be removed stays
        return;
    }
    page_files_remove(path.c_str());
}

// Folders are made in the page's folders (files.addTree) alone.
std::string create_unique_folder(const std::string& parent, const std::string& stem) {
    if (!in_tree(parent)) fail("cannot create a folder in " + parent + ": the browser makes none");
    static std::atomic<unsigned> made{0};
    for (int tries = 0; tries < 100; ++tries) {
        const std::string digits = std::to_string(++made % 1000000);
        const std::string path = parent + "/." + stem + "." + std::string(6 - digits.size(), '0') + digits;
        const double result = tree_call(tree_make_new, path);
        if (result == -web_exists) continue;
        if (result < 0) web_error("cannot create a folder in " + parent, result);
        return path;
    }
    fail("cannot create a folder in " + parent + ": no free name");
}

void remove_folder(const std::string& path) noexcept {
    try {
        if (in_tree(path)) tree_call(tree_remove, path);
    } catch (...) {  // stays
    }
}

void remove_tree(const std::string& path) noexcept {
    try {
        if (in_tree(path)) tree_call(tree_remove, path, {}, 1);
    } catch (...) {  // stays
    }
}

void rename_new(const std::string& from, const std::string& to) {
    if (!in_tree(from) || !in_tree(to)) fail("cannot rename " + from + ": not in a folder of the page's");
    if (const double result = tree_call(tree_rename, from, to); result < 0)
        web_error("cannot rename " + from + " to " + to, result);
}

void create_folder(const std::string& path) {
    if (in_tree(path)) {
        if (const double result = tree_call(tree_make, path); result < 0)
            web_error("cannot create the folder " + path, result);
        return;
    }
    if (page_files_is_folder(path.c_str()) <= 0) fail("cannot create the folder " + path + ": the browser makes none");
}

entry_kind kind_of(const std::string& path) noexcept {
    try {
        if (in_tree(path)) {
            const double k = tree_call(tree_kind, path);
            return k == 1 ? entry_kind::file : k == 2 ? entry_kind::folder : entry_kind::none;
        }
    } catch (...) {
        return entry_kind::none;
    }
    if (page_files_is_folder(path.c_str()) > 0) return entry_kind::folder;
    return page_files_size_of(path.c_str()) >= 0 ? entry_kind::file : entry_kind::none;
}

std::vector<std::string> folder_names(const std::string& folder) noexcept {
    std::vector<std::string> names;
    try {
        if (!in_tree(folder)) return names;
        std::vector<std::uint8_t> text(std::size_t{64} << 10);
        double n = tree_call(tree_names, folder, {}, 0, text.data(), text.size());
        if (n > static_cast<double>(text.size())) {
            text.resize(static_cast<std::size_t>(n));
            n = tree_call(tree_names, folder, {}, 0, text.data(), text.size());
        }
        if (n <= 0 || n > static_cast<double>(text.size())) return names;
        std::string all(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
        for (std::size_t at = 0; at <= all.size();) {
            const std::size_t end = std::min(all.find('\n', at), all.size());
            if (end > at) names.push_back(all.substr(at, end - at));
            at = end + 1;
        }
    } catch (...) {  // what was listed
    }
    return names;
}

// The page's scratch folder, where it gives one (the origin's private file
// system).
std::string temporary_folder() noexcept { return in_tree("/tmp") ? std::string("/tmp") : std::string(); }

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
    const double n =
        in_tree(folder) ? page_files_tree_free_space(folder.c_str()) : page_files_free_space(folder.c_str());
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
