// What the engine needs of the operating system: files named by UTF-8 paths,
// read and written at explicit 64-bit offsets, created under unique names,
// flushed and renamed into place, and a few hints. One implementation per
// system (platform_posix.cpp, platform_win.cpp, and platform_web.cpp for a
// web page's worker); everything else in the engine calls only this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine::platform {

class mapping;

// An open file. Move-only; closed on destruction (failures of that close
// are ignored: call close() where they matter).
class file {
public:
    file() = default;
    ~file();
    file(file&& other) noexcept;
    file& operator=(file&& other) noexcept;
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    // Opens an existing regular file for reading; what names the file in
    // the failure ("cia", "patch file", ...).
    static file open_read(const std::string& path, const std::string& what);
    // Creates a new, empty file "<folder>/.<stem>.XXXXXX" for reading and
    // writing, where XXXXXX is chosen so that no existing file is touched.
    static file create_unique(const std::string& folder, const std::string& stem);

    bool is_open() const;
    const std::string& path() const { return path_; }
    // The size now.
    std::uint64_t size() const;

    // Reads up to n bytes at offset; fewer only at the end of the file. May
    // be called from several threads at once.
    std::size_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const;
    // The bytes read_at() has returned so far.
    std::uint64_t bytes_read() const { return bytes_read_; }
    // Writes all n bytes at offset, extending the file as needed (bytes
    // skipped over read as zeros), or fails.
    void write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n);
    // Copies n bytes at offset from of another file to offset to of this one,
    // the system's own way where it has one.
    void copy_from(const file& from, std::uint64_t from_offset, std::uint64_t to_offset, std::uint64_t n);

    // Hint: the file will be read once, front to back.
    void sequential() const noexcept;
    // Hint: the size bytes at offset will be read soon; the system may start
    // reading them now.
    void prefetch(std::uint64_t offset, std::uint64_t size) const noexcept;
    // Gives a new file the permissions a plain create would give it. Best
    // effort: file systems without permissions (FAT, exFAT) refuse it, and
    // that is no failure.
    void plain_permissions() noexcept;
    // Hint: the file is to hold size bytes from its start. The system may
    // set their room aside on the device now, in one piece, rather than a
    // page at a time as they are written; the file's size stays as it is.
    // Failures (no room, a file system that cannot) are no failure: the
    // writes tell.
    void reserve(std::uint64_t size) const noexcept;
    // Hint: the size bytes at offset are written; the system may start
    // putting them on the device now rather than at flush(). Changes
    // nothing but when the device is busy.
    void start_write_back(std::uint64_t offset, std::uint64_t size) const noexcept;
    // Puts the size bytes at offset on the device, waiting until they are
    // there, and forgets the copy of them the system keeps in memory, so
    // that reading them next comes from the device itself. False where the
    // system cannot do this for a part of a file (nothing is promised then;
    // flush() and drop_cache() still work on the whole file).
    bool settle_range(std::uint64_t offset, std::uint64_t size) const noexcept;
    // Writes everything buffered to the device, or fails.
    void flush();
    // After flush(): forgets the file's pages the system keeps in memory
    // from offset from on (from the page that holds it; where the system
    // cannot drop part of a file, all of them), so that the next reads there
    // come from the device itself. Best effort.
    void drop_cache(std::uint64_t from = 0) const noexcept;
    // Closes, or fails (a late write error can show only here).
    void close();

    // True when this file and folder lie on the same volume (false also when
    // folder cannot be examined).
    bool same_volume(const std::string& folder) const;

    // The size bytes at offset, mapped read-only into memory; they must lie
    // within the file. The file may be closed while the mapping lives.
    mapping map(std::uint64_t offset, std::uint64_t size) const;

private:
    file(std::string path, std::intptr_t native) : path_(std::move(path)), native_(native) {}
    // copy_from() by reading and writing a MiB at a time.
    void copy_by_reading(const file& from, std::uint64_t from_offset, std::uint64_t to_offset, std::uint64_t n);

    std::string path_;
    // The system's descriptor or handle; -1 when closed (also the invalid
    // handle's value on Windows).
    std::intptr_t native_ = -1;
    mutable std::atomic<std::uint64_t> bytes_read_{0};
};

