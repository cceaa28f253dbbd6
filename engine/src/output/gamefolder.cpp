// The game-patching folders (engine/gamefolder.hpp), laid out as Luma3DS's
// and the emulators' own guides give them.
#include "engine/gamefolder.hpp"

#include <cstdio>
#include <map>
#include <set>

#include "engine/error.hpp"

namespace engine {
namespace {

constexpr std::uint32_t kind_game = 0x00040000;
constexpr std::uint32_t kind_update = 0x0004000E;

bool same_file(const executable& a, const executable& b, std::string_view name) {
    const exefs_file* x = a.find(name);
    const exefs_file* y = b.find(name);
    if (x == nullptr || y == nullptr) return x == y;
    return x->data == y->data;
}

// The extended header as the loader of form f reads it.
bytes loaded_exheader(folder_form f, const executable& x) {
    bytes b = x.extended_header;
    if (f == folder_form::emulator) b.insert(b.end(), x.access_descriptor.begin(), x.access_descriptor.end());
    return b;
}

void set_compressed(bytes& exheader, bool compressed) {
    if (exheader.size() <= code_flags_at) return;
    exheader[code_flags_at] = static_cast<std::uint8_t>((exheader[code_flags_at] & ~code_compressed_flag) |
                                                        (compressed ? code_compressed_flag : 0));
}

// c without letter case, in the scripts a game's names use (case_clash).
char32_t folded(char32_t c) {
    if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F) || (c >= 0xFF21 && c <= 0xFF3A))
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    // Latin Extended-A pairs each capital with the small letter after it,
    // shifted by one from 0x139 to 0x148 and from 0x179 to 0x17E
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) != 0 ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    return c;
}

// path without letter case: its UTF-8 read as code points, folded, written
// back (any byte that starts no sequence kept as it is).
std::u32string without_case(const std::string& path) {
    std::u32string out;
    for (std::size_t i = 0; i < path.size();) {
        const auto b = static_cast<unsigned char>(path[i]);
        const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n && i + k < path.size(); ++k)
            c = c << 6 | (static_cast<unsigned char>(path[i + k]) & 0x3F);
        out.push_back(folded(c));
        i += n;
    }
    return out;
}

// Calls f with path and each folder on its way: "a", "a/b", "a/b/c.bin".
template <typename F>
void each_step(const std::string& path, F f) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        f(path.substr(0, slash));
    f(path);
}

// The RomFS path a folder's file stands for: romfs/<path>, romfs_ext/<path>.stub.
std::optional<std::string> romfs_path_of(const folder_file& file) {
    if (file.what == folder_file::kind::romfs || file.what == folder_file::kind::stub) return file.source.path;
    return std::nullopt;
}

}  // namespace

std::uint64_t base_title(std::uint64_t title_id) {
    if (title_id >> 32 == kind_update) return std::uint64_t{kind_game} << 32 | (title_id & 0xFFFFFFFF);
    return title_id;
}

std::string title_folder(folder_form f, std::uint64_t title_id) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(base_title(title_id)));
    return std::string(f == folder_form::luma ? "luma/titles/" : "load/mods/") + digits;
}

executable_difference compare_executables(folder_form f, const executable& original, const executable& translated) {
    executable_difference d;
    const bool had = original.find(".code") != nullptr;
    const bool has = translated.find(".code") != nullptr;
    d.code = had != has || (has && code_bin(original) != code_bin(translated));
    d.banner = !same_file(original, translated, "banner");
    d.icon = !same_file(original, translated, "icon");
    bytes installed = loaded_exheader(f, original);
    bytes given = loaded_exheader(f, translated);
    // as the loader takes them: the flag read only for the installed .code
    set_compressed(given, d.code ? false : original.code_compressed);
    if (d.code) set_compressed(installed, false);
    d.exheader = given != installed;
    return d;
}

bytes exheader_bin(folder_form f, const executable& original, const executable& translated, bool code_bin_given) {
    if (f == folder_form::emulator && translated.access_descriptor.empty())
        fail("the translation has no access descriptor, which the emulator reads with the extended header");
    bytes b = loaded_exheader(f, translated);
    set_compressed(b, code_bin_given ? false : original.code_compressed);
    return b;
}

folder_plan plan_folder(folder_form f, const romfs_difference& romfs, const executable_difference& exefs) {
    using kind = folder_file::kind;
    folder_plan plan;
    for (const romfs_change& c : romfs.differing) plan.files.push_back({"romfs/" + c.file.path, kind::romfs, c.file});
    for (const romfs_file& gone : romfs.removed) {
        if (f == folder_form::emulator)
            plan.files.push_back({"romfs_ext/" + gone.path + ".stub", kind::stub, gone});
        else
            plan.not_expressible.push_back(gone);
    }
    const std::string exefs_folder = f == folder_form::emulator ? "exefs/" : "";
    if (exefs.code) plan.files.push_back({exefs_folder + "code.bin", kind::code, {}});
    if (f == folder_form::emulator) {
        if (exefs.banner) plan.files.push_back({"exefs/banner.bnr", kind::banner, {}});
        if (exefs.icon) plan.files.push_back({"exefs/icon.bin", kind::icon, {}});
    }
    if (exefs.exheader) plan.files.push_back({"exheader.bin", kind::exheader, {}});
    return plan;
}

std::optional<name_clash> case_clash(const folder_plan& plan, const std::vector<romfs_file>& original,
                                     const std::vector<romfs_file>& translated) {
    // every path the loader may look up, by its form without case
    std::map<std::u32string, std::set<std::string>> seen;
    auto note = [&](const std::string& path) {
        each_step(path, [&](const std::string& step) { seen[without_case(step)].insert(step); });
    };
    for (const std::vector<romfs_file>* tree : {&original, &translated})
        for (const romfs_file& file : *tree) note(file.path);
    for (const folder_file& file : plan.files)
        if (const auto path = romfs_path_of(file)) note(*path);
    std::optional<name_clash> clash;
    for (const folder_file& file : plan.files) {
        const auto path = romfs_path_of(file);
        if (!path) continue;
        each_step(*path, [&](const std::string& step) {
            if (clash) return;
            for (const std::string& other : seen.at(without_case(step)))
                if (other != step) {
                    clash = name_clash{file.path.substr(0, file.path.find('/') + 1) + step, other};
                    return;
                }
        });
        if (clash) break;
    }
    return clash;
}

}  // namespace engine
