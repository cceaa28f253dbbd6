// The command-line tools' ending requests (cli/console.hpp), each in a
// child process of its own, which they end.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cli/console.hpp"

namespace {

// What a child said through the pipe, and how it ended.
struct ended {
    std::string said;
    int status = -1;  // its exit status; -1 when a signal killed it
};

int talk = -1;  // the child's end of the pipe
int hush = -1;  // the child's last words wait for a byte here

void say(const char* what) {
    [[maybe_unused]] const ssize_t n = ::write(talk, what, std::char_traits<char>::length(what));
}

void last_words(int signal) {
    char go = 0;
    [[maybe_unused]] const ssize_t n = ::read(hush, &go, 1);
    say(signal == SIGTERM ? "words(TERM)" : signal == SIGHUP ? "words(HUP)" : "words(other)");
}

// Runs body in a child that first calls on_end_request(last_words); its
// last words wait until body lets them go (let_go()), and body's return is
// the child's exit status.
template <class step>
ended in_child(const step& body) {
    int out[2];
    int in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        talk = out[1];
        hush = in[0];
        cli::on_end_request(last_words);
        ::_exit(body(in[1]));
    }
    ::close(out[1]);
    ::close(in[0]);
    ::close(in[1]);
    ended e;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        e.said.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return e;
}

void let_go(int fd) {
    const char go = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &go, 1);
}

}  // namespace

// A request shows from the moment it comes, before its last words run; main
// then waits for them, and they end the program with 128 + the signal.
TEST(end_request, shows_at_once_and_its_last_words_end_the_program) {
    for (const int signal : {SIGTERM, SIGHUP}) {
        const ended e = in_child([signal](int words) {
            say(cli::end_requested() ? "asked " : "not asked ");
            ::kill(::getpid(), signal);
            say(cli::end_requested() ? "asked " : "not asked ");
            let_go(words);
            return cli::finish(0);
        });
        EXPECT_EQ(e.said, std::string("not asked asked words(") + (signal == SIGTERM ? "TERM" : "HUP") + ")");
        EXPECT_EQ(e.status, 128 + signal);
    }
}

// A request that comes once main has its status is let go: the program ends
// with that status, and no last words.
TEST(end_request, a_request_after_the_end_is_let_go) {
    const ended e = in_child([](int words) {
        const int status = cli::finish(7);
        ::kill(::getpid(), SIGTERM);
        let_go(words);
        ::usleep(100'000);  // time for the request's thread to run, were it to speak
        return status;
    });
    EXPECT_EQ(e.said, "");
    EXPECT_EQ(e.status, 7);
}
