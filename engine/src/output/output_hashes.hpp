// The console's own hashes of an output that presents itself as a CIA
// (engine/integrity.hpp), checked over the output's bytes as they are
// written or read back: an output that fails them comes from a faulty
// patch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "dump/dumplayout.hpp"
#include "dump/hashcheck.hpp"
#include "engine/types.hpp"
#include "output/readback.hpp"
#include "platform/platform.hpp"

namespace engine::detail {

class output_hashes {
public:
    // f: the output, of size bytes once whole; f must outlive this.
    output_hashes(const platform::file& f, std::uint64_t size, hash_check::feeding how);
    // An output that cannot be read once written (streamed): planned from
    // its first bytes, held in first (which must outlive this and hold the
    // headers when plan() is called), then fed every byte as it goes.
    output_hashes(const bytes& first, std::uint64_t size);

    bool planned() const { return hashes_.has_value(); }
    // Plans the checks from the file's headers, which must be written.
    void plan();
    // The file's next bytes, from where the last call ended.
    void feed(std::uint64_t offset, const std::uint8_t* data, std::size_t n);
    // The same for one lane of the checks (hash_check::feed_lane), which may
    // be fed on a thread of its own once plan() is done.
    void feed_lane(std::size_t lane, std::uint64_t offset, const std::uint8_t* data, std::size_t n);
    // Feeds every lane the bytes from where it has got to up to offset to,
    // read from the file (written up to there; for a streamed output, held
    // in its first bytes).
    void feed_from_file(std::uint64_t to);
    // Plans the checks from the first bytes read back and feeds them all.
    read_observer observer();
    // Fails with fault broken_patch when a check failed.
    void pass();

private:
    const platform::file* file_ = nullptr;
    const bytes* first_ = nullptr;
    std::uint64_t size_;
    hash_check::feeding how_;
    std::optional<dump_file> layout_;
    std::optional<hash_check> hashes_;
};

}  // namespace engine::detail
