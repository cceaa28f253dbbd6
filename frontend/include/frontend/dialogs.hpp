// What the controller needs of the file dialogs. Cancel gives empty text.
// Each opens in folder.
#pragma once

#include <QString>
#include <utility>
#include <vector>

namespace frontend {

// (label, pattern) pairs, the first shown first.
using filter_list = std::vector<std::pair<QString, QString>>;

class dialogs {
public:
    virtual ~dialogs() = default;
    virtual QString open_file(const QString& title, const filter_list& filters, const QString& folder) = 0;
    virtual QString open_folder(const QString& title, const QString& folder) = 0;
};

}  // namespace frontend
