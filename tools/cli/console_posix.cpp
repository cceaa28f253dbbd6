#include <signal.h>
#include <unistd.h>

#include <thread>

#include "cli/console.hpp"

namespace cli {

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

void utf8_console() {}

void on_end_request(void (*last_words)(int signal)) {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, s);
    // blocked here and in every thread started later, so that only the
    // waiting thread takes them
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::thread([ending, last_words] {
        int s = 0;
        while (sigwait(&ending, &s) != 0) {
        }
        last_words(s);
        ::_exit(128 + s);
    }).detach();
}

}  // namespace cli
