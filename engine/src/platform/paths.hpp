// Paths are UTF-8 text everywhere in the engine. std::filesystem::path built
// from a plain std::string would read it in the system's narrow encoding
// (the ANSI code page on Windows), so every conversion goes through these.
#pragma once

#include <filesystem>
#include <string>

namespace engine::detail {

inline std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace engine::detail
