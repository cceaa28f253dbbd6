// The checks of engine/integrity.hpp as a pass over a file's bytes: planned
// from the file's headers (read through dumplayout.hpp), then fed the file's
// bytes front to back, by whoever reads or writes them anyway (the writing
// of an output, its read-back, or check_dump_hashes' own reading), from the
// buffers those already hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dump/dumplayout.hpp"
#include "engine/integrity.hpp"

namespace engine::detail {

class hash_check {
public:
    enum class mode {
        dump,    // a CIA or a cartridge image; a file that is neither fails
        output,  // checks only a file that presents itself as a CIA (presents_as_cia_for_checks)
    };
    enum class feeding {
        whole_file,     // f is complete
        while_written,  // f is still being written, ahead of the bytes fed
        streamed,       // f holds only the file's first bytes (its headers): the
                        // bytes fed go where they cannot be read again, and the
                        // tables of hashes are kept from them as they pass
    };
    // Reads the headers of f (which must outlive this) and plans the checks.
    // A file fed while written needs its headers written first: the hashes
    // of blocks whose table is not written yet wait for it. A streamed file
    // is read for its headers alone.
    hash_check(const dump_file& f, mode m, feeding how = feeding::whole_file);
    ~hash_check();
    hash_check(const hash_check&) = delete;
    hash_check& operator=(const hash_check&) = delete;

    // False when there is nothing to check (mode output, a file that does
    // not present itself as a CIA).
    bool active() const;
    // Where the bytes to feed end: every check is done once fed up to here.
    std::uint64_t end() const;
    // The next n bytes of the file, which start at offset: each call goes on
    // where the last one ended, from 0. Bytes past end() are ignored.
    void feed(std::uint64_t offset, const std::uint8_t* data, std::size_t n);
    // The checks fall into lanes that share nothing (the whole regions; the
    // blocks of the levels), each of which may be fed on a thread of its
    // own beside the others: feed_lane() is feed() for one lane, and each
    // lane must be fed every byte, in order, from 0 (feed() feeds them all).
    static constexpr std::size_t lanes = 2;
    void feed_lane(std::size_t lane, std::uint64_t offset, const std::uint8_t* data, std::size_t n);
    // Where the bytes fed to every lane end.
    std::uint64_t fed() const;
    // The failures, in file order; a check not fed whole fails. The lanes'
    // feeding must be over.
    hash_failures finish();
    // The same, as kinds with their data.
    hash_faults finish_faults();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace engine::detail
