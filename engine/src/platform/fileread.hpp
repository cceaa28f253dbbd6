// Reading whole files, and parts of them, into memory.
#pragma once

#include <cstdint>
#include <string>

#include "engine/progress.hpp"
#include "engine/types.hpp"
#include "platform/platform.hpp"

namespace engine::detail {

// Every byte of the file at path; what names the file in a failure. Read in
// chunks, stopping between them when p is cancelled.
bytes read_whole(const std::string& path, const std::string& what, progress& p = no_progress());

// The n bytes at offset of f, or fewer where the file ends sooner.
bytes read_range(const platform::file& f, std::uint64_t offset, std::uint64_t n);

}  // namespace engine::detail
