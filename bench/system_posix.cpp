/*
 * Reads memory and time figures from getrusage and Linux's /proc, sampling afresh on each call and
 * keeping no state.
 */
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

#include "system.hpp"

namespace bench_system {

std::FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

long peak_kib() {
    rusage ru{};
    // Linux already counts ru_maxrss in KiB, so it needs no scaling.
    return ::getrusage(RUSAGE_SELF, &ru) == 0 ? ru.ru_maxrss : -1;
}

long anon_kib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "RssAnon:", 8) == 0) {
            // strtol skips the blanks before the number and stops at the unit: "RssAnon:   1234
            // kB" gives 1234.
            kib = std::strtol(line + 8, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

double cpuseconds() {
    rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) != 0) return -1;
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench_system
