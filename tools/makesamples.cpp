// makesamples <edition> <dump-dir> <piece-dir>
//
// Writes the sample dumps of one edition into <dump-dir> ("jeu-de-base.cia",
// "dlc.cia", and "jeu-de-base.3ds": the base game as a cartridge image) and what a patch maker starts from into <piece-dir>: the RomFS
// before and after translation ("game.romfs", "game-fr.romfs", "dlc.romfs",
// "dlc-fr.romfs") and the segments around the translated RomFS ("head.bin",
// "foot.bin", "dlchead.bin", "dlcfoot.bin"). Prints the MD5 of each RomFS to
// patch and of each patched CIA:
//   game <md5>
//   dlc <md5>
//   patched-game <md5>
//   patched-dlc <md5>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "samples.hpp"

namespace {

void write(const std::filesystem::path& path, const samples::bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

samples::bytes joined(const samples::dump& d) {
    samples::bytes all = d.head;
    all.insert(all.end(), d.new_romfs.begin(), d.new_romfs.end());
    all.insert(all.end(), d.foot.begin(), d.foot.end());
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: makesamples <edition> <dump-dir> <piece-dir>\n");
        return 2;
    }
    try {
        const auto s = samples::make(argv[1]);
        const std::filesystem::path dumps = argv[2], pieces = argv[3];
        std::filesystem::create_directories(dumps);
        std::filesystem::create_directories(pieces);
        write(dumps / "jeu-de-base.cia", s.game.cia);
        write(dumps / "dlc.cia", s.dlc.cia);
        write(dumps / "jeu-de-base.3ds", s.game.cci);
        write(pieces / "game.romfs", s.game.romfs);
        write(pieces / "game-fr.romfs", s.game.new_romfs);
        write(pieces / "head.bin", s.game.head);
        write(pieces / "foot.bin", s.game.foot);
        write(pieces / "dlc.romfs", s.dlc.romfs);
        write(pieces / "dlc-fr.romfs", s.dlc.new_romfs);
        write(pieces / "dlchead.bin", s.dlc.head);
        write(pieces / "dlcfoot.bin", s.dlc.foot);
        std::printf("game %s\ndlc %s\npatched-game %s\npatched-dlc %s\n", samples::md5_hex(s.game.romfs).c_str(),
                    samples::md5_hex(s.dlc.romfs).c_str(), samples::md5_hex(joined(s.game)).c_str(),
                    samples::md5_hex(joined(s.dlc)).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "makesamples: %s\n", e.what());
        return 1;
    }
    return 0;
}
