// What the tests of the game's folders compare: the files under a folder,
// and what a title's folder of each form must hold for the fixture's
// translation (testkit::translated_game).
#pragma once

#include <map>
#include <string>

#include "engine/gamefolder.hpp"
#include "testkit/ciafixture.hpp"

namespace test_support {

// Every file under folder (UTF-8) by its '/'-separated path from there,
// folders as "<path>/" with no bytes; nothing where there is no folder.
std::map<std::string, bytes> tree_of(const std::string& folder);

// What the title's folder of form f must hold for translation t, from the
// fixture's own lists of what it changes, adds and removes, and from how it
// was made (translated_game(compressed, change)).
std::map<std::string, bytes> translation_folder(engine::folder_form f, const translation& t, bool compressed = false,
                                                code_change change = code_change::in_place);

}  // namespace test_support
