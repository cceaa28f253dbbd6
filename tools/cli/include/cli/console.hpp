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

// From now on the system's requests to end the program (SIGINT, SIGTERM and
// SIGHUP; on Windows Ctrl+C, Ctrl+Break, the console's close, log-off and
// shut-down) call last_words with the signal's number (SIGINT for Ctrl+C
// and Ctrl+Break, SIGHUP for the others) on a thread of their own, then end
// the program at once with status 128 + that number. Called first in main,
// before any other thread starts (those inherit the signals' blocking).
void on_end_request(void (*last_words)(int signal));

// True once a request to end the program has come: from the moment the
// system has it, before last_words runs.
bool end_requested();

// Ends main with status, unless a request to end the program has come: its
// last words then end it (this waits for them). A request that comes later
// is let go, and the program ends with status.
int finish(int status);

}  // namespace cli
