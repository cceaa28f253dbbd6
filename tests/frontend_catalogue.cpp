#include "frontend/catalogue.hpp"
#include "frontend/failure.hpp"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace {

using frontend::UItxt;

class catalogue : public ::testing::Test {
protected:
    // The QFile is closed when it goes out of scope, so the bytes are on disk before the caller
    // loads the returned path. Truncate lets a loop reuse one name: a short case must not keep the
    // tail of a longer one written before it.
    QString write(const QByteArray& bytes, const QString& name = QStringLiteral("msg")) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

    QTemporaryDir dir;
};

// Runs load and returns the failure message, or "" when it did not fail.
template <typename Load>
std::string failure(Load load) {
    try {
        load();
    } catch (const frontend::failure& e) {
        // Only frontend::failure is turned into a message. Another exception type leaves the
        // helper and fails the test, so a loader cannot pass by throwing something else.
        return e.what();
    }
    return "";
}

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

struct text_case {
    const char* name;
    QByteArray bytes;
    UItxt expected;
};

TEST_F(catalogue, loadtxt_sections) {
    const UItxt blank_line{{u("a"), u("A\nB\n")}, {u("b"), u("C")}};
    const std::vector<text_case> cases = {
        {"blank line keeps one LF", "#a\nA\nB\n\n#b\nC\n", blank_line},
        {"no blank line", "#a\nA\nB\n#b\nC\n", {{u("a"), u("A\nB")}, {u("b"), u("C")}}},
        {"last text without line ending", "#a\nA\n#b\nC", {{u("a"), u("A")}, {u("b"), u("C")}}},
        {"CR LF", "#a\r\nA\r\nB\r\n\r\n#b\r\nC\r\n", blank_line},
        {"lone CR", "#a\rA\rB\r\r#b\rC\r", blank_line},
        {"CR then CR LF is two line ends", "#a\nx\r\r\ny\n", {{u("a"), u("x\n\ny")}}},
        {"only one LF removed", "#a\nA\n\n\n", {{u("a"), u("A\n\n")}}},
        {"byte-order mark is text", "\xEF\xBB\xBF#a\nA\n", {{u(""), QChar(0xFEFF) + u("#a\nA")}}},
        {"lines before the first key", "one\ntwo\n#a\nA", {{u(""), u("one\ntwo")}, {u("a"), u("A")}}},
        {"\"#\" alone is the empty key", "lead\n#\nmore\n#k\nx\n", {{u(""), u("lead\nmore")}, {u("k"), u("x")}}},
        {"trailing space belongs to the key", "#key \nT\n", {{u("key "), u("T")}}},
        {"key heading two sections", "#a\n1\n#b\n2\n#a\n3\n", {{u("a"), u("1\n3")}, {u("b"), u("2")}}},
        {"space then # is text", "#a\n #x\n", {{u("a"), u(" #x")}}},
        {"key lines without text make no entry", "#a\n#b\nB\n#c", {{u("b"), u("B")}}},
        {"empty line before the first key", "\n#a\nA", {{u(""), u("")}, {u("a"), u("A")}}},
        {"non-ASCII keys and texts",
         "#cl\xC3\xA9\n\xC3\xA7\xC3\xA0 \xE2\x82\xAC\n",
         {{u("cl\xC3\xA9"), u("\xC3\xA7\xC3\xA0 \xE2\x82\xAC")}}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frontend::loadtxt(write(c.bytes)), c.expected);
    }
}

TEST_F(catalogue, refuses_invalid_utf8) {
    const std::vector<std::pair<const char*, QByteArray>> invalid = {
        {"truncated sequence at the end", "#a\nab\xC3"}, {"lone continuation byte", "#a\n\x80\n"},
        {"overlong encoding", "#a\n\xC0\xAF\n"},         {"surrogate", "#a\n\xED\xA0\x80\n"},
        {"beyond U+10FFFF", "#a\n\xF4\x90\x80\x80\n"},   {"invalid byte", "#a\n\xFF\n"},
    };
    for (const auto& [name, bytes] : invalid) {
        SCOPED_TRACE(name);
        const QString path = write(bytes, QStringLiteral("bad.txt"));
        EXPECT_NE(failure([&] { frontend::loadtxt(path); }).find("bad.txt"), std::string::npos);
        // the same bytes inside a JSON string
        const QString json = write(QByteArray("{\"a\":\"") + bytes + "\"}", QStringLiteral("bad.json"));
        EXPECT_NE(failure([&] { frontend::load_json(json); }).find("bad.json"), std::string::npos);
    }
}

