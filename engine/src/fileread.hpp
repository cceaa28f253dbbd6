// Reading whole files, and parts of them, into memory.
#pragma once

#include <cstdint>
#include <string>

#include "engine/types.hpp"
#include "platform.hpp"

namespace engine::detail {

// Every byte of the file at path; what names the file in a failure.
bytes readwhole(const std::string& path, const std::string& what);

// The n bytes at offset of f, or fewer where the file ends sooner.
bytes readrange(const platform::file& f, std::uint64_t offset, std::uint64_t n);

}  // namespace engine::detail
