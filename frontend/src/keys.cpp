#include "frontend/keys.hpp"

#include <cstring>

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

}  // namespace frontend
