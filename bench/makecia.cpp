// makecia ROMFS OUT: a CIA file whose one content holds ROMFS, as it is, as
// its RomFS: the test fixture's layout (test_support::cia, testkit), with no
// TMD, so no hash to hold. For the checks that bring their own RomFS, such
// as makedelta's old.romfs (tests/windows/wine_checks.sh).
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
