/*
 * Opens Qt's file and folder choosers over the parent window; a cancelled dialog yields an empty
 * string.
 */
#include "frontend/filedialogs.hpp"

#include <QFileDialog>
#include <QStringList>

namespace frontend {

// The pairs ("cia files", "*.cia") and ("all files", "*") become "cia files (*.cia);;all files
// (*)", the form Qt parses.
QString filedialogs::filterstring(const filterlist& filters) {
    QStringList parts;
    for (const auto& [label, pattern] : filters) parts << label + QStringLiteral(" (") + pattern + QLatin1Char(')');
    return parts.join(QStringLiteral(";;"));
}

QString filedialogs::openfile(const QString& title, const filterlist& filters, const QString& folder) {
    return QFileDialog::getOpenFileName(parent_, title, folder, filterstring(filters));
}

QString filedialogs::openfolder(const QString& title, const QString& folder) {
    return QFileDialog::getExistingDirectory(parent_, title, folder);
}

}  // namespace frontend
