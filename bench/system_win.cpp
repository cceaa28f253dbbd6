/*
 * Answers from the Win32 process calls, scaling bytes to KiB and ticks to seconds, with nothing
 * kept between calls.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// after windows.h
#include <psapi.h>

#include "platform/paths.hpp"
#include "system.hpp"

namespace bench_system {

std::FILE* open_file(const std::string& path, const char* mode) {
    // Widened char by char, which is enough for ASCII modes such as "rb".
    const std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
    return ::_wfopen(engine::detail::utf8_path(path).c_str(), wmode.c_str());
}

long peak_kib() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

long anon_kib() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    // The EX structure begins with the plain one's fields, hence the cast; the size passed is what
    // asks for PrivateUsage too.
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters))
        return -1;
    return static_cast<long>(counters.PrivateUsage / 1024);
}

double cpuseconds() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    auto ticks = [](const FILETIME& t) {
        // Widened before the shift, as shifting 32 bits by 32 is undefined; high 1, low 0 gives
        // 4294967296 ticks, about 429.5 s.
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
}

}  // namespace bench_system
