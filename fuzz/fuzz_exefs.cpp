// The executable part of an NCCH container and the backward LZ form of its
// code: any input, taken as a head (a CIA or cartridge image up to its
// ExeFS) and as a stored .code, is read or refused with an engine error, and
// a decompressed code keeps within its limit.
#include <cstdlib>
#include <span>

#include "engine/error.hpp"
#include "engine/exefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    try {
        const engine::executable x = engine::read_executable(input);
        std::uint64_t held = 0;
        for (const engine::exefs_file& f : x.files) held += f.data.size();
        if (held > engine::exefs_limit) std::abort();
        if (x.find(".code") != nullptr && engine::code_bin(x).size() > engine::code_limit) std::abort();
    } catch (const engine::error&) {
    } catch (...) {
        std::abort();
    }
    try {
        const engine::bytes code = engine::decompress_code(input);
        if (code.size() > engine::code_limit || code.size() < size) std::abort();
    } catch (const engine::error&) {
    } catch (...) {
        std::abort();
    }
    return 0;
}
