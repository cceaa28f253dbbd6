// Integers in the byte order of the files the engine reads: little-endian
// (CIA header, NCSD, NCCH, .qmpatch) and big-endian (the TMD of a CIA, as in
// the console's other signed structures). The caller has made sure that p
// holds the bytes read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine::detail {

inline std::uint64_t le(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i > 0; --i) v = v << 8 | p[i - 1];
    return v;
}

inline std::uint64_t be(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

inline std::uint32_t le32(const std::uint8_t* p) { return static_cast<std::uint32_t>(le(p, 4)); }
inline std::uint64_t le64(const std::uint8_t* p) { return le(p, 8); }
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(be(p, 2)); }
inline std::uint32_t be32(const std::uint8_t* p) { return static_cast<std::uint32_t>(be(p, 4)); }
inline std::uint64_t be64(const std::uint8_t* p) { return be(p, 8); }

}  // namespace engine::detail
