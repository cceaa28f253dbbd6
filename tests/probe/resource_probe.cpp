// Prints where this program finds its resources, then the contents of the
// resource named on the command line (or "-" when it cannot be read).
#include "frontend/resources.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    out << frontend::resource_base() << '\n';
    const QStringList args = QCoreApplication::arguments();
    if (args.size() > 1) {
        QFile file(frontend::resource_path(args.at(1)));
        out << (file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("-")) << '\n';
    }
    return 0;
}
