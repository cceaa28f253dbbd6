#include "frontend/keys.hpp"

#include <cstring>
#include <sstream>

namespace frontend {

const char* rejection_key(engine::verdict v, engine::target t) {
    const bool game = t == engine::target::game;
    switch (v) {
        case engine::verdict::not_a_dump:
        case engine::verdict::bad_decryption:
            return "baddumperror";
        case engine::verdict::encrypted_cia:
        case engine::verdict::encrypted:
            return "encryptederror";
        case engine::verdict::seed:
            return "seederror";
        case engine::verdict::update:
            return game ? "updateerror" : "baseindlcerror";
        case engine::verdict::dlc:
            return game ? "dlcinbaseerror" : "hasherror";
        case engine::verdict::game:
            return game ? "hasherror" : "baseindlcerror";
        case engine::verdict::damaged:
            return "damageddumperror";
        case engine::verdict::other_version:
            return "hasherror";
    }
    return "hasherror";
}

const char* output_key(engine::fault f, engine::target t) {
    switch (f) {
        case engine::fault::disk_full:
            return "diskfullerror";
        case engine::fault::read_only:
            return "readonlyerror";
        case engine::fault::too_large:
            return "toolargeerror";
        case engine::fault::broken_patch:
            return "brokenpatcherror";
        case engine::fault::output_is_input:
            return "samefileerror";
        case engine::fault::dump_unreadable:
            return "dumpgoneerror";
        case engine::fault::dump_changed:
            return "dumpchangederror";
        case engine::fault::name_clash:
            return "caseclasherror";
        case engine::fault::other:
            break;
    }
    return t == engine::target::game ? "unknowngamepatcherror" : "unknowndlcpatcherror";
}

const char* patch_key(engine::patch_verdict v) {
    return v == engine::patch_verdict::other_key ? "patchkeyerror" : "patcherror";
}

const char* fallback_key(const char* key, engine::target t) {
    if (std::strcmp(key, "patchkeyerror") == 0) return "patcherror";
    for (const char* dump_key :
         {"encryptederror", "seederror", "baddumperror", "updateerror", "dlcinbaseerror", "baseindlcerror",
          "damageddumperror", "otherregionerror", "othertitleerror", "otherrevisionerror", "hasherror"})
        if (std::strcmp(key, dump_key) == 0) return "hasherror";
    return output_key(engine::fault::other, t);
}

dump_identity parse_dump_identity(const std::string& setting) {
    dump_identity d;
    std::istringstream in(setting);
    std::string id, version, code;
    if (!(in >> id >> version >> code)) return d;
    if (id != "-") d.title_id = std::stoull(id, nullptr, 16);
    if (version != "-") {
        unsigned major = 0, minor = 0, micro = 0;
        char dot = 0;
        std::istringstream v(version);
        v >> major >> dot >> minor;
        if (v >> dot) v >> micro;
        d.version = static_cast<std::uint16_t>((major & 0x3F) << 10 | (minor & 0x3F) << 4 | (micro & 0xF));
    }
    if (code != "-") d.product_code = code;
    return d;
}

dump_refusal refusal_for(const engine::inspection& found, engine::target t, const dump_identity& expected) {
    if (found.verdict != engine::verdict::other_version) return {rejection_key(found.verdict, t), {}, {}};
    // The title a CIA installs; a cartridge image's program.
    const std::optional<std::uint64_t> title = found.installed_title_id ? found.installed_title_id : found.title_id;
    if (expected.title_id && title && *title != *expected.title_id) {
        const auto theirs = engine::product_region(found.product_code);
        const auto ours = engine::product_region(expected.product_code);
        if (theirs && ours && *theirs != *ours) return {"otherregionerror", region_name(*theirs), region_name(*ours)};
        return {"othertitleerror", {}, {}};
    }
    if (expected.version && found.title_version && *found.title_version != *expected.version)
        return {"otherrevisionerror", engine::version_text(*found.title_version),
                engine::version_text(*expected.version)};
    return {"hasherror", {}, {}};
}

const char* region_name(char letter) {
    switch (letter) {
        case 'J':
            return "japonaise";
        case 'E':
            return "américaine";
        case 'P':
            return "européenne";
        case 'K':
            return "coréenne";
        case 'C':
            return "chinoise";
        case 'W':
            return "taïwanaise";
        default:
            return "";
    }
}

}  // namespace frontend
