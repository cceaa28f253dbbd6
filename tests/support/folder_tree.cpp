/*
 * Gives two maps of the same shape, path to bytes, so that a test can compare them directly: one
 * read from a folder on disk, the other worked out from the fixture's translation. Both list
 * folders as entries of their own, so a missing or surplus empty folder shows up as a difference
 * too.
 */
#include "folder_tree.hpp"

#include <algorithm>
#include <filesystem>
#include <span>
#include <string_view>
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

std::map<std::string, bytes> translation_folder(engine::folder_form f, const translation& t, bool compressed,
                                                code_change change) {
    std::map<std::string, bytes> out;
    // Adds the entry of each folder above the file first, as tree_of would list them:
    // "romfs/a/b.bin" gives "romfs/", "romfs/a/" and then the file.
    const auto with_folders = [&out](const std::string& path, bytes data) {
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            out[path.substr(0, slash + 1)] = {};
        out[path] = std::move(data);
    };
    // A translated file on neither list is left out.
    for (const testkit::tree_file& file : t.translated_files)
        for (const std::vector<std::string>* list : {&t.changed, &t.added})
            if (std::find(list->begin(), list->end(), file.path) != list->end())
                with_folders("romfs/" + file.path, file.data);
    const bool code = t.translated_code != t.original_code;
    if (f == engine::folder_form::emulator) {
        for (const std::string& gone : t.removed) with_folders("romfs_ext/" + gone + ".stub", {});
        if (code) with_folders("exefs/code.bin", t.translated_code);
        // The emulator's form holds the banner even when the code is unchanged.
        with_folders("exefs/banner.bnr",
                     engine::read_executable(std::span<const std::uint8_t>(t.translated)).find("banner")->data);
    } else if (code) {
        with_folders("code.bin", t.translated_code);
    }
    // A changed extended header as the loader reads it, whole (the emulator
    // with the access descriptor behind it), its flag saying how the code the
    // loader gets is stored: code.bin decompressed, or the installed game's.
    if (change != code_change::in_place) {
        // The magic stands 0x100 bytes into its header, so stepping back gives the header's start:
        // found at 0x2100, the header is at 0x2000 and the extended header at 0x2200.
        const std::size_t ncch =
            std::string_view(reinterpret_cast<const char*>(t.translated.data()), t.translated.size()).find("NCCH") -
            0x100;
        const std::size_t length = f == engine::folder_form::emulator ? 0x800 : 0x400;
        bytes exheader(t.translated.begin() + static_cast<std::ptrdiff_t>(ncch + 0x200),
                       t.translated.begin() + static_cast<std::ptrdiff_t>(ncch + 0x200 + length));
        // The flag is set only when no code.bin is expected and the game's own code is compressed.
        exheader[0x0D] = !code && compressed ? 0x01 : 0x00;
        with_folders("exheader.bin", exheader);
    }
    return out;
}

}  // namespace test_support
