// The verdict on a refused dump: any input gives one of the verdicts, for
// either row, without failing (the file is open and readable), and reading
// only what the file holds.
#include <cstdlib>

#include "engine/error.hpp"
#include "engine/inspect.hpp"
#include "memfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::memfile file(data, size);
    for (const engine::target t : {engine::target::game, engine::target::dlc}) {
        try {
            const engine::inspection found = engine::inspect_dump(file.path(), t);
            // a title ID is read only from an NCCH header the file holds
            if (found.title_id && size < 0x200) std::abort();
            if (engine::verdict_word(found.verdict) == nullptr) std::abort();
        } catch (...) {
            std::abort();
        }
    }
    return 0;
}
