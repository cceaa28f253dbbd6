// How the delta applier reads a BSDIFF40 delta's three bzip2 streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

class bz2_reader;
class buffer_adds;

// A BSDIFF40 delta opened for applying: its header is checked and its three
// streams start decoding at once, so that they decode ahead while the caller
// gets ready to take the new data (a file to make, pieces to read). Applied
// once.
class opened_delta {
public:
    // Fails when the header is not well formed. A cancel of p stops the
    // apply while it waits for decoded data.
    opened_delta(std::span<const std::uint8_t> patch, const progress& p,
                 stream_decoding decoding = stream_decoding::parallel);
    ~opened_delta();
    opened_delta(const opened_delta&) = delete;
    opened_delta& operator=(const opened_delta&) = delete;

    // The size of the new data, as the header fixes it.
    std::uint64_t new_size() const { return new_size_; }
    // Applies the delta to old, handing the new data to sink as it is
    // produced; returns new_size(). Fails on any malformed delta before
    // handing on a byte past what the delta describes.
    std::uint64_t apply(old_data& old, const byte_sink& sink);
    // The same, handing each piece on in the buffer the applier made it in:
    // the first n bytes of buffer, which the sink may exchange for another
    // buffer of any size but 0 (the applier goes on in that one).
    using buffer_sink = std::function<void(bytes& buffer, std::size_t n)>;
    std::uint64_t apply(old_data& old, const buffer_sink& sink);

private:
    // Fills buffers with the new data and hands them on: to later, which
    // does their adds, or with the adds done, to sink.
    void fill(old_data& old, const buffer_sink& sink, buffer_adds* later);

    std::uint64_t new_size_ = 0;
    std::unique_ptr<bz2_reader> ctrl_;
    std::unique_ptr<bz2_reader> diff_;
    std::unique_ptr<bz2_reader> extra_;
    bool applied_ = false;
};

std::uint64_t apply_bsdiff(old_data& old, std::span<const std::uint8_t> patch, const byte_sink& sink, progress& p,
                           stream_decoding decoding);
std::uint64_t apply_bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                           const byte_sink& sink, stream_decoding decoding);

}  // namespace engine::detail
