// The engine's system calls on Windows: UTF-8 paths become UTF-16 for the
// wide-character API, offsets are 64-bit throughout.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <vector>

#include "engine/error.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace engine::platform {
namespace {

// A path of MAX_PATH characters or more reaches the system only through the
// "\\?\" prefix (CreateDirectoryW stops 12 characters earlier still), which
// takes the path as it stands: such a path is made full first, the system's
// own way (the current folder, "." and "..", "/" as "\"). Shorter paths and
// paths already in that form go as they are.
std::wstring wide(const std::string& path) {
    std::wstring w = detail::utf8_path(path).wstring();
    constexpr std::size_t shortest_long = MAX_PATH - 12;
    if (w.empty() || w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
    const DWORD needed = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return w;
    std::wstring full(needed, L'\0');
    const DWORD n = ::GetFullPathNameW(w.c_str(), needed, full.data(), nullptr);
    if (n == 0 || n >= needed) return w;
    full.resize(n);
    if (full.size() < shortest_long) return w;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    return L"\\\\?\\" + full;
}

std::string message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) {
        std::wstring w(text, n);
        while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
        out = detail::utf8_text(std::filesystem::path(w));
    }
    if (text != nullptr) ::LocalFree(text);
    if (out.empty()) out = "error " + std::to_string(code);
    return out;
}

[[noreturn]] void sys_error(const std::string& what) {
    const DWORD code = ::GetLastError();
    fail(fault::other, std::error_code(static_cast<int>(code), std::system_category()), what + ": " + message(code));
}

// What a failed write tells of its cause.
fault fault_of(DWORD code) {
    switch (code) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return fault::disk_full;
        case ERROR_WRITE_PROTECT:
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:  // held open by another program
        case ERROR_LOCK_VIOLATION:
            return fault::read_only;
        case ERROR_FILE_TOO_LARGE:
            return fault::too_large;
        default:
            return fault::other;
    }
}

// How long replace() waits for another program to let go of the earlier
// output.
constexpr std::chrono::milliseconds replace_patience{5000};

// The failure of a call that writes, marked with what the system's last
// error tells of its cause.
[[noreturn]] void write_error(const std::string& what) {
    const DWORD code = ::GetLastError();
    fail(fault_of(code), std::error_code(static_cast<int>(code), std::system_category()), what + ": " + message(code));
}

std::wstring existing(const std::string& folder) { return wide(folder.empty() ? std::string(".") : folder); }

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

std::intptr_t native_of(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

bool valid(std::intptr_t native) { return handle_of(native) != INVALID_HANDLE_VALUE; }

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// Six characters from a per-process counter and the clock: unique names are
// then found by CREATE_NEW, which never opens an existing file.
std::string unique_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t v = counter.fetch_add(1) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32);
    std::string out(6, 'a');
    for (char& c : out) {
        c = letters[v % 62];
        v /= 62;
    }
    return out;
}

}  // namespace

file::~file() {
    if (valid(native_)) ::CloseHandle(handle_of(native_));
}

file file::open_read(const std::string& path, const std::string& what) {
    if (path.empty()) fail(what + ": no file given");
    // Others may go on reading, writing or even renaming the file meanwhile,
    // as they can on other systems.
    const HANDLE h =
        ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) sys_error(what + ": cannot open " + path);
    file f(path, native_of(h));
    if (::GetFileType(h) != FILE_TYPE_DISK) fail(what + ": not a regular file: " + path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        fail(what + ": not a regular file: " + path);
    return f;
}

file file::create_unique(const std::string& folder, const std::string& stem) {
    const std::filesystem::path base = detail::utf8_path(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string hidden = "." + stem + "." + unique_suffix();
        std::string path = detail::utf8_text(base / detail::utf8_path(hidden));
        // Shared as freely as a file is elsewhere: others may read or write it.
        const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return file(std::move(path), native_of(h));
        const DWORD e = ::GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
            ::SetLastError(e);
            write_error("cannot create a file in " + (folder.empty() ? std::string(".") : folder));
        }
    }
    fail("cannot create a file in " + folder + ": no free name");
}

