// The regression corpus: tests/corpus/<target>/ holds hostile inputs, and its
// expected.txt gives each file's one allowed outcome ("<file> <outcome>" a
// line; blank lines and "#" lines are skipped).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace test_support {

std::filesystem::path corpus_folder();

// File name to expected outcome, from folder/expected.txt.
std::map<std::string, std::string> expectations(const std::filesystem::path& folder);

// Runs outcome on every file of corpus/<entry> and expects the outcome that
// expected.txt gives it; a file without an expected line, or a line without
// a file, fails too. An exception counts as an outcome of its own.
void replay(const std::string& entry, const std::function<std::string(const std::string& path)>& outcome);

}  // namespace test_support
