// The regression corpus: tests/corpus/<target>/ holds hostile inputs, and its
// expected.txt gives each file's one allowed outcome ("<file> <outcome>" a
// line; blank lines and "#" lines are skipped).
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

std::filesystem::path corpusfolder();

// File name to expected outcome, from folder/expected.txt.
std::map<std::string, std::string> expectations(const std::filesystem::path& folder);

}  // namespace testsupport
