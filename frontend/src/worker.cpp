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

bool isinput(QEvent::Type type) {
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

// While it lives, input from the window system reaches only the window open
// modally (the progress window); everything else is dropped, not kept for
// later.
class inputgate : public QObject {
public:
    inputgate() { qApp->installEventFilter(this); }
    ~inputgate() override { qApp->removeEventFilter(this); }
    inputgate(const inputgate&) = delete;
    inputgate& operator=(const inputgate&) = delete;

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (!event->spontaneous() || !isinput(event->type())) return false;
        if (QWidget* modal = QApplication::activeModalWidget()) {
            if (auto* widget = qobject_cast<QWidget*>(receiver); widget && widget->window() == modal) return false;
            if (auto* window = qobject_cast<QWindow*>(receiver); window && window == modal->windowHandle())
                return false;
        }
        event->ignore();
        return true;
    }
};

// While it lives, the pointer shows busy over a window, its children with a
// pointer of their own (the links) included.
class busypointer {
public:
    explicit busypointer(QWidget* window) {
        if (!window) return;
        std::vector<QWidget*> widgets{window};
        for (QWidget* child : window->findChildren<QWidget*>())
            if (child->testAttribute(Qt::WA_SetCursor)) widgets.push_back(child);
        for (QWidget* w : widgets) {
            saved_.push_back({w, w->testAttribute(Qt::WA_SetCursor), w->cursor()});
            w->setCursor(Qt::WaitCursor);
        }
    }
    ~busypointer() {
        for (const auto& s : saved_) {
            if (!s.widget) continue;
            if (s.own)
                s.widget->setCursor(s.cursor);
            else
                s.widget->unsetCursor();
        }
    }
    busypointer(const busypointer&) = delete;
    busypointer& operator=(const busypointer&) = delete;

private:
    struct saved {
        QPointer<QWidget> widget;
        bool own;
        QCursor cursor;
    };
    std::vector<saved> saved_;
};

}  // namespace

QString stagetext(engine::stage s, const QString& caption) {
    QString what = stagetext(s);
    if (caption.isEmpty() || what.isEmpty()) return what;
    what[0] = what[0].toLower();
    return caption + QStringLiteral(" : ") + what;
}

namespace {

// The progress of the job running now, for endprogram().
std::atomic<engine::progress*> runningjob{nullptr};
std::atomic<bool> jobrunning{false};

}  // namespace

void endprogram(int code) {
    if (engine::progress* p = runningjob.load()) p->cancel();
    // The worker removes what it was writing as it stops; wait for it, here,
    // without running the event loop (nothing else may start).
    while (jobrunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    engine::waitforremovals();
    QCoreApplication::exit(code);
}

void backgroundrunner::setcaption(const QString& caption) {
    caption_ = caption;
    if (caption_.isEmpty() && viewopen_) {
        viewopen_ = false;
        try {
            view_.close();
        } catch (...) {
        }
    }
}

QString stagetext(engine::stage s) {
    switch (s) {
        case engine::stage::digest:
            return QStringLiteral("Vérification du jeu…");
        case engine::stage::apply:
            return QStringLiteral("Application du patch…");
        case engine::stage::verify:
            return QStringLiteral("Contrôle de la copie…");
        case engine::stage::none:
            break;
    }
    return {};
}

backgroundrunner::backgroundrunner(QWidget* busywindow, progressview& view) : busywindow_(busywindow), view_(view) {}

void backgroundrunner::run(const job& j) {
    engine::progress progress;
    const busypointer busy(busywindow_);
    const inputgate gate;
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
    bool open = viewopen_;
    if (open) view_.attach(&progress);
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        if (finished.load(std::memory_order_acquire)) {
            loop.quit();
            return;
        }
        try {
            if (!open && clock::now() - started >= opendelay) {
                open = true;
                view_.open(progress);
            }
            if (open) view_.update(stagetext(progress.stage(), caption_), progress.done(), progress.total());
        } catch (...) {
            // no progress window then; the work goes on
        }
    });
    ticker.start();

    runningjob.store(&progress);
    jobrunning.store(true);
    std::thread worker([&] {
        try {
            j(progress);
        } catch (...) {
            failed = std::current_exception();
        }
        finished.store(true, std::memory_order_release);
        jobrunning.store(false);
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
    runningjob.store(nullptr);
    if (open) {
        view_.attach(nullptr);
        if (caption_.isEmpty()) view_.close();
    }
    viewopen_ = open && !caption_.isEmpty();
    if (failed) std::rethrow_exception(failed);
}

void runinline(const job& j) {
    engine::progress progress;
    j(progress);
}

}  // namespace frontend
