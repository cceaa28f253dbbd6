// What some tests check or set that only some systems have: permission bits
// on files, a cap on the size of the files a process writes, a mapped file
// that loses its pages, a process pinned to one processor. Linux in systemfeatures_posix.cpp, Windows in
// systemfeatures_win.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The permission bits (0777) of the file at path (UTF-8); nothing where
// files have none.
std::optional<unsigned> permission_bits(const std::string& path);

// The bits a file created with 0666 gets (the umask taken off); nothing
// where files have none.
std::optional<unsigned> new_file_bits();

// The id of a process other than this one that runs for as long as the
// tests do (init on Linux; on Windows one of the system's own).
std::uint64_t another_running_process();

// Makes the bytes of the file at path from offset cut on (a multiple of
// 64 KiB) unreadable through a view of size bytes that maps the file from
// its start at data, as cutting the file shorter there does. On Linux the
// file is cut (a page past its new end raises SIGBUS). Windows refuses to
// cut a mapped file: the view's pages lose their access instead, so that
// reading them faults as a page that cannot come in does (under Wine, a file
// cut shorter from outside faults the same way).
void cut_under_view(const std::string& path, const std::uint8_t* data, std::uint64_t size, std::uint64_t cut);

// While it lives, a write that would take a file of this process past the
// given size fails with an error (no signal).
class file_size_limit {
public:
    // False where no such cap exists (Windows).
    static bool available();

    explicit file_size_limit(std::uint64_t bytes);
    ~file_size_limit();
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    std::uint64_t saved_ = 0;
    void (*handler_)(int) = nullptr;
};

// While it lives, the process may run on one processor only, the first of
// those it might run on before (as taskset pins a program); then on those
// again.
class one_processor {
public:
    // False where the tests cannot pin a process (Windows).
    static bool available();

    one_processor();
    ~one_processor();
    one_processor(const one_processor&) = delete;
    one_processor& operator=(const one_processor&) = delete;

private:
    std::vector<std::uint8_t> saved_;  // the processors it might run on
};

}  // namespace test_support
