/*
 * Gives each test a folder of its own and helpers that move whole files, UTF-8 names and made-up
 * bytes in and out of it. Names stay UTF-8 strings and become paths through fspath, so the folder
 * and the file helpers mean the same file by the same string. The folder goes with its temp_folder
 * object, so what a test needs from it has to be read before that.
 */
#include "tempfolder.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace test_support {

std::filesystem::path fspath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

temp_folder::temp_folder() {
    // a new name until one is free: creating the folder is what claims it
    thread_local std::mt19937_64 names{std::random_device{}()};
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = base / ("enginetest." + std::to_string(names()));
        // False without an exception means the name is already taken, and the next one is tried;
        // other failures throw.
        if (std::filesystem::create_directory(candidate)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no free name for a temporary folder in " + utf8(base));
}

temp_folder::~temp_folder() {
    std::error_code ec;
    // Without the owner's rights the folder can be neither listed nor emptied, so they come back
    // before remove_all. The error_code forms keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> temp_folder::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

void write_file(const std::string& path, std::span<const std::uint8_t> data) {
    std::ofstream f(fspath(path), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A failed open shows here too, as the stream keeps its error state.
    if (!f) throw std::runtime_error("cannot write " + path);
}

bytes read_file(const std::string& path) {
    std::ifstream f(fspath(path), std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bytes noise(std::size_t n, std::uint32_t seed) {
    bytes out(n);
    // The + 1 gives seed 0 the state 1: from state 0 the shifts below would yield zeros for ever.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace test_support
