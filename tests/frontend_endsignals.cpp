// Ending signals while an output is written: a child program runs an apply
// whose last step waits, is sent the signal there, and must end by itself,
// with the work cancelled and the output folder as it was.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "engine/cia.hpp"
#include "engine/output.hpp"
#include "frontend/endsignals.hpp"
#include "frontend/worker.hpp"
#include "slow_pieces.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "tools.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::bytes;

struct quiet_view : frontend::progress_view {
    void open(engine::progress&) override {}
    void attach(engine::progress*) override {}
    void update(engine::stage, const QString&, std::uint64_t, std::uint64_t) override {}
    void close() override {}
};

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(end_signals, cancels_the_work_and_removes_its_file_before_ending) {
    test_support::temp_folder dir;
    const bytes romfs = test_support::padded(test_support::noise(300000, 1));
    test_support::cia cia;
    cia.contents = {test_support::content(romfs)};
    test_support::write_file(dir.file("game.cia"), cia.build());
    const bytes patch = test_support::bsdiff(romfs, test_support::noise(280000, 2));
    std::filesystem::create_directory(dir.path() / "out");
    const bytes earlier = {'a', 'n', 'c', 'i', 'e', 'n'};
    test_support::write_file(dir.file("out/jeu.cia"), earlier);

    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            int argc = 1;
            char name[] = "endsignals-child";
            char* argv[] = {name, nullptr};
            QApplication app(argc, argv);
            frontend::quit_on_end_signals();
            quiet_view view;
            frontend::background_runner runner(nullptr, view);
            QTimer::singleShot(0, [&] {
                try {
                    runner.run([&](engine::progress& p) {
                        // the new RomFS is in its temporary file: the parent hears it
                        test_support::slow_pieces pieces(
                            patch,
                            [fd = ready[1]] {
                                const char byte = 'r';
                                [[maybe_unused]] const ssize_t put = ::write(fd, &byte, 1);
                            },
                            4000);
                        engine::produce_output(
                            engine::target::game, dir.file("game.cia"), pieces, dir.file("out"),
                            [] { return std::string("jeu.cia"); }, p);
                    });
                } catch (...) {
                }
                // not reached before the signal: the apply waits in head()
            });
            ::_exit(QApplication::exec());
        }
        ::close(ready[1]);
        pollfd wait{ready[0], POLLIN, 0};
        ASSERT_EQ(::poll(&wait, 1, 60000), 1) << "the child never reached its last step";
        ::close(ready[0]);
        // the output is being made, in a temporary file of the child's
        const std::string mark = ".patching-" + std::to_string(child) + ".";
        bool pending = false;
        for (const std::string& n : names_in(dir.path() / "out"))
            pending = pending || n.find(mark) != std::string::npos;
        EXPECT_TRUE(pending);

        ASSERT_EQ(::kill(child, number), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal, without cleaning up";
        EXPECT_EQ(WEXITSTATUS(status), 128 + number);
        EXPECT_EQ(names_in(dir.path() / "out"), std::set<std::string>{"jeu.cia"});
        EXPECT_EQ(test_support::read_file(dir.file("out/jeu.cia")), earlier);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The children make their own application, on no screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
