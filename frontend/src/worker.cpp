#include "frontend/worker.hpp"

#include "engine/output.hpp"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace frontend {

namespace {

bool is_input(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::NonClientAreaMouseButtonRelease:
        case QEvent::NonClientAreaMouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::Close:  // the window system's close button
            return true;
        default:
            return false;
    }
}

// While it lives, input from the window system reaches only the progress
// window (a window marked with takes_input_while_busy) and a window open
// modally above it (a question); everything else is dropped, not kept for
// later. The busy window's close button is passed on: the window decides
// (it may ask to stop the work and close once it has stopped).
class input_gate : public QObject {
public:
    explicit input_gate(QWidget* busy_window) : busy_window_(busy_window) { qApp->installEventFilter(this); }
    ~input_gate() override { qApp->removeEventFilter(this); }
    input_gate(const input_gate&) = delete;
    input_gate& operator=(const input_gate&) = delete;

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (!event->spontaneous() || !is_input(event->type())) return false;
        auto* widget = qobject_cast<QWidget*>(receiver);
        auto* window = qobject_cast<QWindow*>(receiver);
        auto is = [&](const QWidget* w) {
            return w && ((widget && widget->window() == w) || (window && window == w->windowHandle()));
        };
        if (is(QApplication::activeModalWidget())) return false;
        if (event->type() == QEvent::Close && busy_window_ && is(busy_window_)) return false;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->property(takes_input_while_busy).toBool() && is(top)) return false;
        event->ignore();
        return true;
    }

private:
    QPointer<QWidget> busy_window_;
};

// While it lives, the pointer shows busy over a window, its children with a
// pointer of their own (the links) included.
class busy_pointer {
public:
    explicit busy_pointer(QWidget* window) {
        if (!window) return;
        std::vector<QWidget*> widgets{window};
        for (QWidget* child : window->findChildren<QWidget*>())
            if (child->testAttribute(Qt::WA_SetCursor)) widgets.push_back(child);
        for (QWidget* w : widgets) {
            saved_.push_back({w, w->testAttribute(Qt::WA_SetCursor), w->cursor()});
            w->setCursor(Qt::WaitCursor);
        }
    }
    ~busy_pointer() {
        for (const auto& s : saved_) {
            if (!s.widget) continue;
            if (s.own)
                s.widget->setCursor(s.cursor);
            else
                s.widget->unsetCursor();
        }
    }
    busy_pointer(const busy_pointer&) = delete;
    busy_pointer& operator=(const busy_pointer&) = delete;

private:
    struct saved {
        QPointer<QWidget> widget;
        bool own;
        QCursor cursor;
    };
    std::vector<saved> saved_;
};

}  // namespace

namespace {

// The progress of the job running now, for end_program().
std::atomic<engine::progress*> running_job{nullptr};
std::atomic<bool> job_running{false};

}  // namespace

void end_program(int code) {
    if (engine::progress* p = running_job.load()) p->cancel();
    // The worker removes what it was writing as it stops; wait for it, here,
    // without running the event loop (nothing else may start).
    while (job_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    engine::wait_for_removals();
    QCoreApplication::exit(code);
}

void background_runner::set_caption(const QString& caption) {
    caption_ = caption;
    if (caption_.isEmpty() && view_open_) {
        view_open_ = false;
        try {
            view_.close();
        } catch (...) {
        }
    }
}

background_runner::background_runner(QWidget* busy_window, progress_view& view)
    : busy_window_(busy_window), view_(view) {}

void background_runner::run(const job& j) {
    engine::progress progress;
    const busy_pointer busy(busy_window_);
    const input_gate gate(busy_window_);
    QEventLoop loop;
    std::atomic<bool> finished{false};
    std::exception_ptr failed;

    // The loop wakes at every tick whatever else happens: it updates the
    // progress window and notices the job's end by the flag. The call the
    // worker posts at its end only makes the hand-off quicker; if it were
    // held up (or delivered before the loop runs), the next tick still ends
    // the wait. The loop takes every event (input included, which the gate
    // drops): nothing is set aside to be replayed when some later event
    // wakes the program up.
    QTimer ticker;
    ticker.setInterval(tick);
    const auto started = clock::now();
    // Left open by the job before, for the same apply: at once then.
    bool open = view_open_;
    if (open) view_.attach(&progress);
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        if (finished.load(std::memory_order_acquire)) {
            loop.quit();
            return;
        }
        try {
            if (!open && clock::now() - started >= open_delay) {
                open = true;
                view_.open(progress);
            }
            if (open) view_.update(progress.stage(), caption_, progress.done(), progress.total());
        } catch (...) {
            // no progress window then; the work goes on
        }
    });
    ticker.start();

    running_job.store(&progress);
    job_running.store(true);
    std::thread worker([&] {
        try {
            j(progress);
        } catch (...) {
            failed = std::current_exception();
        }
        finished.store(true, std::memory_order_release);
        job_running.store(false);
        // At once rather than at the next tick.
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    ticker.stop();
    // exec() also returns early when the application quits: the job is
    // cancelled then, and waited for.
    if (!finished.load(std::memory_order_acquire)) progress.cancel();
    worker.join();
    running_job.store(nullptr);
    if (open) {
        view_.attach(nullptr);
        if (caption_.isEmpty()) view_.close();
    }
    view_open_ = open && !caption_.isEmpty();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace frontend
