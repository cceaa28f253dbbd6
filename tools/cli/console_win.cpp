#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <io.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>

#include "cli/console.hpp"
#include "platform/paths.hpp"

namespace cli {

std::vector<std::string> arguments(int, char**) {
    // argv holds the ANSI code page's form, which loses every other script.
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::vector<std::string> out;
    for (int i = 1; i < n; ++i) out.push_back(engine::detail::utf8_text(std::filesystem::path(wide[i])));
    ::LocalFree(wide);
    return out;
}

bool is_terminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

void utf8_console() { ::SetConsoleOutputCP(CP_UTF8); }

namespace {

void (*ending_words)(int) = nullptr;

// Whether a request has come (then main waits for its last words), and
// whether main has its status (then a request is let go).
std::atomic<bool> requested{false};
std::mutex end_lock;
bool finished = false;

// Runs on a thread the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    requested = true;
    {
        std::unique_lock hold(end_lock);
        if (finished) {
            hold.unlock();
            ::Sleep(INFINITE);  // main ends the program with its status
        }
    }
    const int s = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : 1;  // 1: SIGHUP's number elsewhere
    if (ending_words) ending_words(s);
    ::ExitProcess(static_cast<UINT>(128 + s));
    return TRUE;
}

}  // namespace

void on_end_request(void (*last_words)(int signal)) {
    ending_words = last_words;
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool end_requested() { return requested; }

int finish(int status) {
    std::unique_lock hold(end_lock);
    if (requested) {
        hold.unlock();
        ::Sleep(INFINITE);  // the last words end the program
    }
    finished = true;
    return status;
}

}  // namespace cli
