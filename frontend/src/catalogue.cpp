#include "frontend/catalogue.hpp"

#include "frontend/failure.hpp"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringDecoder>

namespace frontend {

namespace {

std::string quoted(const QString& text) { return '"' + text.toStdString() + '"'; }

QByteArray read_whole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(cannot_read("le catalogue", path));
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        fail(cannot_read("le catalogue", path));
    }
    return bytes;
}

// Strict UTF-8: a truncated sequence at the end is an error too (stateless),
// and a leading byte-order mark is kept as the character U+FEFF.
QString decode_utf8(const QByteArray& bytes, const QString& path) {
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        fail("le catalogue " + quoted(path) + " n'est pas en UTF-8 valide");
    }
    return text;
}

}  // namespace

// Sectioned text:
//   text    := line*            every CR LF and lone CR read as LF
//   line    := "#" key LF       starts the section of key (key may be empty)
//            | other-line LF    appended, LF included, to the current section
//   The last line may lack its LF. Lines before the first "#" line belong to
//   the empty key; a key heading several sections collects all their lines in
//   file order; finally one trailing LF is removed from every text.
UItxt loadtxt(const QString& path) {
    QString text = decode_utf8(read_whole(path), path);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));

    UItxt catalogue;
    QString key;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        end = end < 0 ? text.size() : end + 1;  // the line keeps its LF
        const QStringView line = QStringView(text).sliced(start, end - start);
        start = end;
        if (line.startsWith(QLatin1Char('#'))) {
            QStringView name = line.sliced(1);
            if (name.endsWith(QLatin1Char('\n'))) {
                name.chop(1);
            }
            key = name.toString();
        } else {
            catalogue[key] += line;
        }
    }
    for (auto& [name, value] : catalogue) {
        if (value.endsWith(QLatin1Char('\n'))) {
            value.chop(1);
        }
    }
    return catalogue;
}

UItxt load_json(const QString& path) {
    const QByteArray bytes = read_whole(path);
    // Qt's reader would skip a byte-order mark; the catalogue format has none.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        fail("le catalogue " + quoted(path) + " commence par une marque d'ordre des octets (BOM)");
    }
    decode_utf8(bytes, path);

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        fail("le catalogue " + quoted(path) + " n'est pas du JSON valide (" + error.errorString().toStdString() +
             ", position " + std::to_string(error.offset) + ")");
    }
    if (!document.isObject()) {
        fail("le catalogue " + quoted(path) + " n'est pas un objet JSON");
    }
    // Of two members with the same name the reader keeps the last.
    const QJsonObject object = document.object();
    UItxt catalogue;
    for (auto member = object.begin(); member != object.end(); ++member) {
        if (!member.value().isString()) {
            fail("le catalogue " + quoted(path) + " : la valeur de la clé " + quoted(member.key()) +
                 " n'est pas un texte");
        }
        catalogue[member.key()] = member.value().toString();
    }
    return catalogue;
}

QString lookup(const UItxt& catalogue, const QString& key) {
    const auto found = catalogue.find(key);
    if (found == catalogue.end()) {
        fail("clé absente du catalogue : " + quoted(key));
    }
    return found->second;
}

}  // namespace frontend
