// The checks of engine/integrity.hpp as a pass over a file's bytes: planned
// from the file's headers (read through dumplayout.hpp), then fed the file's
// bytes front to back, by whoever reads them anyway (the read-back of an
// output, or checkdumphashes' own reading).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dump/dumplayout.hpp"
#include "engine/integrity.hpp"

namespace engine::detail {

// Files whose checks end past this many bytes are checked on two threads
// (the block checks on one of their own); tests lower it.
inline std::uint64_t threadedhashesfrom = std::uint64_t{64} << 20;

class hashcheck {
public:
    enum class mode {
        dump,    // a CIA or a cartridge image; a file that is neither fails
        output,  // checks only a file that presents itself as a CIA (presentsasciaforchecks)
    };
    // Reads the headers of f (which must outlive this) and plans the checks.
    hashcheck(const dumpfile& f, mode m);
    ~hashcheck();
    hashcheck(const hashcheck&) = delete;
    hashcheck& operator=(const hashcheck&) = delete;

    // False when there is nothing to check (mode output, a file that does
    // not present itself as a CIA).
    bool active() const;
    // Where the bytes to feed end: every check is done once fed up to here.
    std::uint64_t end() const;
    // The next n bytes of the file, which start at offset: each call goes on
    // where the last one ended, from 0. Bytes past end() are ignored.
    void feed(std::uint64_t offset, const std::uint8_t* data, std::size_t n);
    // The failures, in file order; a check not fed whole fails.
    hashfailures finish();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace engine::detail
