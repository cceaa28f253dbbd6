#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <stdexcept>

#include "systemfeatures.hpp"

namespace test_support {

// Windows files carry access lists, not permission bits.
std::optional<unsigned> permission_bits(const std::string&) { return std::nullopt; }

std::optional<unsigned> new_file_bits() { return std::nullopt; }

// Windows has no per-process cap on file sizes.
bool file_size_limit::available() { return false; }

file_size_limit::file_size_limit(std::uint64_t) { throw std::logic_error("no file size limit on Windows"); }

file_size_limit::~file_size_limit() = default;

// The tests pin no process on Windows.
bool one_processor::available() { return false; }

one_processor::one_processor() { throw std::logic_error("no pinning in the tests on Windows"); }

one_processor::~one_processor() = default;

void cut_under_view(const std::string&, const std::uint8_t* data, std::uint64_t size, std::uint64_t cut) {
    if (cut >= size) return;
    DWORD was = 0;
    if (!::VirtualProtect(const_cast<std::uint8_t*>(data) + cut, static_cast<SIZE_T>(size - cut), PAGE_NOACCESS, &was))
        throw std::runtime_error("the view's pages keep their access");
}

std::uint64_t another_running_process() {
    // the first process of the system's list that is not this one
    const HANDLE all = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (all == INVALID_HANDLE_VALUE) throw std::runtime_error("the processes cannot be listed");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    std::uint64_t found = 0;
    for (BOOL more = ::Process32FirstW(all, &entry); more && found == 0; more = ::Process32NextW(all, &entry))
        if (entry.th32ProcessID != 0 && entry.th32ProcessID != ::GetCurrentProcessId()) found = entry.th32ProcessID;
    ::CloseHandle(all);
    if (found == 0) throw std::runtime_error("no other process runs");
    return found;
}

}  // namespace test_support
