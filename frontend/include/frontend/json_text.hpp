// A text as a JSON string: quoted, with quotes, backslashes and control
// characters escaped. Plain C++ (no Qt), for what writes JSON for the web
// page: the edition's description and the module's results.
#pragma once

#include <string>
#include <string_view>

namespace frontend {

inline std::string json_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out + '"';
}

}  // namespace frontend
