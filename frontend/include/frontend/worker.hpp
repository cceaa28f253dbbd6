// Running one engine step off the interface thread, with progress and cancel.
#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>

#include "engine/progress.hpp"
#include "frontend/progressview.hpp"

namespace frontend {

// One engine step; it reports into the progress it is given and stops when
// that progress is cancelled.
using job = std::function<void(engine::progress&)>;

// Runs a job to its end and rethrows whatever it threw, on the calling thread.
using runner = std::function<void(const job&)>;

// Runs jobs on a worker thread while the interface thread waits in a local
// event loop: the windows repaint and posted calls run, but no input reaches
// any window except the progress window (and a question open above it), and
// none is kept for later: a click made meanwhile is dropped. The window
// system's close of busy_window is passed on to it. The pointer shows busy over busy_window. A job
// that lasts longer than open_delay opens the progress window, updated every
// tick until the job ends.
class background_runner {
public:
    using clock = std::chrono::steady_clock;

    background_runner(QWidget* busy_window, progress_view& view);
    void run(const job& j);
    void operator()(const job& j) { run(j); }

    // What the jobs run from now on work for ("Jeu de base (1/2)"): the
    // progress window says it before each step, and stays open from one job
    // to the next, until the caption is set empty again.
    void set_caption(const QString& caption);

    std::chrono::milliseconds open_delay{500};
    std::chrono::milliseconds tick{40};

private:
    QPointer<QWidget> busy_window_;
    progress_view& view_;
    QString caption_;
    bool view_open_ = false;
};

// Ends the program as the system asks (an ending signal, the session's end):
// the job running, if any, is cancelled and waited for (what it was writing
// is removed), the temporary files given up are removed, and then every event
// loop is left with status code. Interface thread only.
void end_program(int code);

}  // namespace frontend
