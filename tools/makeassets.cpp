// makeassets <edition> <release-dir>
//
// Draws the edition's pictures into <release-dir>/UI and synthesises the sound
// cues into <release-dir>/sound. The output depends on nothing but the
// edition name.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "assets.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: makeassets <edition> <release-dir>\n");
        return 2;
    }
    try {
        const std::filesystem::path release = argv[2];
        assets::write_pictures(argv[1], release / "UI");
        assets::write_sounds(release / "sound");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "makeassets: %s\n", e.what());
        return 1;
    }
    return 0;
}
