/*
 * Runs the installed bsdiff, bspatch and bzip2 commands through the shell, on files in a
 * tempfolder made for each call. The result is read into memory before the folder goes out of
 * scope and is deleted.
 */
#include "tools.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tempfolder.hpp"

namespace testsupport {

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    // The status from system() is packed: WIFEXITED tells a normal exit from death by a signal,
    // and -1 means that no child could be started.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bytes bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated) {
    tempfolder dir;
    writefile(dir.file("old"), old);
    writefile(dir.file("new"), updated);
    if (run("bsdiff '" + dir.file("old") + "' '" + dir.file("new") + "' '" + dir.file("delta") + "'") != 0)
        throw std::runtime_error("bsdiff failed");
    return readfile(dir.file("delta"));
}

std::optional<bytes> bspatch(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch) {
    tempfolder dir;
    writefile(dir.file("old"), old);
    writefile(dir.file("delta"), patch);
    // bspatch takes the output path second and the delta last, unlike bsdiff, which ends with its
    // output.
    const std::string cmd =
        "bspatch '" + dir.file("old") + "' '" + dir.file("new") + "' '" + dir.file("delta") + "' 2>/dev/null";
    if (run(cmd) != 0) return std::nullopt;
    return readfile(dir.file("new"));
}

bytes bzip2(std::span<const std::uint8_t> data) {
    tempfolder dir;
    writefile(dir.file("in"), data);
    if (run("bzip2 -c '" + dir.file("in") + "' > '" + dir.file("out") + "'") != 0)
        throw std::runtime_error("bzip2 failed");
    return readfile(dir.file("out"));
}

}  // namespace testsupport
