// The toolkit's own file and folder dialogs, in French on every system.
#pragma once

#include <QPointer>
#include <QWidget>

#include "frontend/dialogs.hpp"

namespace frontend {

// Opens in the folder given, blocks until closed, gives empty text when
// cancelled.
class file_dialogs : public dialogs {
public:
    explicit file_dialogs(QWidget* parent = nullptr) : parent_(parent) {}
    QString open_file(const QString& title, const filter_list& filters, const QString& folder) override;
    QString open_folder(const QString& title, const QString& folder) override;

    // "label (pattern);;label (pattern)", the first shown first.
    static QString filter_string(const filter_list& filters);

private:
    QPointer<QWidget> parent_;
};

}  // namespace frontend
