/*
 * Opens the window and runs Qt's event loop, or returns 1 without a window.
 */
#include <QApplication>

#include "frontend/edition.hpp"
#include "frontend/mainwindow.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const auto window = frontend::start(frontend::file_patcher());
    if (!window) return 1;
    return QApplication::exec();
}
