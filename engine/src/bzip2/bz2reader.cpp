// Sequential bzip2 decoding of a stream held in memory, straight into the
// caller's buffer. The decoder is driven exactly as far as the caller asks:
// a block's CRC is checked when its last byte has been handed out, and the
// bytes after the end-of-stream marker are never looked at.
#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <string>

#include "bzip2/bz2memory.hpp"
#include "bzip2/bz2reader.hpp"
#include "engine/error.hpp"

namespace engine::detail {
namespace {

class plain_bz2 final : public bz2_reader {
public:
    explicit plain_bz2(std::span<const std::uint8_t> stream) {
        // small = 0: the fast decoder (about 3.6 MB of state for level 9)
        use_kept_memory(strm_);
        if (BZ2_bzDecompressInit(&strm_, 0, 0) != BZ_OK) fail("bzip2: cannot start the decoder");
        next_ = stream.data();
        left_ = stream.size();
    }
    ~plain_bz2() override { BZ2_bzDecompressEnd(&strm_); }
    plain_bz2(const plain_bz2&) = delete;
    plain_bz2& operator=(const plain_bz2&) = delete;

    std::size_t read(std::uint8_t* dst, std::size_t n) override {
        std::size_t done = 0;
        while (done < n && !ended_) {
            // libbz2 counts in unsigned int; feed and drain in slices
            const std::size_t want = std::min<std::size_t>(n - done, UINT_MAX);
            if (strm_.avail_in == 0 && left_ > 0) {
                const std::size_t in = std::min<std::size_t>(left_, UINT_MAX);
                strm_.next_in = const_cast<char*>(reinterpret_cast<const char*>(next_));
                strm_.avail_in = static_cast<unsigned>(in);
                next_ += in;
                left_ -= in;
            }
            strm_.next_out = reinterpret_cast<char*>(dst + done);
            strm_.avail_out = static_cast<unsigned>(want);
            const int rc = BZ2_bzDecompress(&strm_);
            const std::size_t produced = want - strm_.avail_out;
            done += produced;
            if (rc == BZ_STREAM_END) {
                ended_ = true;
            } else if (rc != BZ_OK) {
                fail("bzip2: corrupt data (code " + std::to_string(rc) + ")");
            } else if (produced == 0 && strm_.avail_in == 0 && left_ == 0) {
                break;  // input used up before the end of the stream: cut short
            }
        }
        return done;
    }

private:
    bz2_memory_hold hold_;
    bz_stream strm_{};
    const std::uint8_t* next_ = nullptr;
    std::size_t left_ = 0;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<bz2_reader> open_bz2(std::span<const std::uint8_t> stream) {
    return std::make_unique<plain_bz2>(stream);
}

}  // namespace engine::detail
