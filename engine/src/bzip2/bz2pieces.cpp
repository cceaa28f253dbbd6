/*
 * Decides whether decoded bytes are sparse enough to be kept as their few nonzero words, and
 * recycles piece buffers between threads under one mutex.
 */
#include "bzip2/bz2pieces.hpp"

#include <algorithm>
#include <cstring>

namespace engine::detail::bz2par {
namespace {

// Spare buffers kept for the next pieces.
constexpr std::size_t spare_max = 4;

}  // namespace

// For a full 1 MiB piece the limit is 8192 words out of 131072; below 128 bytes it is 0, so only
// all-zero data passes.
bool sparsen(const std::uint8_t* d, std::size_t size, std::vector<std::pair<std::uint32_t, std::uint64_t>>& words) {
    const std::size_t limit = size / 128;
    words.clear();
    for (std::size_t off = 0; off < size; off += 8) {
        std::uint64_t w = 0;
        // A last word of fewer than 8 bytes has its missing bytes left zero.
        std::memcpy(&w, d + off, std::min<std::size_t>(8, size - off));
        if (w == 0) continue;
        if (words.size() == limit) return false;
        words.emplace_back(static_cast<std::uint32_t>(off), w);
    }
    return true;
}

std::unique_ptr<std::uint8_t[]> piece_store::take() {
    {
        const std::lock_guard lock(m_);
        if (!spare_.empty()) {
            auto p = std::move(spare_.back());
            spare_.pop_back();
            return p;
        }
    }
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[piece_size]);
}

void piece_store::give(std::unique_ptr<std::uint8_t[]> p) {
    if (!p) return;
    const std::lock_guard lock(m_);
    if (spare_.size() < spare_max) spare_.push_back(std::move(p));
}

}  // namespace engine::detail::bz2par
