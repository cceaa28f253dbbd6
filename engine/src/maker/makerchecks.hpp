// What the maker checks before any work, and the French words of its
// failures: the inputs (regular files, dumps of the target's kind, a pair
// that makes sense, a translation the programs and the console will take
// whole), the outputs (never an input, only a regular file replaced), and
// the system's and the engine's faults told by their kind and data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/integrity.hpp"
#include "engine/maker.hpp"
#include "platform/platform.hpp"

namespace engine::detail {

// "« jeu.cia »"
std::string in_quotes(const std::string& path);
// "ORIGINAL « jeu.cia »"
std::string named(const char* role, const std::string& path);
// "du jeu", "du DLC"
const char* target_words(target t);
std::string folder_of(const std::string& path);
std::string joined(const std::string& folder, const std::string& name);

// The cause of a failed call to the system, in French: "système de fichiers
// en lecture seule", "accès refusé", ...
std::string cause_words(const error& e);
// One failing hash of the console, in French.
std::string hash_words(const hash_fault& f);

// Runs a step that writes into folder; its failure is told in French,
// naming the folder and the cause.
template <class step>
auto writing(const std::string& folder, const step& run) {
    try {
        return run();
    } catch (const error& e) {
        if (e.cancelled()) throw;
        fail(e.fault(), e.code(),
             "écriture impossible dans " + in_quotes(folder.empty() ? std::string(".") : folder) + " : " +
                 cause_words(e));
    }
}

// An input file, named for the publisher: fails unless path is a regular
// file (by its kind, before it is opened) that opens.
platform::file open_input(const char* role, const std::string& path);
// The file name of an output path, or a failure when it has none.
std::string file_name_of(const char* role, const std::string& path);

// What the checks need of one dump.
struct dump_facts {
    romfs_extent romfs;          // where the programs find its RomFS
    std::uint64_t title_id = 0;  // of the NCCH container holding it
    bool cartridge = false;      // an NCSD image
    std::optional<platform::file_identity> identity;
};

// Checks the dump at path as the role ("ORIGINAL", "TRADUIT") of target t:
// a CIA whose content is an NCCH container (or, for the game's original
// only, a cartridge image), with a RomFS the file holds whole, of a title of
// the kind t; a translation also whole, every region its header gives.
dump_facts examine(const char* role, const std::string& path, target t, bool translated);

// The checks of one pair, before any work: two different files, of the
// same title (unless allowed otherwise), with different RomFS, not the
// wrong way round as far as the build tells.
std::pair<dump_facts, dump_facts> examine_pair(target t, const std::string& original, const std::string& translated,
                                               const making_rules& rules);

// The console's and the programs' refusals of a pair (maker_refusals), once
// the quick checks have passed: they read both dumps whole.
void check_hashes(target t, const std::string& original, const std::string& translated, const making_rules& rules);

// The outputs, before any work: none is an input, none is anything but a
// regular file, and none exists unless rules.force. Each is (role, path).
void check_outputs(const std::vector<std::pair<const char*, std::string>>& inputs,
                   const std::vector<std::pair<const char*, std::string>>& outputs, const making_rules& rules);

// Fails unless path is a folder, or could be made as one (its parent
// exists).
void need_output_folder(const std::string& path);

// Fails unless the folder that is to hold the output at path exists.
void need_folder(const char* role, const std::string& path);

// Fails unless root can take the title's folder at relative ('/'-separated):
// root a folder, each folder on the way a folder where it exists, and an
// earlier folder of the title replaced only with rules.force and only when
// it holds nothing but folders and regular files, none of them an input.
void check_title_folder(const std::vector<std::pair<const char*, std::string>>& inputs, const std::string& root,
                        const std::string& relative, const making_rules& rules);

}  // namespace engine::detail
