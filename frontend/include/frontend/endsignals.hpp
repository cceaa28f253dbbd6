// The system's requests to end the program: on POSIX systems the signals
// SIGTERM, SIGINT and SIGHUP; on Windows the console's Ctrl+C, Ctrl+Break and
// close events and the end of the session (log-off, shut-down). Each ends
// the program through end_program() (worker.hpp): the work running is
// cancelled and its temporary file removed before the program ends.
#pragma once

namespace frontend {

// Once the application exists, before its event loop: from then on an ending
// request leaves the event loops with status 128 + the signal's number
// (POSIX) or 1 (Windows).
void quit_on_end_signals();

}  // namespace frontend
