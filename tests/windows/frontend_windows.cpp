// What Windows does to a running program and Linux never does (run under
// Wine on a virtual screen by scripts/windows-release, with the windows
// platform plug-in):
// - the end of the session (WM_QUERYENDSESSION, then WM_ENDSESSION to each
//   window, after which the system ends the process) and "taskkill" without
//   /F (WM_CLOSE to each window) while an output is written: the work is
//   cancelled and its temporary file removed, the output folder stays as it
//   was. A child program (this one, with --child FOLDER) runs an apply whose
//   last step waits, with its main window and progress window on the screen.
// - Qt's own texts in French whatever the system's language.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/output.hpp"
#include "frontend/edition.hpp"
#include "frontend/endsignals.hpp"
#include "frontend/progresswindow.hpp"
#include "frontend/toolkit.hpp"
#include "frontend/worker.hpp"
#include "slow_pieces.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "tools.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::bytes;

// The child: a main window, and the apply into FOLDER/out with the real
// progress window, as the programs run it.
int child(const std::string& folder) {
    int argc = 1;
    char name[] = "frontend_windows-child";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    frontend::setup_toolkit();
    frontend::quit_on_end_signals();
    QWidget window;
    window.setWindowTitle(QStringLiteral("Patcheur"));
    window.setFixedSize(420, 550);
    window.show();
    frontend::progress_window view(&window, frontend::file_patcher());
    frontend::background_runner runner(&window, view);
    QTimer::singleShot(0, [&] {
        try {
            runner.run([&](engine::progress& p) {
                // the file ready tells the test that the new RomFS is in its temporary file
                test_support::slow_pieces pieces(
                    test_support::read_file(folder + "/patch.bsdiff"),
                    [ready = folder + "/ready"] { test_support::write_file(ready, bytes{}); }, 12000);
                engine::produce_output(
                    engine::target::game, folder + "/game.cia", pieces, folder + "/out",
                    [] { return std::string("jeu.cia"); }, p);
            });
        } catch (...) {
        }
    });
    return QApplication::exec();
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(test_support::utf8(entry.path().filename()));
    return names;
}

// The visible top-level windows of a process.
std::vector<HWND> windows_of(DWORD pid) {
    struct search {
        DWORD pid;
        std::vector<HWND> found;
    } s{pid, {}};
    ::EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<search*>(p);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(w, &owner);
            if (owner == s->pid && ::IsWindowVisible(w)) s->found.push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A dump, its patch and an earlier output, and the child applying them.
class applying : public ::testing::Test {
protected:
    test_support::temp_folder dir;
    const bytes earlier = {'a', 'n', 'c', 'i', 'e', 'n'};
    PROCESS_INFORMATION child{};

    void SetUp() override {
        const bytes romfs = test_support::padded(test_support::noise(300000, 1));
        test_support::cia cia;
        cia.contents = {test_support::content(romfs)};
        test_support::write_file(dir.file("game.cia"), cia.build());
        test_support::write_file(dir.file("patch.bsdiff"), test_support::bsdiff(romfs, test_support::noise(280000, 2)));
        std::filesystem::create_directory(dir.path() / "out");
        test_support::write_file(dir.file("out/jeu.cia"), earlier);

        wchar_t self[32768];
        ASSERT_GT(::GetModuleFileNameW(nullptr, self, 32768), 0u);
        std::wstring line = L"\"" + std::wstring(self) + L"\" --child \"" + dir.path().wstring() + L"\"";
        STARTUPINFOW start{};
        start.cb = sizeof start;
        ASSERT_TRUE(::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &child));
        ::CloseHandle(child.hThread);
        ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir.path() / "ready"); }, 120s))
            << "the child never reached its last step";
        // the new RomFS is being written, in a temporary file of the child's
        EXPECT_TRUE(pending());
        // the progress window opens half a second after the start
        EXPECT_TRUE(wait_for([&] { return windows_of(child.dwProcessId).size() >= 2; }, 30s))
            << "no progress window beside the main window";
    }

    void TearDown() override {
        if (child.hProcess != nullptr) {
            ::TerminateProcess(child.hProcess, 99);
            ::WaitForSingleObject(child.hProcess, 10000);
            ::CloseHandle(child.hProcess);
        }
    }

    bool pending() const {
        const std::string mark = ".patching-" + std::to_string(child.dwProcessId) + ".";
        for (const std::string& n : names_in(dir.path() / "out"))
            if (n.find(mark) != std::string::npos) return true;
        return false;
    }

    void expect_folder_as_before() const {
        EXPECT_EQ(names_in(dir.path() / "out"), std::set<std::string>{"jeu.cia"});
        EXPECT_EQ(test_support::read_file(dir.file("out/jeu.cia")), earlier);
    }

    // The child's exit code once it has ended by itself, if it does in time.
    std::optional<DWORD> ended_with(std::chrono::milliseconds limit) const {
        if (::WaitForSingleObject(child.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(child.hProcess, &code);
        return code;
    }
};

TEST_F(applying, session_end_cancels_the_work_before_the_system_ends_the_program) {
    const std::vector<HWND> windows = windows_of(child.dwProcessId);
    ASSERT_FALSE(windows.empty());
    for (HWND w : windows) {
        DWORD_PTR answer = 0;
        ::SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
    }
    bool heard = false;
    for (HWND w : windows) {
        DWORD_PTR answer = 0;
        heard =
            ::SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 60000, &answer) != 0 || heard;
    }
    EXPECT_TRUE(heard);
    // Windows ends the process once its windows have answered: whatever is
    // left in the folder now stays there.
    ::TerminateProcess(child.hProcess, 99);
    ::WaitForSingleObject(child.hProcess, 10000);
    expect_folder_as_before();
}

