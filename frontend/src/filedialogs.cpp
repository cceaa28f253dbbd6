#include "frontend/filedialogs.hpp"

#include <QFileDialog>
#include <QStringList>

namespace frontend {

QString file_dialogs::filter_string(const filter_list& filters) {
    QStringList parts;
    for (const auto& [label, pattern] : filters) parts << label + QStringLiteral(" (") + pattern + QLatin1Char(')');
    return parts.join(QStringLiteral(";;"));
}

QString file_dialogs::open_file(const QString& title, const filter_list& filters, const QString& folder) {
    return QFileDialog::getOpenFileName(parent_, title, folder, filter_string(filters));
}

QString file_dialogs::open_folder(const QString& title, const QString& folder) {
    return QFileDialog::getExistingDirectory(parent_, title, folder);
}

}  // namespace frontend
