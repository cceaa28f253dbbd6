// How the delta applier reads a BSDIFF40 delta's three bzip2 streams.
#pragma once

#include <cstdint>
#include <span>

#include "engine/bspatch.hpp"

namespace engine::detail {

enum class streamdecoding {
    // blocks decoded ahead on the shared pool of threads (what the programs use)
    parallel,
    // plain libbz2 decoding, one block after the other on the caller's thread:
    // the same bytes and the same failures, with no threads involved
    sequential,
};

std::uint64_t applybsdiff(olddata& old, std::span<const std::uint8_t> patch, const byte_sink& sink, progress& p,
                          streamdecoding decoding);
std::uint64_t applybsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch, const byte_sink& sink,
                          streamdecoding decoding);

}  // namespace engine::detail
