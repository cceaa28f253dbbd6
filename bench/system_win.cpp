#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// after windows.h
#include <psapi.h>
#include <shellapi.h>

#include <io.h>

#include "platform/paths.hpp"
#include "system.hpp"

namespace benchsystem {
namespace {

std::string utf8(const wchar_t* text) { return engine::detail::utf8text(std::filesystem::path(text)); }

}  // namespace

std::vector<std::string> arguments(int, char**) {
    // argv holds the ANSI code page's form, which loses every other script.
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::vector<std::string> out;
    for (int i = 1; i < n; ++i) out.push_back(utf8(wide[i]));
    ::LocalFree(wide);
    return out;
}

std::FILE* openfile(const std::string& path, const char* mode) {
    const std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
    return ::_wfopen(engine::detail::utf8path(path).c_str(), wmode.c_str());
}

long peakkib() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

long anonkib() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters))
        return -1;
    return static_cast<long>(counters.PrivateUsage / 1024);
}

double cpuseconds() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    auto ticks = [](const FILETIME& t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
}

bool isterminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

void utf8console() { ::SetConsoleOutputCP(CP_UTF8); }

}  // namespace benchsystem
