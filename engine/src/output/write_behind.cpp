#include "output/write_behind.hpp"

#include <algorithm>
#include <utility>

namespace engine::detail {
namespace {

// Enough that the slowest stage (the hash lanes', where the output is
// checked) falls behind by a few MiB without holding up the apply.
constexpr std::size_t behind_buffers = 8;
constexpr std::size_t behind_buffer_size = std::size_t{1} << 20;

std::vector<pipeline<write_behind::filled>::stage> stages_of(std::vector<write_behind::work> works) {
    std::vector<pipeline<write_behind::filled>::stage> stages;
    stages.reserve(works.size());
    for (write_behind::work& w : works)
        stages.emplace_back([w = std::move(w)](write_behind::filled& f, const std::atomic<bool>&) {
            w(f.offset, f.data.data(), f.n);
            return true;
        });
    return stages;
}

}  // namespace

write_behind::write_behind(std::uint64_t offset, std::vector<work> works, progress& p)
    : offset_(offset), stages_(stages_of(std::move(works)), behind_buffers, p) {}

write_behind::~write_behind() = default;

void write_behind::hand_over(bytes& buffer, std::size_t n) {
    const std::size_t size = buffer.size();
    stages_.push(filled{offset_, std::move(buffer), n});
    offset_ += n;
    // a spare buffer, or while the others are on their way, a new one
    if (std::optional<filled> spare = stages_.reclaim())
        buffer = std::move(spare->data);
    else
        buffer = bytes(std::max(size, behind_buffer_size));
}

void write_behind::finish() { stages_.finish(); }

}  // namespace engine::detail
