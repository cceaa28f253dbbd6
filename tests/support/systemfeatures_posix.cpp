/*
 * Reads permission bits and the umask, and caps the size of the files this process writes by
 * lowering its soft RLIMIT_FSIZE while an object lives.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <stdexcept>

#include "systemfeatures.hpp"

namespace testsupport {

std::optional<unsigned> permissionbits(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return static_cast<unsigned>(st.st_mode & 0777);
}

std::optional<unsigned> newfilebits() {
    // The umask can only be read by setting it, so the next call puts it back. A mask of 022 gives
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<unsigned>(0666 & ~mask);
}

bool filesizelimit::available() { return true; }

filesizelimit::filesizelimit(std::uint64_t bytes) {
    rlimit r{};
    if (::getrlimit(RLIMIT_FSIZE, &r) != 0) throw std::runtime_error("getrlimit failed");
    saved_ = r.rlim_cur;
    r.rlim_cur = bytes;
    // By default SIGXFSZ ends the process; ignored, it leaves the write to fail with an error.
    handler_ = ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) {
        ::signal(SIGXFSZ, handler_);
        // No destructor runs after a throwing constructor, hence the handler put back just above.
        throw std::runtime_error("setrlimit failed");
    }
}

filesizelimit::~filesizelimit() {
    rlimit r{};
    ::getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = saved_;
    ::setrlimit(RLIMIT_FSIZE, &r);
    ::signal(SIGXFSZ, handler_);
}

std::uint64_t another_running_process() { return 1; }

}  // namespace testsupport
