#pragma once

#include <cstdint>
#include <vector>

namespace engine {

// An owned, contiguous sequence of bytes.
using bytes = std::vector<std::uint8_t>;

// Which dump a step concerns: the base game or its downloadable content.
enum class target { game, dlc };

}  // namespace engine
