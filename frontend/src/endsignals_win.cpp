#include "frontend/endsignals.hpp"

#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QMetaObject>

#include "frontend/worker.hpp"

namespace frontend {

namespace {

// The console's events come on a thread of the system's own; the process
// ends as soon as the handler returns from a close, log-off or shut-down
// event, so it waits until the interface thread has cancelled the work and
// removed its files.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (QCoreApplication* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(
                    app, [] { end_program(1); }, Qt::BlockingQueuedConnection);
            return TRUE;
        default:
            return FALSE;
    }
}

// A windowed program hears of the session's end by WM_ENDSESSION; the
// process may be ended as soon as that message has been answered.
class session_end : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "windows_generic_MSG") return false;
        const auto* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_ENDSESSION && msg->wParam != FALSE && !ended_) {
            ended_ = true;
            end_program(1);
        }
        return false;
    }

private:
    bool ended_ = false;
};

}  // namespace

void quit_on_end_signals() {
    static bool installed = false;
    QCoreApplication* app = QCoreApplication::instance();
    if (installed || !app) return;
    installed = true;
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    app->installNativeEventFilter(new session_end);
}

}  // namespace frontend
