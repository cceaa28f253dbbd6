// What the command-line tools need of the system to talk with their user,
// one file per system (console_posix.cpp, console_win.cpp).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// The command-line arguments after the program's name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

// True when stream is a terminal (or a console window).
bool is_terminal(std::FILE* stream);

// Makes a console window show the UTF-8 text written to it (terminals
// elsewhere already do).
void utf8_console();

}  // namespace cli
