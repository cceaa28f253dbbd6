// What the POSIX and Windows systems share of folders, through
// std::filesystem: what a path names, a folder's names, the temporary
// folder, removing a tree. A web page's worker has its own
// (platform_web.cpp): the page's folders are no files of the module's.
#include <filesystem>
#include <system_error>

#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace engine::platform {

namespace fs = std::filesystem;

entry_kind kind_of(const std::string& path) noexcept {
    try {
        std::error_code ec;
        const fs::file_type type = fs::symlink_status(detail::utf8_path(path), ec).type();
        if (type == fs::file_type::not_found || type == fs::file_type::none) return entry_kind::none;
        if (ec) return entry_kind::none;
        if (type == fs::file_type::regular) return entry_kind::file;
        if (type == fs::file_type::directory) return entry_kind::folder;
        return entry_kind::other;
    } catch (...) {  // out of memory
        return entry_kind::none;
    }
}

std::vector<std::string> folder_names(const std::string& folder) noexcept {
    std::vector<std::string> names;
    try {
        std::error_code ec;
        const fs::path where = folder.empty() ? fs::path(".") : detail::utf8_path(folder);
        for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(detail::utf8_text(it->path().filename()));
    } catch (...) {  // out of memory: what was listed
    }
    return names;
}

std::string temporary_folder() noexcept {
    try {
        std::error_code ec;
        const fs::path temp = fs::temp_directory_path(ec);
        return ec ? std::string() : detail::utf8_text(temp);
    } catch (...) {
        return {};
    }
}

void remove_tree(const std::string& path) noexcept {
    try {
        std::error_code ec;
        fs::remove_all(detail::utf8_path(path), ec);
    } catch (...) {  // out of memory: what is left stays
    }
}

}  // namespace engine::platform
