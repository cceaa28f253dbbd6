#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cli/console.hpp"

namespace cli {

namespace {

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Whether main has its status (then a request is let go) or the last words
// have begun (then main waits for them).
std::mutex end_lock;
bool finished = false;
std::atomic<bool> ending{false};

[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();  // the ending signals are blocked: only the end comes
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

void utf8_console() {}

void on_end_request(void (*last_words)(int signal)) {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : ending_signals) sigaddset(&set, s);
    // blocked here and in every thread started later, so that they stay
    // pending until the program ends
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    std::thread([set, fd, last_words] {
        // Waits for a request without taking it: it stays pending, so that
        // end_requested() is true from the moment it came.
        int s = 0;
        if (fd >= 0) {
            while (s == 0) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, -1) != 1) continue;
                sigset_t pending;
                sigpending(&pending);
                for (const int e : ending_signals)
                    if (sigismember(&pending, e) == 1) s = e;
            }
        } else {  // no descriptor to spare: taken, then
            while (sigwait(&set, &s) != 0) {
            }
        }
        {
            const std::lock_guard hold(end_lock);
            if (finished) wait_for_the_end();
            ending = true;
        }
        last_words(s);
        ::_exit(128 + s);
    }).detach();
}

bool end_requested() {
    if (ending) return true;
    sigset_t pending;
    sigpending(&pending);
    for (const int s : ending_signals)
        if (sigismember(&pending, s) == 1) return true;
    return false;
}

int finish(int status) {
    std::unique_lock hold(end_lock);
    if (end_requested()) {
        hold.unlock();
        wait_for_the_end();
    }
    finished = true;
    return status;
}

}  // namespace cli