// A read-only view of part of a file. Move-only; unmapped on destruction.
// Reading data() directly after the file has been cut shorter is fatal, as
// with any mapped file; copy() and add_to() survive it, and may be called
// from several threads at once.
class mapping {
public:
    mapping() = default;
    ~mapping();
    mapping(mapping&& other) noexcept;
    mapping& operator=(mapping&& other) noexcept;
    mapping(const mapping&) = delete;
    mapping& operator=(const mapping&) = delete;

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(base_) + skew_; }
    std::size_t size() const { return size_; }
    // Copies the n bytes at offset of the view to dst (offset + n <= size()).
    // False, and dst partly filled, when the file no longer holds them: it
    // was cut shorter while mapped.
    bool copy(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const noexcept;
    // Adds the n bytes at offset of the view, modulo 256, to the n bytes at
    // out (offset + n <= size()). False, and out partly added to, when the
    // file no longer holds them.
    bool add_to(std::uint64_t offset, std::uint8_t* out, std::size_t n) const noexcept;
    // The bytes copy() has copied so far.
    std::uint64_t bytes_read() const { return bytes_read_; }

private:
    friend class file;
    void unmap() noexcept;

    void* base_ = nullptr;      // start of the mapped pages
    std::size_t skew_ = 0;      // from there to the first byte asked for
    std::size_t size_ = 0;      // bytes asked for
    std::intptr_t native_ = 0;  // the mapping object, where the system has one
    // copy() and add_to() may run on several threads at once
    mutable std::atomic<std::uint64_t> bytes_read_{0};
};

// Renames from onto to, replacing an existing file, and makes the rename
// durable where the system allows; both must be on the same volume.
void replace(const std::string& from, const std::string& to);

// Removes a file; a missing file or a failure is ignored.
void remove(const std::string& path) noexcept;

// Renames the folder (or file) from to the path to, where nothing may be
// (else it fails and both stay), and makes the rename durable where the
// system allows; both must be on the same volume.
void rename_new(const std::string& from, const std::string& to);

// Removes a folder and everything in it (a symbolic link inside is removed,
// not followed); a missing folder or a failure is ignored (what could not be
// removed stays).
void remove_tree(const std::string& path) noexcept;

// Creates a new, empty folder "<parent>/.<stem>.XXXXXX", where XXXXXX is
// chosen so that nothing existing is touched, and returns its path.
std::string create_unique_folder(const std::string& parent, const std::string& stem);

// Removes an empty folder; a failure is ignored.
void remove_folder(const std::string& path) noexcept;

// Creates the folder at path unless a folder is already there; its parent
// must exist.
void create_folder(const std::string& path);

// What path names (a symbolic link at its end is not followed: other).
enum class entry_kind { none, file, folder, other };
entry_kind kind_of(const std::string& path) noexcept;

// The names of what a folder holds; none when it cannot be listed.
std::vector<std::string> folder_names(const std::string& folder) noexcept;

// The system's folder for temporary files; empty where there is none.
std::string temporary_folder() noexcept;

// The size of the regular file at path, or nothing when there is none.
std::optional<std::uint64_t> regular_size(const std::string& path);

// What tells a file (or folder) apart from every other, whatever the name
// that leads to it: a hard link, a path through "..", a symbolic link all
// give the identity of the file they reach. The volume and the file's number
// on it.
struct file_identity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const file_identity&) const = default;
};

// The identity of what path names; nothing when there is nothing there or
// it cannot be examined.
std::optional<file_identity> identity(const std::string& path) noexcept;

// What the file system of a folder tells of the room for a new file there,
// for the checks made before an output is written. Nothing where the system
// cannot tell (a FUSE file system that gives no figures, an unknown type):
// such a check is then skipped.
//
// The bytes that a user without privileges may still write there.
std::optional<std::uint64_t> free_space(const std::string& folder) noexcept;
// The largest file the file system holds: 4 GiB - 1 on FAT (FAT12, FAT16,
// FAT32, also through FUSE); nothing elsewhere (no limit known).
std::optional<std::uint64_t> max_file_size(const std::string& folder) noexcept;

// Failures of the writing functions above (create_unique, write_at, copy_from,
// flush, close, replace, rename_new, create_unique_folder, create_folder)
// carry the fault the system's answer names: no room left, a folder that
// cannot be written, a file larger than the file system allows.

// The id of this process.
std::uint64_t process_id() noexcept;
// The processors this process may run on (its affinity, which taskset,
// cgroups or the user may narrow), at least 1: what its threads share.
unsigned usable_cores() noexcept;
// True when a process of that id runs now, also when it belongs to another
// user or when the system cannot tell.
bool process_running(std::uint64_t pid) noexcept;

// Hint for a large buffer that is about to be filled: back it with huge
// pages where the system has them. Changes nothing but speed.
void huge_pages(void* data, std::size_t size) noexcept;

}  // namespace engine::platform
