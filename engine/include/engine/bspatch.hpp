// BSDIFF40 delta application.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "engine/progress.hpp"
#include "engine/types.hpp"

namespace engine {

// Receives the new data in order, in pieces.
using byte_sink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// The old data a delta is applied to, handed out in pieces so that it need
// not be held whole (a dump's RomFS is copied out of its mapped file, or
// read, piece by piece).
class old_data {
public:
    virtual ~old_data() = default;
    virtual std::uint64_t size() const = 0;
    // The n bytes at pos, with pos + n <= size() and n <= piece_limit; valid
    // until the next call. May fail.
    virtual const std::uint8_t* at(std::uint64_t pos, std::size_t n) = 0;
    // Adds the n bytes at pos, modulo 256, to the n bytes at out; the same
    // bounds as at(). May fail. Through at(), unless the old data can add
    // their bytes where they lie.
    virtual void add_to(std::uint64_t pos, std::uint8_t* out, std::size_t n);
    // True when add_to() may run on several threads at once (each adding to
    // bytes of its own): the applier then adds on several. False unless the
    // old data say so.
    virtual bool concurrent_adds() const { return false; }

    // The largest piece the applier asks for at once.
    static constexpr std::size_t piece_limit = std::size_t{1} << 20;
};

// Applies a BSDIFF40 delta to old, handing the new data to sink as it is
// produced; returns the new size fixed by the delta. Fails on any malformed
// delta before writing a byte past what the delta describes. A cancel of p
// stops it while it waits for decoded data (the sink reports progress).
std::uint64_t apply_bsdiff(old_data& old, std::span<const std::uint8_t> patch, const byte_sink& sink,
                           progress& p = no_progress());
std::uint64_t apply_bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                           const byte_sink& sink);

// The new size a BSDIFF40 delta's header fixes; 0 when the header is not
// well formed (apply_bsdiff then fails).
std::uint64_t delta_new_size(std::span<const std::uint8_t> patch);

// Same, collecting the new data into one byte string.
bytes apply_bsdiff(const bytes& old, const bytes& patch);

}  // namespace engine