TEST_F(applying, taskkill_without_force_cancels_the_work) {
    const std::wstring pid = std::to_wstring(child.dwProcessId);
    std::wstring line = L"taskkill.exe /PID " + pid;
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION taskkill{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &start, &taskkill));
    ::CloseHandle(taskkill.hThread);
    ::WaitForSingleObject(taskkill.hProcess, 30000);
    ::CloseHandle(taskkill.hProcess);
    // WM_CLOSE on the progress window is its "Annuler"; the main window's
    // comes while the work runs, and is dropped, or after, and ends the
    // program normally.
    EXPECT_TRUE(wait_for([&] { return !pending(); }, 30s)) << "the temporary file is still there";
    if (const std::optional<DWORD> code = ended_with(2s)) {
        EXPECT_EQ(*code, 0u) << "the program did not end normally";
    }
    expect_folder_as_before();
}

TEST(qt_texts, french_whatever_the_systems_language) {
    std::printf("system locale: %s\n", QLocale::system().name().toUtf8().constData());
    std::fflush(stdout);
    ASSERT_TRUE(frontend::setup_toolkit()) << "qtbase_fr.qm not found";
    QMessageBox box(QMessageBox::Critical, QStringLiteral("t"), QStringLiteral("x"),
                    QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No | QMessageBox::Close);
    auto text = [&](QMessageBox::StandardButton b) { return box.button(b)->text().remove(QLatin1Char('&')); };
    EXPECT_EQ(text(QMessageBox::Ok), QStringLiteral("OK"));
    EXPECT_EQ(text(QMessageBox::Cancel), QStringLiteral("Annuler"));
    EXPECT_EQ(text(QMessageBox::Yes), QStringLiteral("Oui"));
    EXPECT_EQ(text(QMessageBox::No), QStringLiteral("Non"));
    EXPECT_EQ(text(QMessageBox::Close), QStringLiteral("Fermer"));

    // the context menu of a path field
    frontend::read_only_field field(20);
    field.show_path(QStringLiteral("C:/Jeux/jeu.cia"));
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList actions;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) actions << a->text().remove(QLatin1Char('&')).section(QLatin1Char('\t'), 0, 0);
    EXPECT_TRUE(actions.contains(QStringLiteral("Copier"))) << actions.join(u',').toStdString();
    EXPECT_TRUE(actions.contains(QStringLiteral("Tout sélectionner"))) << actions.join(u',').toStdString();

    // the progress window holds only the program's own texts
    QWidget main;
    main.setWindowTitle(QStringLiteral("Patcheur"));
    frontend::progress_window progress(&main, frontend::file_patcher());
    engine::progress job;
    progress.open(job);
    progress.update(engine::stage::apply, {}, 1, 2);
    ASSERT_NE(progress.window(), nullptr);
    QStringList texts;
    for (const QPushButton* b : progress.window()->findChildren<QPushButton*>()) texts << b->text();
    for (const QLabel* l : progress.window()->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Annuler"))) << texts.join(u',').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Application du patch…"))) << texts.join(u',').toStdString();
    progress.close();
}

}  // namespace

int main(int argc, char** argv) {
    int wargc = 0;
    wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc);
    if (wargv != nullptr && wargc == 3 && std::wstring(wargv[1]) == L"--child") {
        const std::string folder = test_support::utf8(std::filesystem::path(wargv[2]));
        ::LocalFree(wargv);
        return child(folder);
    }
    if (wargv != nullptr) ::LocalFree(wargv);
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER")) qputenv("SDL_AUDIODRIVER", "dummy");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
