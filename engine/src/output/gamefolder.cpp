// The game-patching folders (engine/gamefolder.hpp), laid out as Luma3DS's
// and the emulators' own guides give them.
#include "engine/gamefolder.hpp"

#include <cstdio>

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

}  // namespace engine
