// The message catalogue: key-to-text map read at start-up.
#pragma once

#include <QString>
#include <map>

namespace frontend {

using UItxt = std::map<QString, QString>;

// Sectioned text catalogue ("#key" lines start sections). Fails on a missing
// or unreadable file or invalid UTF-8.
UItxt loadtxt(const QString& path);

// JSON catalogue: a top-level object of string members. Fails on a missing
// file, a byte-order mark, invalid UTF-8 or JSON, or a non-string member.
UItxt load_json(const QString& path);

// The text of key; fails, naming the key, when it is missing.
QString lookup(const UItxt& catalogue, const QString& key);

}  // namespace frontend
