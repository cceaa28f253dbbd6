// The hash checks: any input gives a list of failures without failing (the
// file is open and readable), reading only what the file holds, whether the
// checker reads the file itself (a dump) or is fed it by the read-back of an
// output, in chunks of any size.
#include <cstdlib>

#include "dump/dumplayout.hpp"
#include "dump/hashcheck.hpp"
#include "engine/error.hpp"
#include "engine/integrity.hpp"
#include "memfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::memfile file(data, size);
    try {
        const engine::hash_failures dump = engine::check_dump_hashes(file.path());
        for (const std::string& s : dump)
            if (s.empty()) std::abort();
        // fed as the read-back feeds it, in uneven chunks
        const engine::detail::dump_file f(file.path());
        engine::detail::hash_check check(f, engine::detail::hash_check::mode::output);
        if (check.active() != engine::presents_as_cia_for_checks(file.path())) std::abort();
        const std::size_t step = 1 + size % 4099;
        for (std::size_t at = 0; at < size; at += step) check.feed(at, data + at, at + step < size ? step : size - at);
        const engine::hash_failures output = check.finish();
        // a file that presents itself as a CIA (and not as a cartridge image) is checked alike both ways
        if (check.active() && !engine::detail::is_ncsd(f) && output != dump) std::abort();
    } catch (...) {
        std::abort();
    }
    return 0;
}
