// Replays the catalogue part of the regression corpus (tests/corpus/loadtxt,
// tests/corpus/loadjson) through loadtxt and the JSON load. expected.txt gives
// per file "fail" or "keys <count> <md5>", the MD5 of every key and text in
// key order, each in UTF-8 followed by a zero byte.
#include <QApplication>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "engine/cia.hpp"
#include "frontend/catalogue.hpp"
#include "frontend/failure.hpp"
#include "corpus.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path corpus = testsupport::corpusfolder();
using testsupport::expectations;

template <typename Load>
std::string outcome(const std::string& path, Load load) {
    frontend::UItxt map;
    try {
        map = load(QString::fromStdString(path));
    } catch (const frontend::failure&) {
        return "fail";
    }
    std::string all;
    for (const auto& [k, v] : map) {
        all += k.toStdString() + '\0' + v.toStdString() + '\0';
    }
    return "keys " + std::to_string(map.size()) + " " +
           engine::md5hex(reinterpret_cast<const std::uint8_t*>(all.data()), all.size());
}

template <typename Load>
void replay(const std::string& entry, Load load) {
    const fs::path folder = corpus / entry;
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    auto expected = expectations(folder);
    for (const auto& file : fs::directory_iterator(folder)) {
        const std::string name = file.path().filename().string();
        if (name == "expected.txt") continue;
        SCOPED_TRACE(entry + "/" + name);
        std::string got;
        try {
            got = outcome(file.path().string(), load);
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

TEST(corpus, loadtxt) { replay("loadtxt", frontend::loadtxt); }

TEST(corpus, loadjson) { replay("loadjson", frontend::loadjson); }

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
