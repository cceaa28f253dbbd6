/*
 * Reads and changes process settings through Linux calls. The two guard classes save the old
 * setting when made and put it back when destroyed, so guards of one kind must end in the reverse
 * order of their making.
 */
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "systemfeatures.hpp"

namespace test_support {

std::optional<unsigned> permission_bits(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return static_cast<unsigned>(st.st_mode & 0777);
}

std::optional<unsigned> new_file_bits() {
    // The umask can only be read by setting it, so it is 0 for a moment and then put back. A mask
    // of 022 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<unsigned>(0666 & ~mask);
}

void cut_under_view(const std::string& path, const std::uint8_t*, std::uint64_t, std::uint64_t cut) {
    std::filesystem::resize_file(path, cut);
}

bool file_size_limit::available() { return true; }

file_size_limit::file_size_limit(std::uint64_t bytes) {
    rlimit r{};
    if (::getrlimit(RLIMIT_FSIZE, &r) != 0) throw std::runtime_error("getrlimit failed");
    saved_ = r.rlim_cur;
    // Only the soft limit is lowered; the hard one stays, so the old value can be restored without
    // privileges.
    r.rlim_cur = bytes;
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG instead.
    handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // No destructor runs after a throwing constructor, so the handler is put back here.
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) {
        ::signal(SIGXFSZ, handler_);
        throw std::runtime_error("setrlimit failed");
    }
}

file_size_limit::~file_size_limit() {
    rlimit r{};
    ::getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = saved_;
    ::setrlimit(RLIMIT_FSIZE, &r);
    ::signal(SIGXFSZ, handler_);
}

bool one_processor::available() { return true; }

one_processor::one_processor() : saved_(sizeof(cpu_set_t)) {
    cpu_set_t before;
    if (::sched_getaffinity(0, sizeof before, &before) != 0) throw std::runtime_error("sched_getaffinity failed");
    std::memcpy(saved_.data(), &before, sizeof before);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("sched_setaffinity failed");
}

one_processor::~one_processor() {
    cpu_set_t before;
    std::memcpy(&before, saved_.data(), sizeof before);
    ::sched_setaffinity(0, sizeof before, &before);
}

std::uint64_t another_running_process() { return 1; }

}  // namespace test_support
