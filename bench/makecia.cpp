// makecia ROMFS OUT: the smallest CIA file the engine reads around a RomFS of
// its own: a 64-byte header and no certificate chain, ticket, TMD or meta
// region, then one NCCH content that holds ROMFS, as it is, from its second
// media unit (test_support::cia, testkit's writer; no hash to hold). For the
// benchmarks and checks that bring a large RomFS, such as makedelta's
// old.romfs (bench/bench_apply.sh, bench/bench_web_page.sh,
// tests/windows/wine_checks.sh).
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "testkit/ciafixture.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: makecia ROMFS OUT\n");
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) throw std::runtime_error(std::string("cannot open ") + argv[1]);
        const test_support::bytes romfs{std::istreambuf_iterator<char>(in), {}};
        test_support::cia c;
        c.headsize = 64;
        c.certsize = 0;
        c.ticketsize = 0;
        c.tmdsize = 0;
        c.meta.clear();
        c.contents = {test_support::content(romfs)};
        const test_support::bytes file = c.build();
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        out.close();
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "makecia: %s\n", e.what());
        return 1;
    }
    return 0;
}
