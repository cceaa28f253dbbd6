// Sectioned catalogue loading. Whenever loadtxt accepts a file, its map must
// equal what a plain byte-level reading of the format gives.
#include <QString>
#include <cstdlib>
#include <map>
#include <string>

#include "frontend/catalogue.hpp"
#include "frontend/failure.hpp"
#include "memfile.hpp"

namespace {

// The format read on bytes: line ends to LF, "#" lines start sections, every
// other line (with its LF) goes to the current key, one final LF removed.
std::map<std::string, std::string> reference(std::string text) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            lf += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            lf += text[i];
        }
    }
    std::map<std::string, std::string> out;
    std::string key;
    for (std::size_t start = 0; start < lf.size();) {
        std::size_t end = lf.find('\n', start);
        end = end == std::string::npos ? lf.size() : end + 1;
        const std::string line = lf.substr(start, end - start);
        start = end;
        if (line[0] == '#') {
            key = line.substr(1);
            if (!key.empty() && key.back() == '\n') key.pop_back();
        } else {
            out[key] += line;
        }
    }
    for (auto& [k, v] : out)
        if (!v.empty() && v.back() == '\n') v.pop_back();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::memfile file(data, size);
    frontend::UItxt map;
    try {
        map = frontend::loadtxt(QString::fromStdString(file.path()));
    } catch (const frontend::failure&) {
        return 0;
    }
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : map) {
        if (k.contains(QLatin1Char('\n')) || k.contains(QLatin1Char('\r')) || v.contains(QLatin1Char('\r')))
            std::abort();
        got[k.toStdString()] = v.toStdString();
    }
    if (got != reference(std::string(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
