// How the delta applier reads a BSDIFF40 delta's three bzip2 streams.
#pragma once

#include <cstdint>
#include <span>

#include "engine/bspatch.hpp"

namespace engine::detail {

enum class stream_decoding {
    // blocks decoded ahead on the shared pool of threads (what the programs use)
    parallel,
    // plain libbz2 decoding, one block after the other on the caller's thread:
    // the same bytes and the same failures, with no threads involved
    sequential,
};

std::uint64_t apply_bsdiff(old_data& old, std::span<const std::uint8_t> patch, const byte_sink& sink, progress& p,
                           stream_decoding decoding);
std::uint64_t apply_bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                           const byte_sink& sink, stream_decoding decoding);

}  // namespace engine::detail
