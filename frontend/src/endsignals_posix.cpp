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
int signalpipe[2] = {-1, -1};

extern "C" void onendsignal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalpipe[1], &byte, 1);
    errno = saved;
}

bool nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

void quitonendsignals() {
    if (signalpipe[0] >= 0 || !QCoreApplication::instance()) return;
    if (::pipe(signalpipe) != 0) return;
    if (!nonblocking(signalpipe[0]) || !nonblocking(signalpipe[1])) {
        ::close(signalpipe[0]);
        ::close(signalpipe[1]);
        signalpipe[0] = signalpipe[1] = -1;
        return;
    }
    auto* notifier =
        new QSocketNotifier(static_cast<qintptr>(signalpipe[0]), QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        unsigned char number = 0;
        if (::read(signalpipe[0], &number, 1) != 1) return;
        // Once: further requests wait in the pipe while the program ends.
        notifier->setEnabled(false);
        endprogram(128 + number);
    });
    struct sigaction action {};
    action.sa_handler = onendsignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

}  // namespace frontend
