// What the command-line tools need of the system, one file per system
// (system_posix.cpp, system_win.cpp).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace benchsystem {

// The command-line arguments after the program's name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

// Opens a file named by a UTF-8 path like std::fopen.
std::FILE* openfile(const std::string& path, const char* mode);

// The process's peak resident memory in KiB, or -1.
long peakkib();

// The process's private (anonymous) memory now, in KiB, or -1: what it holds
// of its own, file contents it reads or maps left out.
long anonkib();

// Processor time the process has used so far (user + system, every
// thread), in seconds, or -1.
double cpuseconds();

// True when stream is a terminal (or a console window).
bool isterminal(std::FILE* stream);

// Makes a console window show the UTF-8 text written to it (terminals
// elsewhere already do).
void utf8console();

}  // namespace benchsystem
