#include "frontend/failure.hpp"

#include <QFileInfo>

namespace frontend {

void fail(const std::string& what) { throw failure(what); }

std::string cannot_read(const std::string& what, const QString& file) {
    const bool there = QFileInfo::exists(file);
    return "impossible de lire " + what + " \"" + file.toStdString() +
           "\" : " + (there ? "fichier illisible" : "fichier absent");
}

}  // namespace frontend
