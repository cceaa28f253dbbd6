// The work runner: the job on a worker thread, the hand-off of its result to
// the interface thread, the progress window, cancel, the busy pointer and the
// input dropped meanwhile.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "engine/error.hpp"
#include "frontend/edition.hpp"
#include "frontend/failure.hpp"
#include "frontend/progresswindow.hpp"
#include "frontend/worker.hpp"

namespace {

using namespace frontend;
using namespace std::chrono_literals;

// Records what the runner asks of the progress window; can press "Annuler".
struct fake_view : progress_view {
    int opened = 0;
    int closed = 0;
    std::vector<QString> texts;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    engine::progress* job = nullptr;
    bool cancel_on_open = false;

    void open(engine::progress& j) override {
        ++opened;
        job = &j;
        if (cancel_on_open) j.cancel();
    }
    void attach(engine::progress* j) override { job = j; }
    void update(engine::stage s, const QString& caption, std::uint64_t d, std::uint64_t t) override {
        const QString what = stage_text(file_patcher().texts, s, caption);
        if (texts.empty() || texts.back() != what) texts.push_back(what);
        done = d;
        total = t;
    }
    void close() override {
        ++closed;
        job = nullptr;
    }
};

// A job that works in chunks like the engine: reports each one and stops when cancelled.
void chunked(engine::progress& p, engine::stage s, int chunks, std::chrono::microseconds each) {
    p.begin(s, static_cast<std::uint64_t>(chunks) << 20);
    for (int i = 0; i < chunks; ++i) {
        std::this_thread::sleep_for(each);
        p.advance(std::uint64_t{1} << 20);
    }
}

class runner : public ::testing::Test {
public:
    fake_view view;
    background_runner run{nullptr, view};
};

TEST_F(runner, runs_the_job_elsewhere_and_carries_its_failure_back) {
    std::thread::id where;
    run([&](engine::progress&) { where = std::this_thread::get_id(); });
    EXPECT_NE(where, std::this_thread::get_id());

    EXPECT_THROW(run([](engine::progress&) { engine::fail("unreadable"); }), engine::error);
    try {
        run([](engine::progress&) { fail("missing key"); });
        ADD_FAILURE() << "no failure carried back";
    } catch (const failure& e) {
        EXPECT_STREQ(e.what(), "missing key");
    }
    EXPECT_EQ(view.opened, 0);  // all too short for a progress window
}

TEST_F(runner, posted_calls_and_timers_run_while_the_job_works) {
    // a repaint, the sound's hand-over: they run during the wait
    std::atomic<bool> posted{false};
    std::atomic<bool> timed{false};
    QMetaObject::invokeMethod(
        qApp, [&] { posted = true; }, Qt::QueuedConnection);
    QTimer::singleShot(20, [&] { timed = true; });
    run([&](engine::progress&) {
        for (int i = 0; i < 500 && !(posted && timed); ++i) std::this_thread::sleep_for(10ms);
    });
    EXPECT_TRUE(posted);
    EXPECT_TRUE(timed);
}

TEST_F(runner, a_long_job_opens_the_progress_window_with_its_stages_and_closes_it) {
    run.open_delay = 100ms;
    run([](engine::progress& p) {
        chunked(p, engine::stage::apply, 20, 10ms);
        chunked(p, engine::stage::verify, 20, 10ms);
    });
    EXPECT_EQ(view.opened, 1);
    EXPECT_EQ(view.closed, 1);
    EXPECT_EQ(view.texts, (std::vector<QString>{"Application du patch…", "Contrôle de la copie…"}));
    EXPECT_EQ(view.total, std::uint64_t{20} << 20);
    EXPECT_LE(view.done, view.total);
}

// One window for the outputs of one apply: it stays open from one job to the
// next while a caption is set, says the caption, and "Annuler" then stops
// the job that runs.
TEST_F(runner, with_a_caption_one_window_lasts_from_job_to_job) {
    run.open_delay = 50ms;
    run.set_caption(QStringLiteral("Jeu de base (1/2)"));
    run([](engine::progress& p) { chunked(p, engine::stage::apply, 30, 10ms); });
    EXPECT_EQ(view.opened, 1);
    EXPECT_EQ(view.closed, 0);
    EXPECT_EQ(view.job, nullptr);  // between two jobs "Annuler" stops nothing
    run.set_caption(QStringLiteral("DLC (2/2)"));
    bool cancelled = false;
    try {
        run([&](engine::progress& p) {
            EXPECT_EQ(view.job, &p);  // attached at once, without a new window
            p.cancel();
            chunked(p, engine::stage::verify, 3, 1ms);
        });
    } catch (const engine::error& e) {
        cancelled = e.cancelled();
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(view.opened, 1);
    run.set_caption({});
    EXPECT_EQ(view.closed, 1);
    EXPECT_EQ(view.texts.front(), QStringLiteral("Jeu de base (1/2) : application du patch…"));
    EXPECT_EQ(stage_text(file_patcher().texts, engine::stage::verify), QStringLiteral("Contrôle de la copie…"));
}

TEST_F(runner, annulerstopsthejobwhichendsascancelled) {
    run.open_delay = 50ms;
    view.cancel_on_open = true;
    int chunks_done = 0;
    try {
        run([&](engine::progress& p) {
            p.begin(engine::stage::digest, 100000);
            for (; chunks_done < 100000; ++chunks_done) {
                std::this_thread::sleep_for(1ms);
                p.advance(1);
            }
        });
        ADD_FAILURE() << "not cancelled";
    } catch (const engine::error& e) {
        EXPECT_TRUE(e.cancelled());
    }
    EXPECT_LT(chunks_done, 100000);
    EXPECT_EQ(view.opened, 1);
    EXPECT_EQ(view.closed, 1);
}

TEST(runner_window, input_meanwhile_is_dropped_not_kept_for_later_and_the_pointer_shows_busy) {
    QWidget window;
    auto* button = new QPushButton(QStringLiteral("Parcourir"), &window);
    auto* link = new QLabel(QStringLiteral("Forum"), &window);
    link->setCursor(Qt::PointingHandCursor);
    link->move(0, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });

    fake_view view;
    background_runner run(&window, view);
    Qt::CursorShape during = Qt::ArrowCursor;
    Qt::CursorShape link_during = Qt::ArrowCursor;
    std::atomic<bool> pressed{false};
    QTimer::singleShot(10, [&] {
        during = window.cursor().shape();
        link_during = link->cursor().shape();
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::keyClick(button, Qt::Key_Space);
        pressed = true;
    });
    run([&](engine::progress&) {
        while (!pressed) std::this_thread::sleep_for(1ms);
    });
    QCoreApplication::processEvents();
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(during, Qt::WaitCursor);
    EXPECT_EQ(link_during, Qt::WaitCursor);
    EXPECT_EQ(window.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);

    // the same click once the work is over reaches the button
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
}

// The result of a finished job reaches the interface thread at once, however
// the job's end falls against the start of the wait: jobs that end before the
// loop starts, at once, after a few microseconds, or after some milliseconds,
// started straight from the test, from a posted call or from a timer, with
// posted calls and timers of their own going on. A result that waited for
// another event would wait forever here (there is no input at all): the
// bound only turns that into a failure with a message.
TEST_F(runner, every_result_is_handed_over_promptly) {
    std::mt19937 random(14);
    QElapsedTimer clock;
    clock.start();
    int runs = 0;
    qint64 worst = 0;
    std::function<void()> one = [&] {
        const unsigned kind = random() % 5;
        const auto length = std::chrono::microseconds(kind == 0   ? 0
                                                      : kind == 1 ? 1
                                                      : kind == 2 ? random() % 200
                                                      : kind == 3 ? random() % 3000
                                                                  : 30000 + random() % 30000);
        if (random() % 3 == 0)
            QMetaObject::invokeMethod(
                qApp, [] {}, Qt::QueuedConnection);
        if (random() % 3 == 0) QTimer::singleShot(int(random() % 3), [] {});
        std::atomic<qint64> ended{0};
        run([&](engine::progress&) {
            if (kind == 0) {
                ended = clock.nsecsElapsed();
                return;  // ends before the wait begins
            }
            const auto until = std::chrono::steady_clock::now() + length;
            while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
            ended = clock.nsecsElapsed();
        });
        worst = std::max(worst, clock.nsecsElapsed() - ended);
        ++runs;
    };
    for (int i = 0; i < 600; ++i) {
        switch (i % 3) {
            case 0:
                one();
                break;
            case 1:
                QMetaObject::invokeMethod(qApp, one, Qt::QueuedConnection);
                QCoreApplication::processEvents();
                break;
            case 2: {
                bool fired = false;
                QTimer::singleShot(0, [&] {
                    one();
                    fired = true;
                });
                while (!fired) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                break;
            }
        }
    }
    EXPECT_EQ(runs, 600);
    EXPECT_LT(worst, qint64{2'000'000'000}) << "a result waited " << worst / 1'000'000 << " ms";
}

}  // namespace
