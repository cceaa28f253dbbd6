#include "frontend/resources.hpp"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

void put(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Runs a program to its end (at most 60 s) and returns its standard output.
QString run(const QString& program, const QStringList& args, const QString& work_dir) {
    QProcess process;
    process.setWorkingDirectory(work_dir);
    process.start(program, args);
    EXPECT_TRUE(process.waitForFinished(60000)) << program.toStdString();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString canonical(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

TEST(resources, working_directory_taken_at_lookup_time) {
    const QString before = QDir::currentPath();
    QTemporaryDir first;
    QTemporaryDir second;
    ASSERT_TRUE(QDir::setCurrent(first.path()));
    EXPECT_EQ(canonical(frontend::resource_base()), canonical(first.path()));
    ASSERT_TRUE(QDir::setCurrent(second.path()));
    EXPECT_EQ(canonical(frontend::resource_base()), canonical(second.path()));
    EXPECT_TRUE(QDir::isAbsolutePath(frontend::resource_base()));
    // joined, not tested for existence
    EXPECT_EQ(frontend::resource_path(QStringLiteral("UI/none.png")),
              QDir::toNativeSeparators(frontend::resource_base() + QStringLiteral("/UI/none.png")));
    ASSERT_TRUE(QDir::setCurrent(before));
}

// install_program() lays the probe out as <prefix>/bin/resource-probe with
// <prefix>/share/resource-probe/{UI,sound}; started from a folder that holds
// resources of its own, it still reads the packaged ones.
TEST(resources, installed_package_wins_over_working_directory) {
    QTemporaryDir prefix;
    QTemporaryDir elsewhere;
    const QString install =
        run(QStringLiteral(CMAKE_PROGRAM),
            {QStringLiteral("--install"), QStringLiteral(INSTALL_BUILD_DIR), QStringLiteral("--prefix"), prefix.path(),
             QStringLiteral("--component"), QStringLiteral("resource-probe")},
            elsewhere.path());
    put(elsewhere.filePath(QStringLiteral("UI/probe.txt")), "loose\n");

    const QString program = prefix.filePath(QStringLiteral("bin/resource-probe"));
    const QString share = canonical(prefix.filePath(QStringLiteral("share/resource-probe")));
    ASSERT_FALSE(share.isEmpty()) << install.toStdString();
    for (const char* rel : {"UI/probe.txt", "sound/probe.txt"}) {
        SCOPED_TRACE(rel);
        const QStringList out = run(program, {QString::fromLatin1(rel)}, elsewhere.path()).split('\n');
        ASSERT_GE(out.size(), 2);
        EXPECT_EQ(canonical(out[0]), share);
        EXPECT_TRUE(out[1].startsWith(QStringLiteral("packaged"))) << out[1].toStdString();
    }
}

// A program run straight from an unpacked tree (no share folder beside it)
// finds UI, sound and patches in its working directory.
TEST(resources, unpacked_tree_uses_working_directory) {
    QTemporaryDir tree;
    const QString program = tree.filePath(QStringLiteral("resource-probe"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(PROBE_PROGRAM), program));
    for (const char* rel : {"UI/msg_cmn.txt", "sound/main.wav", "patches/head.bin"}) {
        put(tree.filePath(QString::fromLatin1(rel)), QByteArray("in ") + rel);
    }
    for (const char* rel : {"UI/msg_cmn.txt", "sound/main.wav", "patches/head.bin"}) {
        SCOPED_TRACE(rel);
        const QStringList out = run(program, {QString::fromLatin1(rel)}, tree.path()).split('\n');
        ASSERT_GE(out.size(), 2);
        EXPECT_EQ(canonical(out[0]), canonical(tree.path()));
        EXPECT_EQ(out[1], QStringLiteral("in ") + QString::fromLatin1(rel));
    }
}

// The Windows layout: the program with UI, sound (and patches) beside it, as
// the player unzipped or installed it, started from anywhere (a shortcut, a
// file manager with another working directory). A folder holding no UI is
// not taken for such a tree.
TEST(resources, program_beside_its_tree_finds_it_from_anywhere) {
    QTemporaryDir elsewhere;
    put(elsewhere.filePath(QStringLiteral("UI/probe.txt")), "loose\n");
    for (const bool beside : {true, false}) {
        SCOPED_TRACE(beside ? "UI beside the program" : "sound only beside the program");
        QTemporaryDir tree;
        const QString folder = tree.filePath(QStringLiteral("Jeux été/patcher"));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString program = folder + QStringLiteral("/resource-probe");
        ASSERT_TRUE(QFile::copy(QStringLiteral(PROBE_PROGRAM), program));
        put(folder + QStringLiteral("/sound/probe.txt"), "beside\n");
        if (beside) put(folder + QStringLiteral("/UI/probe.txt"), "beside\n");
        const QStringList out = run(program, {QStringLiteral("UI/probe.txt")}, elsewhere.path()).split('\n');
        ASSERT_GE(out.size(), 2);
        EXPECT_EQ(canonical(out[0]), canonical(beside ? folder : elsewhere.path()));
        EXPECT_EQ(out[1], beside ? QStringLiteral("beside") : QStringLiteral("loose"));
    }
}

// A macOS application bundle: the program in <bundle>/Contents/MacOS, its
// files in <bundle>/Contents/Resources. The lookup needs both folder names.
TEST(resources, application_bundle_uses_its_resources_folder) {
    QTemporaryDir root;
    QTemporaryDir elsewhere;
    put(elsewhere.filePath(QStringLiteral("UI/probe.txt")), "loose\n");
    struct layout {
        const char* program_dir;
        bool bundled;
    };
    for (const layout& l : {layout{"Probe.app/Contents/MacOS", true}, layout{"Probe.app/Other/MacOS", false},
                            layout{"Probe.app/Contents/bin", false}}) {
        SCOPED_TRACE(l.program_dir);
        const QString program_dir = root.filePath(QString::fromLatin1(l.program_dir));
        const QString resources = QFileInfo(program_dir + QStringLiteral("/../Resources")).absoluteFilePath();
        put(resources + QStringLiteral("/UI/probe.txt"), "bundled\n");
        const QString program = program_dir + QStringLiteral("/resource-probe");
        ASSERT_TRUE(QDir().mkpath(program_dir));
        ASSERT_TRUE(QFile::copy(QStringLiteral(PROBE_PROGRAM), program));
        const QStringList out = run(program, {QStringLiteral("UI/probe.txt")}, elsewhere.path()).split('\n');
        ASSERT_GE(out.size(), 2);
        EXPECT_EQ(canonical(out[0]), canonical(l.bundled ? resources : elsewhere.path()));
        EXPECT_EQ(out[1], l.bundled ? QStringLiteral("bundled") : QStringLiteral("loose"));
    }
}

}  // namespace
