#include "frontend/filedialogs.hpp"

#include <QDateTime>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QStringList>
#include <QTreeView>

namespace frontend {

namespace {

// The columns of Qt's own file dialog.
enum column { name_column = 0, size_column = 1, type_column = 2, date_column = 3 };

// What the file list shows, said in French whatever the system's language:
// Qt's file model names a folder's type and writes sizes and dates in the
// system's locale ("Folder", "2 Jan 2027 10:04").
class french_files : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || !index.isValid()) return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        const QLocale french(QLocale::French, QLocale::France);
        switch (index.column()) {
            case size_column:
                if (files->isDir(source)) return QString();
                return french.formattedDataSize(files->size(source), 1, QLocale::DataSizeTraditionalFormat);
            case type_column: {
                if (files->isDir(source)) return QStringLiteral("Dossier");
                const QString suffix = files->fileInfo(source).suffix();
                return suffix.isEmpty() ? QStringLiteral("Fichier") : QStringLiteral("Fichier ") + suffix;
            }
            case date_column:
                return french.toString(files->lastModified(source), QStringLiteral("dd/MM/yyyy HH:mm"));
            default:
                return QIdentityProxyModel::data(index, role);
        }
    }
};

// Qt's own dialog (the same, in French, on every system), at a size where
// its columns are whole: the name takes what the others leave.
void prepare(QFileDialog& dialog) {
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setProxyModel(new french_files(&dialog));
    dialog.resize(760, 460);
    if (auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = details->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(name_column, QHeaderView::Stretch);
        for (const int c : {size_column, type_column, date_column})
            header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    }
}

QString chosen(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.front();
}

}  // namespace

QString file_dialogs::filter_string(const filter_list& filters) {
    QStringList parts;
    for (const auto& [label, pattern] : filters) parts << label + QStringLiteral(" (") + pattern + QLatin1Char(')');
    return parts.join(QStringLiteral(";;"));
}

QString file_dialogs::open_file(const QString& title, const filter_list& filters, const QString& folder) {
    QFileDialog dialog(parent_, title, folder, filter_string(filters));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    prepare(dialog);
    return chosen(dialog);
}

QString file_dialogs::open_folder(const QString& title, const QString& folder) {
    QFileDialog dialog(parent_, title, folder);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    prepare(dialog);
    return chosen(dialog);
}

}  // namespace frontend
