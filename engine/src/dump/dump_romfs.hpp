// A dump's RomFS as the old data of the delta applier, read from the dump's
// file as the delta asks for it: never held whole, whatever its size, and
// the bytes taken from the file follow the bytes the delta uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/bspatch.hpp"
#include "engine/types.hpp"
#include "platform/platform.hpp"

namespace engine::detail {

// How the RomFS is read from the file.
enum class dump_access {
    // mapped into memory, so that its pages are the system's file cache;
    // read piece by piece where the file cannot be mapped
    automatic,
    // piece by piece, as asked
    reads,
};

class dump_romfs final : public old_data {
public:
    // Locates the RomFS like locate_romfs (and fails where it fails); its size
    // is what the file holds of it.
    dump_romfs(const std::string& path, target t, dump_access access = dump_access::automatic);

    std::uint64_t size() const override { return size_; }
    // Fails when the file no longer holds the bytes (it shrank meanwhile).
    const std::uint8_t* at(std::uint64_t pos, std::size_t n) override;
    // Adds from the mapped file where it is mapped, without copying first.
    void add_to(std::uint64_t pos, std::uint8_t* out, std::size_t n) override;
    // Mapped, the adds read the mapping, from any thread; read piece by
    // piece, through one buffer, in order.
    bool concurrent_adds() const override { return mapped(); }

    // Fails when the file has become shorter than the RomFS read from it:
    // bytes read since then may not be the dump's.
    void check_unchanged() const;

    bool mapped() const { return view_.size() != 0; }
    // The RomFS bytes taken from the file so far.
    std::uint64_t bytes_read() const { return file_.bytes_read() + view_.bytes_read(); }

private:
    platform::file file_;
    platform::mapping view_;
    std::uint64_t offset_ = 0;
    std::uint64_t size_ = 0;
    bytes piece_;
};

}  // namespace engine::detail
