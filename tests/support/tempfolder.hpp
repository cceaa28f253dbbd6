// Temporary folders and whole-file helpers for the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/types.hpp"

namespace test_support {

using engine::bytes;

// File names are UTF-8 in the tests, as in the engine; these turn them into
// paths and back without the system's narrow code page (Windows).
std::filesystem::path fspath(const std::string& utf8);
std::string utf8(const std::filesystem::path& path);

// A fresh folder (owner only) under the system's temporary folder, removed
// with its contents on destruction.
class temp_folder {
public:
    temp_folder();
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return utf8(path_ / fspath(name)); }
    // Names of the entries (UTF-8), hidden ones included, sorted.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path path_;
};

void write_file(const std::string& path, std::span<const std::uint8_t> data);
bytes read_file(const std::string& path);

// n deterministic pseudo-random bytes.
bytes noise(std::size_t n, std::uint32_t seed);

// Concatenation.
bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace test_support
