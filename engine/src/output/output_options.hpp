// The making of an output as tests reach it: what they may change of it, to
// meet the failures a medium causes.
#pragma once

#include <string>

#include "engine/output.hpp"
#include "engine/progress.hpp"
#include "engine/types.hpp"
#include "output/readback.hpp"

namespace engine::detail {

// What tests may change of the making of an output, to reach the failures
// a medium causes.
struct output_options {
    // false: the output folder's room is not checked before writing, so that
    // the writes themselves meet a full disk
    bool check_room = true;
    readback_hook before_readback;
};

// engine::produce_output, with options.
output_report produce_output(target t, const std::string& cia_path, piece_source& pieces, const std::string& out_dir,
                             const name_lookup& out_name, progress& p, const output_options& options);

}  // namespace engine::detail