bool file::is_open() const { return valid(native_); }

std::uint64_t file::size() const {
    LARGE_INTEGER n{};
    if (!::GetFileSizeEx(handle_of(native_), &n)) sys_error("cannot examine " + path_);
    return static_cast<std::uint64_t>(n.QuadPart);
}

std::size_t file::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
        const auto want = static_cast<DWORD>(std::min<std::size_t>(n - done, DWORD{1} << 30));
        OVERLAPPED o = at(offset + done);
        DWORD got = 0;
        if (!::ReadFile(handle_of(native_), dst + done, want, &got, &o)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            sys_error("cannot read " + path_);
        }
        if (got == 0) break;
        done += got;
    }
    bytes_read_ += done;
    return done;
}

void file::write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const auto want = static_cast<DWORD>(std::min<std::size_t>(n, DWORD{1} << 30));
        OVERLAPPED o = at(offset);
        DWORD put = 0;
        if (!::WriteFile(handle_of(native_), data, want, &put, &o)) write_error("write");
        if (put == 0) fail("write: no progress");
        data += put;
        offset += put;
        n -= put;
    }
}

void file::copy_from(const file& from, std::uint64_t from_offset, std::uint64_t to_offset, std::uint64_t n) {
    copy_by_reading(from, from_offset, to_offset, n);
}

void file::sequential() const noexcept {}

void file::prefetch(std::uint64_t, std::uint64_t) const noexcept {}

void file::plain_permissions() noexcept {}

// Room is found as the file grows.
void file::reserve(std::uint64_t) const noexcept {}

// Windows has no call that starts writing a range without waiting for it:
// everything goes to the device at flush().
void file::start_write_back(std::uint64_t, std::uint64_t) const noexcept {}

// The cache of a part of a file cannot be dropped here: the read-back waits
// for the whole file (drop_cache()).
bool file::settle_range(std::uint64_t, std::uint64_t) const noexcept { return false; }

void file::flush() {
    if (!::FlushFileBuffers(handle_of(native_))) write_error("flush " + path_);
}