TEST_F(catalogue, missing_or_unreadable_file_fails_naming_it) {
    const QString missing = dir.filePath(QStringLiteral("nothere.txt"));
    EXPECT_NE(failure([&] { frontend::loadtxt(missing); }).find("nothere.txt"), std::string::npos);
    EXPECT_NE(failure([&] { frontend::load_json(missing); }).find("nothere.txt"), std::string::npos);
    // a folder where the file should be
    EXPECT_NE(failure([&] { frontend::loadtxt(dir.path()); }), "");
    EXPECT_NE(failure([&] { frontend::load_json(dir.path()); }), "");
}

TEST_F(catalogue, load_json_members) {
    const std::vector<text_case> cases = {
        {"strings",
         R"({"patchtitle": "Patch", "hasherror": "ligne 1\nligne 2"})",
         {{u("patchtitle"), u("Patch")}, {u("hasherror"), u("ligne 1\nligne 2")}}},
        {"name given twice keeps the last",
         R"({"a": "first", "b": "x", "a": "last"})",
         {{u("a"), u("last")}, {u("b"), u("x")}}},
        {"twice, first not a string", R"({"a": 1, "a": "last"})", {{u("a"), u("last")}}},
        {"escapes and UTF-8",
         "{\"\\u00e9t\\u00e9\": \"\xC3\xA9t\xC3\xA9 \\\"\\t\"}",
         {{u("\xC3\xA9t\xC3\xA9"), u("\xC3\xA9t\xC3\xA9 \"\t")}}},
        {"names match exactly",
         R"({"Key": "upper", "key": "lower", "key ": "space"})",
         {{u("Key"), u("upper")}, {u("key"), u("lower")}, {u("key "), u("space")}}},
        {"empty object", " {} \n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frontend::load_json(write(c.bytes, QStringLiteral("msg.json"))), c.expected);
    }
}

TEST_F(catalogue, load_json_refusals) {
    const std::vector<std::pair<QByteArray, const char*>> refused = {
        // document, a word the message must hold
        {"\xEF\xBB\xBF{\"a\": \"b\"}", "BOM"},
        {"", "JSON"},
        {"{\"a\": \"b\",}", "JSON"},
        {"{\"a\": \"b\"} x", "JSON"},
        {"{\"a\": \"b\"", "JSON"},
        {"[\"a\", \"b\"]", "objet"},
        {"\"text\"", "msg.json"},  // Qt reads no scalar document
        {"{\"count\": 3}", "\"count\""},
        {"{\"nothing\": null}", "\"nothing\""},
        {"{\"a\": \"b\", \"nested\": {\"c\": \"d\"}}", "\"nested\""},
        {"{\"list\": [\"x\"]}", "\"list\""},
    };
    for (const auto& [bytes, word] : refused) {
        SCOPED_TRACE(bytes.toStdString());
        const QString path = write(bytes, QStringLiteral("msg.json"));
        const std::string message = failure([&] { frontend::load_json(path); });
        EXPECT_NE(message.find(word), std::string::npos) << message;
        EXPECT_NE(message.find("msg.json"), std::string::npos) << message;
    }
}

TEST_F(catalogue, lookup) {
    // The key of the first section is "key " with its trailing space. That makes plain "key" an
    // absent name below, beside one that differs only in case.
    const UItxt texts = frontend::loadtxt(write("#key \nspaced\n#gamename\nJeu.cia\n"));
    EXPECT_EQ(frontend::lookup(texts, u("gamename")), u("Jeu.cia"));
    EXPECT_EQ(frontend::lookup(texts, u("key ")), u("spaced"));
    for (const char* absent : {"key", "Gamename", "dlcname", ""}) {
        SCOPED_TRACE(absent);
        // The message must quote the name looked up. For the empty name the text searched for is
        // therefore two quotes in a row.
        EXPECT_NE(failure([&] { frontend::lookup(texts, u(absent)); }).find('"' + std::string(absent) + '"'),
                  std::string::npos);
    }
}

}  // namespace
