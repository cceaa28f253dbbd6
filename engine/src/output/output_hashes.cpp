/*
 * Checks an output against the console's hashes, planned from its headers in a file or in bytes
 * held in memory. plan() has to come first, because the feeding calls use what it sets up without
 * testing for it; pass() then gives the verdict.
 */
#include "output/output_hashes.hpp"

#include <algorithm>
#include <string>

#include "engine/error.hpp"
#include "engine/types.hpp"

namespace engine::detail {

output_hashes::output_hashes(const platform::file& f, std::uint64_t size, hash_check::feeding how)
    : file_(&f), size_(size), how_(how) {}

output_hashes::output_hashes(const bytes& first, std::uint64_t size)
    : first_(&first), size_(size), how_(hash_check::feeding::streamed) {}

void output_hashes::plan() {
    if (file_)
        layout_.emplace(*file_, size_);
    else
        layout_.emplace(*first_, size_);
    hashes_.emplace(*layout_, hash_check::mode::output, how_);
}

void output_hashes::feed(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    hashes_->feed(offset, data, n);
}

void output_hashes::feed_lane(std::size_t lane, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    hashes_->feed_lane(lane, offset, data, n);
}

void output_hashes::feed_from_file(std::uint64_t to) {
    if (!hashes_->active()) return;
    // Starts where the checks have got to, so bytes already fed are not fed twice.
    std::uint64_t at = hashes_->fed();
    if (at >= to) return;
    // With 2.5 MiB to go, the buffer is 1 MiB and the loop reads 1, 1 and 0.5 MiB.
    bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(to - at, std::uint64_t{1} << 20)));
    while (at < to) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
        if (layout_->read_at(at, buffer.data(), n) != n) fail("the output became shorter while written");
        feed(at, buffer.data(), n);
        at += n;
    }
}

read_observer output_hashes::observer() {
    // The lambda holds this, so the object must outlive the observer and stay where it is.
    return [this](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        if (!planned()) plan();
        feed(offset, data, n);
    };
}

void output_hashes::pass() {
    // Without a plan there is no verdict to take, and nothing fails.
    if (!hashes_) return;
    if (const hash_failures broken = hashes_->finish(); !broken.empty()) {
        std::string what = "the output fails the console's own hashes, the patch is faulty: " + broken.front();
        // Three failures name the first and add "(and 2 more)".
        if (broken.size() > 1) what += " (and " + std::to_string(broken.size() - 1) + " more)";
        fail(fault::broken_patch, what);
    }
}

}  // namespace engine::detail
