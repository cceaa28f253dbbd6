// The front end's failure type (a missing resource, cue, catalogue key...).
// Its text is French: the start-up report shows it to the player.
#pragma once

#include <QString>
#include <stdexcept>
#include <string>

namespace frontend {

class failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what);

// "impossible de lire <what> "<file>" : fichier absent" (or "fichier
// illisible" when the file is there); what names the thing with its article.
std::string cannot_read(const std::string& what, const QString& file);

}  // namespace frontend
