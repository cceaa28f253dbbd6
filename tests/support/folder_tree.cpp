#include "folder_tree.hpp"

#include <algorithm>
#include <filesystem>
#include <span>
#include <vector>

#include "engine/exefs.hpp"
#include "tempfolder.hpp"
#include "tools.hpp"

namespace test_support {

std::map<std::string, bytes> tree_of(const std::string& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, bytes> out;
    if (!fs::exists(fspath(folder))) return out;
    for (const auto& e : fs::recursive_directory_iterator(fspath(folder))) {
        const std::string rel = utf8(fs::relative(e.path(), fspath(folder)).generic_u8string());
        if (e.is_directory())
            out[rel + "/"] = {};
        else
            out[rel] = read_file(utf8(e.path()));
    }
    return out;
}

std::map<std::string, bytes> translation_folder(engine::folder_form f, const translation& t) {
    std::map<std::string, bytes> out;
    const auto with_folders = [&out](const std::string& path, bytes data) {
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            out[path.substr(0, slash + 1)] = {};
        out[path] = std::move(data);
    };
    for (const testkit::tree_file& file : t.translated_files)
        for (const std::vector<std::string>* list : {&t.changed, &t.added})
            if (std::find(list->begin(), list->end(), file.path) != list->end())
                with_folders("romfs/" + file.path, file.data);
    if (f == engine::folder_form::emulator) {
        for (const std::string& gone : t.removed) with_folders("romfs_ext/" + gone + ".stub", {});
        with_folders("exefs/code.bin", t.translated_code);
        with_folders("exefs/banner.bnr",
                     engine::read_executable(std::span<const std::uint8_t>(t.translated)).find("banner")->data);
    } else {
        with_folders("code.bin", t.translated_code);
    }
    return out;
}

}  // namespace test_support
