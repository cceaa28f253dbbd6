#include "output/readback.hpp"

#include <algorithm>
#include <utility>

#include "engine/error.hpp"
#include "output/pending_file.hpp"

namespace engine::detail {

readback::readback(const platform::file& f, std::vector<std::uint64_t> part_ends, read_observer observer,
                   readback_hook hook)
    : file_(f), ends_(std::move(part_ends)), observer_(std::move(observer)), hook_(std::move(hook)) {}

bool readback::settle(std::uint64_t from, std::uint64_t to, const std::atomic<bool>* stop) const {
    // a MiB at a time, so that a stop waits for one MiB to reach the device
    // at most; the stretch is asked for by the reading stage (ask_for()):
    // bringing its pages in here held up the settling of the next one
    constexpr std::uint64_t step = std::uint64_t{1} << 20;
    for (std::uint64_t at = from; at < to; at += std::min(step, to - at)) {
        if (stop && stop->load(std::memory_order_relaxed)) return true;
        if (!file_.settle_range(at, std::min(step, to - at))) return false;
    }
    return true;
}

void readback::read_to(std::uint64_t to, const std::atomic<bool>* stop, progress* p) {
    constexpr std::size_t chunk = std::size_t{1} << 20;
    to = std::min(to, end());
    end_parts();  // those that end where the reading starts: empty ones
    if (to <= done_ || cut_short_) return;
    if (hook_) hook_(file_.path(), done_, to - done_);
    if (buffer_.empty()) buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end())));
    while (done_ < to) {
        if (stop && stop->load(std::memory_order_relaxed)) return;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), to - done_));
        const std::size_t got = file_.read_at(done_, buffer_.data(), n);
        // the checksums run part by part
        for (std::size_t used = 0; used < got;) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(got - used, ends_[part_] - done_));
            running_.update(buffer_.data() + used, take);
            used += take;
            done_ += take;
            end_parts();
        }
        if (observer_) observer_(done_ - got, buffer_.data(), got);
        if (p) p->advance(got);
        if (got < n) {  // shorter than written: the sums tell
            cut_short_ = true;
            break;
        }
    }
}

void readback::end_parts() {
    while (part_ < ends_.size() && done_ == ends_[part_]) {
        sums_.push_back(running_.value());
        running_ = checksum();
        ++part_;
    }
}

void readback::check(const std::vector<std::uint64_t>& sums) const {
    if (sums_ != sums)
        fail("the copy written to " + file_.path() + " reads back differently: the medium may be faulty");
    if (file_.size() != end()) fail("the copy written to " + file_.path() + " has another size than written");
}

namespace {

// Stretches are small: enough of them wait that the writer never waits for
// the device.
constexpr std::size_t stretches_waiting = 64;

}  // namespace

readback_while_writing::readback_while_writing(readback& r)
    : readback_(r),
      written_(r.done()),
      handed_(r.done()),
      stages_({[this](stretch& s, const std::atomic<bool>& stopping) {
                   // where a part cannot be settled alone, none can: the
                   // rest waits for the end; a stretch settled only in part
                   // is not read
                   return readback_.settle(s.from, s.to, &stopping) && !stopping;
               },
               [this](stretch& s, const std::atomic<bool>& stopping) {
                   readback_.ask_for(s.from, s.to);
                   readback_.read_to(s.to, &stopping);
                   return true;
               }},
              stretches_waiting, no_progress(), stage_work::waiting_on_device) {}

readback_while_writing::~readback_while_writing() { stages_.stop(); }

void readback_while_writing::written_to(std::uint64_t offset) {
    if (!stages_.threaded() || offset <= written_) return;
    written_ = offset;
    // handed on a stretch at a time, as far as there is room; what is left
    // goes with the next call, or to the owner at the end
    while (handed_ < written_) {
        stretch s{handed_, std::min(written_, handed_ + stretch_size)};
        if (!stages_.try_push(s)) return;
        handed_ = s.to;
    }
}

void readback_while_writing::stop() {
    stages_.stop();
    stages_.check();
}

}  // namespace engine::detail
