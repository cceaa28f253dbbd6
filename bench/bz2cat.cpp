// bz2cat [-j threads | -plain] file: decodes one bzip2 stream held in memory,
// as the delta applier does, and writes the bytes to standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "bzip2/bz2par.hpp"
#include "bzip2/bz2reader.hpp"
#include "engine/error.hpp"

// Collects options up to the last argument, loads that file whole, then pulls decoded bytes from a
// reader through a 1 MiB buffer. Returns 2 on bad usage, 1 when reading, decoding or writing
// fails.
int main(int argc, char** argv) {
    unsigned threads = 0;
    bool plain = false;
    int i = 1;
    for (; i < argc - 1; ++i) {
        if (std::strcmp(argv[i], "-plain") == 0) {
            plain = true;
        } else if (std::strcmp(argv[i], "-j") == 0 && i + 1 < argc - 1) {
            threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            break;
        }
    }
    // Also catches a run without arguments: i is 1, argc - 1 is 0.
    if (i != argc - 1) {
        std::fprintf(stderr, "usage: bz2cat [-j threads | -plain] file\n");
        return 2;
    }
    std::vector<std::uint8_t> stream;
    std::ifstream in(argv[i], std::ios::binary | std::ios::ate);
    if (in) {
        // Opened at the end, so the position is the size.
        stream.resize(static_cast<std::size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    // Catches a failed open and a short read alike.
    if (!in) {
        std::fprintf(stderr, "bz2cat: cannot read %s\n", argv[i]);
        return 1;
    }
    try {
        // -plain wins over -j, whose count then goes unused.
        const auto reader =
            plain ? engine::detail::open_bz2(stream) : engine::detail::open_bz2_parallel(stream, threads);
        std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
        for (;;) {
            const std::size_t n = reader->read(buffer.data(), buffer.size());
            if (n > 0 && std::fwrite(buffer.data(), 1, n, stdout) != n) return 1;
            // A short read means the end; output of exactly 1 MiB takes a second read returning 0.
            if (n < buffer.size()) break;
        }
    } catch (const engine::error& e) {
        std::fprintf(stderr, "bz2cat: %s\n", e.what());
        return 1;
    }
    // Bytes still buffered may fail to be written only here.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
