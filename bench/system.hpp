// What the benchmarks need of the system, one file per system
// (system_posix.cpp, system_win.cpp); the command line and the console are
// tools/cli's.
#pragma once

#include <cstdio>
#include <string>

namespace bench_system {

// Opens a file named by a UTF-8 path like std::fopen.
std::FILE* open_file(const std::string& path, const char* mode);

// The process's peak resident memory in KiB, or -1.
long peak_kib();

// The process's private (anonymous) memory now, in KiB, or -1: what it holds
// of its own, file contents it reads or maps left out.
long anon_kib();

// Processor time the process has used so far (user + system, every
// thread), in seconds, or -1.
double cpuseconds();

}  // namespace bench_system
