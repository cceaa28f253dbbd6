// The one error type of the engine. Every failure of an engine operation is
// raised through fail(); callers catch engine::error (or std::exception). A
// step stopped on request (engine::progress::cancel) raises it as well, marked
// as cancelled.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace engine {

// What went wrong with an output, where the engine can tell: so that the
// player can be told what to do about it. Found before writing (the output
// folder's free space and largest file, where the system tells them) or
// from the system's answer to a write.
enum class fault {
    other,         // anything else, or not known
    disk_full,     // no room left on the output's file system (ENOSPC, EDQUOT)
    read_only,     // the output folder cannot be written (EROFS, EACCES)
    too_large,     // the output is larger than its file system allows (EFBIG; FAT32)
    broken_patch,  // the output, a CIA, fails the console's own hashes: the patch itself is faulty
    // The output would replace one of the files it is made from (the dump,
    // a piece, the patch file) or another file the player chose.
    output_is_input,
    dump_unreadable,  // the dump can no longer be opened or read (moved, deleted, its medium gone)
    dump_changed,     // the dump became shorter while it was read
    // A game's folder would hold two names that differ only by letter case,
    // which a memory card (FAT), Windows and macOS take for one: the
    // folder forms cannot express the translation, the CIA can.
    name_clash,
};

class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    error(engine::fault f, const std::string& what) : std::runtime_error(what), fault_(f) {}
    error(engine::fault f, std::error_code code, const std::string& what)
        : std::runtime_error(what), fault_(f), code_(code) {}

    // The step was asked to stop: nothing went wrong, and nothing is left behind.
    bool cancelled() const noexcept { return cancelled_; }
    static error cancellation();

    engine::fault fault() const noexcept { return fault_; }
    // The system's own answer, where a call to the system failed (compare
    // with std::errc: ENOENT and ERROR_FILE_NOT_FOUND are both
    // no_such_file_or_directory); empty otherwise.
    std::error_code code() const noexcept { return code_; }

private:
    bool cancelled_ = false;
    engine::fault fault_ = engine::fault::other;
    std::error_code code_;
};

[[noreturn]] void fail(const std::string& what);
[[noreturn]] void fail(fault f, const std::string& what);
[[noreturn]] void fail(fault f, std::error_code code, const std::string& what);
[[noreturn]] void fail_cancelled();

// True only for an engine::error that reports a cancel.
bool is_cancel(const std::exception_ptr& failure) noexcept;

}  // namespace engine
