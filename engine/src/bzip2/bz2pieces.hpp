// Decoded bytes of a block travel in pieces: buffers of one size taken from
// and given back to one store shared by every reader, which also counts the
// decoded bytes waiting to be handed out, so that a stream of large blocks
// (runs of zeros) is decoded ahead within bounded memory.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace engine::detail::bz2par {

// The size of a piece's buffer.
constexpr std::size_t piece_size = std::size_t{1} << 20;

// Decoded bytes of a block, as they are or, when nearly all of them are
// zeros (a delta's diff block mostly is), as the few 8-byte words that are
// not: a large block of runs of zeros then holds a few KiB per MiB while it
// waits to be handed out, and is decoded whole ahead of its reader.
struct piece {
    std::unique_ptr<std::uint8_t[]> data;                        // as they are
    std::vector<std::pair<std::uint32_t, std::uint64_t>> words;  // else: offset, word
    std::size_t size = 0;
    std::size_t cost = 0;  // memory it holds, as counted against the budgets

    bool sparse() const { return !data; }
};

// Copies bytes [from, from + k) of p into out, zeros between its words when
// it is sparse; next is the first word not wholly copied yet, kept from one
// call to the next (reads go forward).
inline void copy_from(const piece& p, std::size_t from, std::size_t k, std::uint8_t* out, std::size_t& next) {
    if (!p.sparse()) {
        std::memcpy(out, p.data.get() + from, k);
        return;
    }
    std::memset(out, 0, k);
    const std::size_t to = from + k;
    for (; next < p.words.size(); ++next) {
        const std::size_t off = p.words[next].first;
        if (off >= to) return;
        std::uint8_t w[8];
        std::memcpy(w, &p.words[next].second, 8);
        const std::size_t lo = std::max(off, from), hi = std::min(off + 8, to);
        if (lo < hi) std::memcpy(out + (lo - from), w + (lo - off), hi - lo);
        if (off + 8 > to) return;
    }
}

// The words of d when fewer than one in sixteen are not zero (false, and
// words partly filled, when more are).
bool sparsen(const std::uint8_t* d, std::size_t size, std::vector<std::pair<std::uint32_t, std::uint64_t>>& words);

// Buffers of piece_size bytes for the pieces of every reader, and the count
// of decoded bytes waiting to be handed out.
class piece_store {
public:
    piece_store() = default;
    piece_store(const piece_store&) = delete;
    piece_store& operator=(const piece_store&) = delete;

    // A buffer of piece_size bytes, left as it is (decoded over).
    std::unique_ptr<std::uint8_t[]> take();
    // Keeps a few buffers given back for the next pieces.
    void give(std::unique_ptr<std::uint8_t[]> p);

    bool full(std::size_t budget) const { return held.load(std::memory_order_relaxed) >= budget; }

    // what the pieces decoded and not yet handed out hold (their cost)
    std::atomic<std::size_t> held{0};

private:
    std::mutex m_;
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

}  // namespace engine::detail::bz2par
