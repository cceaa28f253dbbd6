// The game-patching folders (engine/gamefolder.hpp), laid out as Luma3DS's
// and the emulators' own guides give them.
#include "engine/gamefolder.hpp"

#include <cstdio>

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

executable_difference compare_executables(const executable& original, const executable& translated) {
    executable_difference d;
    const bool had = original.find(".code") != nullptr;
    const bool has = translated.find(".code") != nullptr;
    d.code = had != has || (has && code_bin(original) != code_bin(translated));
    d.banner = !same_file(original, translated, "banner");
    d.icon = !same_file(original, translated, "icon");
    return d;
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
    return plan;
}

}  // namespace engine
