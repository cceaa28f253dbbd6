#include "corpus.hpp"

#include <fstream>

namespace testsupport {

std::filesystem::path corpusfolder() { return std::filesystem::path(TEST_SOURCE_DIR) / "corpus"; }

std::map<std::string, std::string> expectations(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    std::ifstream in(folder / "expected.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return out;
}

}  // namespace testsupport
