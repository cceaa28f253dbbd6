// What some tests check or set that only some systems have: permission bits
// on files, a cap on the size of the files a process writes. Linux in
// systemfeatures_posix.cpp, Windows in systemfeatures_win.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

// The permission bits (0777) of the file at path (UTF-8); nothing where
// files have none.
std::optional<unsigned> permissionbits(const std::string& path);

// The bits a file created with 0666 gets (the umask taken off); nothing
// where files have none.
std::optional<unsigned> newfilebits();

// The id of a process other than this one that runs for as long as the
// tests do (init on Linux; on Windows one of the system's own).
std::uint64_t another_running_process();

// While it lives, a write that would take a file of this process past the
// given size fails with an error (no signal).
class filesizelimit {
public:
    // False where no such cap exists (Windows).
    static bool available();

    explicit filesizelimit(std::uint64_t bytes);
    ~filesizelimit();
    filesizelimit(const filesizelimit&) = delete;
    filesizelimit& operator=(const filesizelimit&) = delete;

private:
    std::uint64_t saved_ = 0;
    void (*handler_)(int) = nullptr;
};

}  // namespace testsupport
