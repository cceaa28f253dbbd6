// Linux: Debian's bsdiff, bspatch, bzip2 and openssl commands, on files in a
// temporary folder.
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/digest.hpp"
#include "tempfolder.hpp"
#include "tools.hpp"

namespace test_support {

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    // system gives a wait status, not the exit code: on Linux an exit with 1 arrives as 256. A
    // shell ended by a signal counts as -1, so callers that compare with 0 see a failure.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Keeps spaces and shell characters literal. The path itself must hold no single quote, which
// would end the quoting.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

bytes bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated) {
    temp_folder dir;
    write_file(dir.file("old"), old);
    write_file(dir.file("new"), updated);
    if (run("bsdiff " + quoted(dir.file("old")) + " " + quoted(dir.file("new")) + " " + quoted(dir.file("delta"))) != 0)
        throw std::runtime_error("bsdiff failed");
    // The returned bytes are built before dir is destroyed, and the files with it.
    return read_file(dir.file("delta"));
}

std::optional<bytes> bspatch(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch) {
    temp_folder dir;
    write_file(dir.file("old"), old);
    write_file(dir.file("delta"), patch);
    // The command takes the output name between the old file and the patch. A refusal is an
    // expected answer here, hence an empty result and no message, where bsdiff throws.
    if (run("bspatch " + quoted(dir.file("old")) + " " + quoted(dir.file("new")) + " " + quoted(dir.file("delta")) +
            " 2>/dev/null") != 0)
        return std::nullopt;
    return read_file(dir.file("new"));
}

bytes bzip2(std::span<const std::uint8_t> data, int level) {
    temp_folder dir;
    write_file(dir.file("in"), data);
    // level goes into the option as it is, so it has to be 1 to 9.
    if (run("bzip2 -" + std::to_string(level) + " -c " + quoted(dir.file("in")) + " > " + quoted(dir.file("out"))) != 0)
        throw std::runtime_error("bzip2 failed");
    return read_file(dir.file("out"));
}

std::optional<bytes> bunzip2(std::span<const std::uint8_t> stream) {
    temp_folder dir;
    write_file(dir.file("in.bz2"), stream);
    // A stream that breaks midway can leave decoded bytes in out; the exit status decides, and
    // they are dropped.
    if (run("bzip2 -dc " + quoted(dir.file("in.bz2")) + " > " + quoted(dir.file("out")) + " 2>/dev/null") != 0)
        return std::nullopt;
    return read_file(dir.file("out"));
}

std::optional<bytes> aes128_cbc(std::span<const std::uint8_t> plain, const std::array<std::uint8_t, 16>& key,
                                const std::array<std::uint8_t, 16>& iv, bool pad) {
    temp_folder dir;
    write_file(dir.file("plain"), plain);
    // The key and iv are passed directly in hex, so no password or salt is involved and the output
    // is cipher text alone. With -nopad a length such as 17, not a multiple of 16, makes the
    // command fail.
    const std::string cmd = "openssl enc -aes-128-cbc" + std::string(pad ? "" : " -nopad") + " -K " +
                            engine::detail::to_hex(key) + " -iv " + engine::detail::to_hex(iv) + " -in " +
                            quoted(dir.file("plain")) + " -out " + quoted(dir.file("cipher")) + " 2>/dev/null";
    if (run(cmd) != 0) return std::nullopt;
    return read_file(dir.file("cipher"));
}

}  // namespace test_support
