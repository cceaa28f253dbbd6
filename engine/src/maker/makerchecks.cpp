// What patch-maker refuses before making anything (engine/integrity.hpp).
#include "engine/inspect.hpp"
#include "engine/integrity.hpp"

namespace engine {

std::vector<std::string> maker_refusals(target t, const std::string& original, const std::string& translated,
                                        progress& p) {
    std::vector<std::string> out;
    const char* kind = t == target::game ? "du jeu de base" : "du DLC";
    // a file that is no dump at all is left to the maker's own reading,
    // which says so in its own words
    const inspection o = inspect_dump(original, t, p);
    if (o.verdict == verdict::not_a_dump) {
    } else if (o.verdict == verdict::damaged) {
        for (const std::string& f : o.failures)
            out.push_back("« " + original + " » : les hachages de l'original ne tiennent pas (" + f +
                          ") : les joueurs ne pourraient pas s'en servir");
    } else if (o.verdict != verdict::other_version) {
        out.push_back("« " + original + " » : l'original n'est pas un dump propre " + kind +
                      " que les programmes accepteraient (verdict : " + verdict_word(o.verdict) + ")");
    }
    // the translated dump: read whole for its hashes once it passes the
    // header tests (inspect_dump), as the original
    const inspection tr = inspect_dump(translated, t, p);
    for (const std::string& f : tr.failures)
        out.push_back("« " + translated + " » : un hachage de la console ne tient pas (" + f +
                      ") : la console refuserait le CIA des joueurs");
    return out;
}

}  // namespace engine
