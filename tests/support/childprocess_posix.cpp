/*
 * Runs a callable in a forked child and carries its outcome back as text through a pipe. The child
 * writes nothing on success, so an empty result means success; the parent reads to end of file,
 * then reaps the child and puts a signal or nonzero status ahead of the text.
 */
#include "childprocess.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <typeinfo>

namespace test_support {

std::string in_child(const std::vector<rlimit_setting>& limits, const std::function<void()>& body) {
    int report[2];
    if (::pipe(report) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(report[0]);
        std::string outcome;
        for (const auto& l : limits) {
            // Soft and hard limit are both lowered, so an unprivileged body cannot raise them
            // again.
            const struct rlimit r { l.value, l.value };
            if (::setrlimit(l.resource, &r) != 0) outcome = "setrlimit failed";
        }
        if (outcome.empty()) {
            try {
                body();
            } catch (const std::exception& e) {
                outcome = std::string(typeid(e).name()) + ": " + e.what();
            } catch (...) {
                outcome = "unknown exception";
            }
        }
        const char* p = outcome.data();
        // A write may take only part: if 60 of 100 bytes go, 40 remain from p + 60.
        for (std::size_t left = outcome.size(); left > 0;) {
            const ssize_t put = ::write(report[1], p, left);
            if (put <= 0) break;
            p += put;
            left -= static_cast<std::size_t>(put);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string message;
    char buffer[512];
    // End of file needs every write end closed, hence the parent's close above. Reading before
    // waitpid keeps a child with a message larger than the pipe buffer from blocking forever.
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) break;
        message.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status)) + " " + message;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child exited with status " + std::to_string(WEXITSTATUS(status)) + " " + message;
    return message;
}

}  // namespace test_support
