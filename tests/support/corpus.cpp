/*
 * Replays stored input files through a caller's function and compares the string it returns with
 * the one listed under the file's name. The list is read into a map first, and a file with a
 * listed outcome takes its entry out, so what is left at the end are lines without a file.
 */
#include "corpus.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <fstream>

namespace test_support {

std::filesystem::path corpus_folder() { return std::filesystem::path(TEST_SOURCE_DIR) / "corpus"; }

std::map<std::string, std::string> expectations(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    std::ifstream in(folder / "expected.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Only the first space splits: "a.bin bad header" gives "a.bin" and "bad header". A line
        // without a space expects the empty outcome, and of two lines for one name the later wins.
        const auto space = line.find(' ');
        out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return out;
}

void replay(const std::string& entry, const std::function<std::string(const std::string& path)>& outcome) {
    const std::filesystem::path folder = corpus_folder() / entry;
    // A fatal assertion leaves only this function, so the calling test goes on after it.
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    auto expected = expectations(folder);
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        const std::string name = file.path().filename().string();
        if (name == "expected.txt") continue;
        SCOPED_TRACE(entry + "/" + name);
        std::string got;
        try {
            got = outcome(file.path().string());
        } catch (const std::exception& e) {
            got = std::string("unexpected exception: ") + e.what();
        }
        const auto found = expected.find(name);
        if (found == expected.end()) {
            ADD_FAILURE() << "no expected outcome for " << name << " (got: " << got << ")";
            continue;
        }
        EXPECT_EQ(got, found->second);
        expected.erase(found);
    }
    for (const auto& [name, _] : expected) ADD_FAILURE() << "expected.txt names a missing file: " << name;
}

}  // namespace test_support
