// The making of an output as tests reach it (what they may change of it, to
// meet the failures a medium causes) and as the maker runs it.
#pragma once

#include <functional>
#include <string>

#include "engine/folderoutput.hpp"
#include "engine/output.hpp"
#include "engine/progress.hpp"
#include "engine/types.hpp"
#include "output/readback.hpp"

namespace engine::detail {

// What tests may change of the making of an output, to reach the failures
// a medium causes; and the step that puts a folder in place, which the
// maker makes one with an ending signal's handling.
struct output_options {
    // false: the output folder's room is not checked before writing, so that
    // the writes themselves meet a full disk
    bool check_room = true;
    // Called before each file written is read back (for a folder form: the
    // new RomFS made off the card, then each file of the folder).
    readback_hook before_readback;
    // Folder forms: where the new RomFS is made; empty, where
    // produce_folder chooses.
    std::string scratch;
    // Folder forms: runs place, which puts the title's folder (folder) in
    // place, for a caller that must know that step; empty, place runs alone.
    std::function<void(const std::string& folder, const std::function<void()>& place)> placing;
};

// engine::produce_output, with options.
output_report produce_output(target t, const std::string& cia_path, piece_source& pieces, const std::string& out_dir,
                             const name_lookup& out_name, progress& p, const output_options& options);

// engine::produce_folder, with options.
folder_report produce_folder(folder_form f, const std::string& cia_path, piece_source& pieces, const std::string& root,
                             progress& p, const output_options& options);

}  // namespace engine::detail
