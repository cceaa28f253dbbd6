// BSDIFF40 delta application.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "engine/types.hpp"

namespace engine {

// Receives the new data in order, in pieces.
using byte_sink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// Applies a BSDIFF40 delta to old, handing the new data to sink as it is
// produced; returns the new size fixed by the delta. Fails on any malformed
// delta before writing a byte past what the delta describes.
std::uint64_t applybsdiff(std::span<const std::uint8_t> old,
                          std::span<const std::uint8_t> patch,
                          const byte_sink& sink);

// The new size a BSDIFF40 delta's header fixes; 0 when the header is not
// well formed (applybsdiff then fails).
std::uint64_t deltanewsize(std::span<const std::uint8_t> patch);

// Same, collecting the new data into one byte string.
bytes applybsdiff(const bytes& old, const bytes& patch);

}  // namespace engine
