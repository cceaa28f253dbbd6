#include "frontend/endsignals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

#include "frontend/worker.hpp"

namespace frontend {

namespace {

// The handler only writes the signal's number into a pipe; the interface
// thread reads it from its event loop, where ending is safe.
int signal_pipe[2] = {-1, -1};

extern "C" void on_end_signal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

bool non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

void quit_on_end_signals() {
    if (signal_pipe[0] >= 0 || !QCoreApplication::instance()) return;
    if (::pipe(signal_pipe) != 0) return;
    if (!non_blocking(signal_pipe[0]) || !non_blocking(signal_pipe[1])) {
        ::close(signal_pipe[0]);
        ::close(signal_pipe[1]);
        signal_pipe[0] = signal_pipe[1] = -1;
        return;
    }
    auto* notifier =
        new QSocketNotifier(static_cast<qintptr>(signal_pipe[0]), QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        unsigned char number = 0;
        if (::read(signal_pipe[0], &number, 1) != 1) return;
        // Once: further requests wait in the pipe while the program ends.
        notifier->setEnabled(false);
        end_program(128 + number);
    });
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

}  // namespace frontend
