// Replays the catalogue part of the regression corpus (tests/corpus/loadtxt,
// tests/corpus/loadjson) through loadtxt and the JSON load. expected.txt gives
// per file "fail" or "keys <count> <md5>", the MD5 of every key and text in
// key order, each in UTF-8 followed by a zero byte.
#include <gtest/gtest.h>
#include <QApplication>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "corpus.hpp"
#include "engine/cia.hpp"
#include "frontend/catalogue.hpp"
#include "frontend/failure.hpp"

namespace {

using test_support::replay;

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
           engine::md5_hex(reinterpret_cast<const std::uint8_t*>(all.data()), all.size());
}

TEST(corpus, loadtxt) {
    replay("loadtxt", [](const std::string& p) { return outcome(p, frontend::loadtxt); });
}

TEST(corpus, load_json) {
    replay("loadjson", [](const std::string& p) { return outcome(p, frontend::load_json); });
}

}  // namespace