void file::drop_cache(std::uint64_t) const noexcept {
    // Opening the file without buffering makes the system write back and
    // purge the pages it caches for it, so the read-back that follows comes
    // from the device. Best effort: a failure leaves the cache as it was.
    try {
        const HANDLE h =
            ::CreateFileW(wide(path_).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    } catch (...) {
    }
}

void file::close() {
    const HANDLE h = handle_of(std::exchange(native_, -1));
    if (h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) write_error("close " + path_);
}

bool file::same_volume(const std::string& folder) const {
    BY_HANDLE_FILE_INFORMATION mine{};
    if (!::GetFileInformationByHandle(handle_of(native_), &mine)) return false;
    const std::string where = folder.empty() ? std::string(".") : folder;
    // A folder opens only with backup semantics.
    const HANDLE dir =
        ::CreateFileW(wide(where).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION theirs{};
    const bool ok = ::GetFileInformationByHandle(dir, &theirs) != 0;
    ::CloseHandle(dir);
    return ok && mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber;
}

// Windows refuses to cut a file shorter while a view of it is mapped
// (ERROR_USER_MAPPED_FILE), but the pages of a view may still fail to come
// in: a file on a network share cut shorter by another machine, a card
// pulled out. Touching such a page raises an in-page error (under Wine, for
// a file cut shorter from outside, an access violation), which would end the
// program. Every read of a view goes through the two loops below, written
// out in assembly so that the addresses of their reading instructions are
// known: a vectored exception handler turns a read fault raised there, at an
// address in the bytes the loop has still to read, into a return of 1 from
// the loop, whatever the thread. Nothing is armed or disarmed per copy, no
// system call is made, and a fault anywhere else (a write, another
// function) is left to the system.
//
// Both are leaf functions that touch only volatile registers (rax, rcx,
// rdx, r8, xmm0-xmm5) and not the stack, so they need no unwind data:
//   guarded_copy(dst rcx, src rdx, n r8): copies n bytes
//   guarded_add(out rcx, src rdx, n r8):  adds n bytes to out, modulo 256
// each returning 0 once done, 1 when a byte of src could not be read (dst or
// out then partly written). rdx is the next byte to read and r8 the bytes
// left throughout, which is what the handler checks the fault against.
extern "C" {
int engine_guarded_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept;
int engine_guarded_add(std::uint8_t* out, const std::uint8_t* src, std::size_t n) noexcept;
extern const char engine_guarded_copy_end[], engine_guarded_copy_failed[];
extern const char engine_guarded_add_end[], engine_guarded_add_failed[];
}

asm(R"(
    .text
    .p2align 4
engine_guarded_copy:
    cmp     $64, %r8
    jb      2f
1:  movdqu  (%rdx), %xmm0
    movdqu  16(%rdx), %xmm1
    movdqu  32(%rdx), %xmm2
    movdqu  48(%rdx), %xmm3
    movdqu  %xmm0, (%rcx)
    movdqu  %xmm1, 16(%rcx)
    movdqu  %xmm2, 32(%rcx)
    movdqu  %xmm3, 48(%rcx)
    add     $64, %rdx
    add     $64, %rcx
    sub     $64, %r8
    cmp     $64, %r8
    jae     1b
2:  cmp     $16, %r8
    jb      3f
    movdqu  (%rdx), %xmm0
    movdqu  %xmm0, (%rcx)
    add     $16, %rdx
    add     $16, %rcx
    sub     $16, %r8
    jmp     2b
3:  test    %r8, %r8
    jz      4f
    movzbl  (%rdx), %eax
    mov     %al, (%rcx)
    inc     %rdx
    inc     %rcx
    dec     %r8
    jmp     3b
4:  xor     %eax, %eax
    ret
engine_guarded_copy_end:
engine_guarded_copy_failed:
    mov     $1, %eax
    ret

    .p2align 4
engine_guarded_add:
    cmp     $64, %r8
    jb      2f
1:  movdqu  (%rdx), %xmm0
    movdqu  16(%rdx), %xmm1
    movdqu  32(%rdx), %xmm2
    movdqu  48(%rdx), %xmm3
    movdqu  (%rcx), %xmm4
    movdqu  16(%rcx), %xmm5
    paddb   %xmm4, %xmm0
    paddb   %xmm5, %xmm1
    movdqu  32(%rcx), %xmm4
    movdqu  48(%rcx), %xmm5
    paddb   %xmm4, %xmm2
    paddb   %xmm5, %xmm3
    movdqu  %xmm0, (%rcx)
    movdqu  %xmm1, 16(%rcx)
    movdqu  %xmm2, 32(%rcx)
    movdqu  %xmm3, 48(%rcx)
    add     $64, %rdx
    add     $64, %rcx
    sub     $64, %r8
    cmp     $64, %r8
    jae     1b
2:  cmp     $16, %r8
    jb      3f
    movdqu  (%rdx), %xmm0
    movdqu  (%rcx), %xmm4
    paddb   %xmm4, %xmm0
    movdqu  %xmm0, (%rcx)
    add     $16, %rdx
    add     $16, %rcx
    sub     $16, %r8
    jmp     2b
3:  test    %r8, %r8
    jz      4f
    movzbl  (%rdx), %eax
    add     %al, (%rcx)
    inc     %rdx
    inc     %rcx
    dec     %r8
    jmp     3b
4:  xor     %eax, %eax
    ret
engine_guarded_add_end:
engine_guarded_add_failed:
    mov     $1, %eax
    ret
)");

namespace {

struct guarded_loop {
    const void* begin;
    const char* end;
    const char* failed;
};

LONG CALLBACK on_view_fault(EXCEPTION_POINTERS* e) noexcept {
    const EXCEPTION_RECORD& r = *e->ExceptionRecord;
    if (r.ExceptionCode != EXCEPTION_IN_PAGE_ERROR && r.ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    if (r.NumberParameters < 2 || r.ExceptionInformation[0] != 0) return EXCEPTION_CONTINUE_SEARCH;  // not a read
    const guarded_loop loops[] = {
        {reinterpret_cast<const void*>(&engine_guarded_copy), engine_guarded_copy_end, engine_guarded_copy_failed},
        {reinterpret_cast<const void*>(&engine_guarded_add), engine_guarded_add_end, engine_guarded_add_failed},
    };
    CONTEXT& c = *e->ContextRecord;
    const auto at = static_cast<std::uintptr_t>(c.Rip);
    const std::uintptr_t address = r.ExceptionInformation[1];
    for (const guarded_loop& loop : loops) {
        if (at < reinterpret_cast<std::uintptr_t>(loop.begin) || at >= reinterpret_cast<std::uintptr_t>(loop.end))
            continue;
        // the bytes the loop has still to read
        if (address < c.Rdx || address - c.Rdx >= c.R8) return EXCEPTION_CONTINUE_SEARCH;
        c.Rip = reinterpret_cast<std::uintptr_t>(loop.failed);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// The handler, put in place once for the process; false when the system
// refused it, and views are then not to be read.
bool views_guarded() noexcept {
    static const bool guarded = ::AddVectoredExceptionHandler(1, on_view_fault) != nullptr;
    return guarded;
}

}  // namespace

mapping file::map(std::uint64_t offset, std::uint64_t size) const {
    mapping m;
    if (size == 0) return m;
    if (size > SIZE_MAX / 2) fail("cannot map " + path_ + ": too large");
    // a view is only read under the guard above; without it the file is read
    // piece by piece
    if (!views_guarded()) fail("cannot map " + path_ + ": no guard for its pages");
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    const std::uint64_t grain = info.dwAllocationGranularity;
    const std::uint64_t start = offset / grain * grain;
    m.skew_ = static_cast<std::size_t>(offset - start);
    m.size_ = static_cast<std::size_t>(size);
    const HANDLE h = ::CreateFileMappingW(handle_of(native_), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (h == nullptr) sys_error("cannot map " + path_);
    m.native_ = native_of(h);
    void* const p = ::MapViewOfFile(h, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                                    static_cast<DWORD>(start & 0xFFFFFFFFu), m.skew_ + m.size_);
    if (p == nullptr) sys_error("cannot map " + path_);
    m.base_ = p;
    return m;
}

bool mapping::copy(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const noexcept {
    if (n == 0) return true;
    if (engine_guarded_copy(dst, data() + offset, n) != 0) return false;
    bytes_read_ += n;
    return true;
}

bool mapping::add_to(std::uint64_t offset, std::uint8_t* out, std::size_t n) const noexcept {
    if (n == 0) return true;
    if (engine_guarded_add(out, data() + offset, n) != 0) return false;
    bytes_read_ += n;
    return true;
}

void mapping::unmap() noexcept {
    if (base_ != nullptr) ::UnmapViewOfFile(base_);
    if (native_ != 0) ::CloseHandle(handle_of(native_));
    base_ = nullptr;
    native_ = 0;
}

// Another program may hold the earlier output open without delete sharing (a
// virus scanner, a file preview): the system refuses to replace it until that
// program lets go, which it does within moments. The rename is tried again
// meanwhile, for a bounded time; the earlier output stays as it was if it
// never succeeds.
void replace(const std::string& from, const std::string& to) {
    const std::wstring source = wide(from);
    const std::wstring destination = wide(to);
    const auto deadline = std::chrono::steady_clock::now() + replace_patience;
    DWORD pause = 10;
    for (;;) {
        if (::MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        const DWORD e = ::GetLastError();
        const bool held = e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
        if (!held || std::chrono::steady_clock::now() >= deadline) {
            ::SetLastError(e);
            write_error("cannot replace " + to);
        }
        ::Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 200);
    }
}

// A folder is held like a file: by a program that has a file inside open.
void rename_new(const std::string& from, const std::string& to) {
    const std::wstring source = wide(from);
    const std::wstring destination = wide(to);
    const auto deadline = std::chrono::steady_clock::now() + replace_patience;
    DWORD pause = 10;
    for (;;) {
        if (::MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_WRITE_THROUGH)) return;
        const DWORD e = ::GetLastError();
        const bool held =
            e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ||
            (e == ERROR_ACCESS_DENIED && ::GetFileAttributesW(destination.c_str()) == INVALID_FILE_ATTRIBUTES);
        if (!held || std::chrono::steady_clock::now() >= deadline) {
            ::SetLastError(e);
            write_error("cannot rename " + from + " to " + to);
        }
        ::Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 200);
    }
}

void remove(const std::string& path) noexcept {
    try {
        ::DeleteFileW(wide(path).c_str());
    } catch (...) {
    }
}

std::string create_unique_folder(const std::string& parent, const std::string& stem) {
    const std::filesystem::path base = detail::utf8_path(parent);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = detail::utf8_text(base / detail::utf8_path("." + stem + "." + unique_suffix()));
        if (::CreateDirectoryW(wide(path).c_str(), nullptr)) return path;
        const DWORD e = ::GetLastError();
        if (e != ERROR_ALREADY_EXISTS) {
            ::SetLastError(e);
            write_error("cannot create a folder in " + (parent.empty() ? std::string(".") : parent));
        }
    }
    fail("cannot create a folder in " + parent + ": no free name");
}

void remove_folder(const std::string& path) noexcept {
    try {
        ::RemoveDirectoryW(wide(path).c_str());
    } catch (...) {
    }
}

void create_folder(const std::string& path) {
    const std::wstring name = wide(path);
    if (::CreateDirectoryW(name.c_str(), nullptr)) return;
    const DWORD e = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (e == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return;
    ::SetLastError(e);
    write_error("cannot create the folder " + path);
}

std::optional<std::uint64_t> regular_size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<file_identity> identity(const std::string& path) noexcept {
    if (path.empty()) return std::nullopt;
    try {
        // Attributes only, shared with everyone; a folder opens only with
        // backup semantics.
        const HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
        ::CloseHandle(h);
        if (!ok) return std::nullopt;
        return file_identity{info.dwVolumeSerialNumber,
                             (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    } catch (...) {  // the path cannot be converted
        return std::nullopt;
    }
}

std::optional<std::uint64_t> free_space(const std::string& folder) noexcept {
    try {
        ULARGE_INTEGER available{};
        if (!::GetDiskFreeSpaceExW(existing(folder).c_str(), &available, nullptr, nullptr)) return std::nullopt;
        return static_cast<std::uint64_t>(available.QuadPart);
    } catch (...) {  // the path cannot be converted
        return std::nullopt;
    }
}

std::optional<std::uint64_t> max_file_size(const std::string& folder) noexcept {
    try {
        // The volume's root, then its file system's name: "FAT", "FAT32",
        // "exFAT", "NTFS", ...
        std::vector<wchar_t> root(MAX_PATH + 1);
        if (!::GetVolumePathNameW(existing(folder).c_str(), root.data(), static_cast<DWORD>(root.size())))
            return std::nullopt;
        wchar_t name[MAX_PATH + 1] = {};
        if (!::GetVolumeInformationW(root.data(), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1))
            return std::nullopt;
        if (std::wcsncmp(name, L"FAT", 3) == 0) return std::uint64_t{0xFFFFFFFF};  // FAT12/16/32, not exFAT
    } catch (...) {                                                                // the path cannot be converted
    }
    return std::nullopt;
}

void huge_pages(void*, std::size_t) noexcept {}

std::uint64_t process_id() noexcept { return ::GetCurrentProcessId(); }

unsigned usable_cores() noexcept {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        unsigned n = 0;
        for (; process != 0; process &= process - 1) ++n;
        return n;
    }
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return std::max<unsigned>(1, info.dwNumberOfProcessors);
}

bool process_running(std::uint64_t pid) noexcept {
    if (pid == 0 || pid > MAXDWORD) return false;
    const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
    DWORD code = 0;
    const bool running = !::GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
    ::CloseHandle(h);
    return running;
}

}  // namespace engine::platform
