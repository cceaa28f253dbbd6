#include "output/filewrite.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "output/checksum.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "platform/largebuffer.hpp"
#include "platform/paths.hpp"

namespace engine::detail {
namespace {

// Removes large abandoned files on a thread of its own, one after the other:
// freeing a GiB on a disk or a card takes a noticeable time (a third of a
// second here), which a cancelled or failed patch should not wait for. The
// program waits for the removals still to do when it ends.
class remover {
public:
    static remover& get() {
        static remover r;
        return r;
    }

    void remove(std::string path) {
        {
            const std::lock_guard lock(m_);
            queue_.push_back(std::move(path));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        cv_.notify_one();
    }

    void wait() {
        std::unique_lock lock(m_);
        idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

    ~remover() {
        {
            const std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    remover() = default;

    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, nothing left to do
            const std::string path = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            platform::remove(path);
            lock.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Files with less written to them are removed at once.
constexpr std::uint64_t large_file = std::uint64_t{64} << 20;

// What a temporary file's stem carries after the destination's: the process
// that writes it.
constexpr std::string_view owner_mark = ".patching-";

// A long file goes to the device, and is read back from it, in stretches of
// this size while it is written.
constexpr std::uint64_t stretch = std::uint64_t{4} << 20;

}  // namespace

pending_file::pending_file(const std::string& folder, const std::string& stem)
    : file_(platform::file::create_unique(folder,
                                          stem + std::string(owner_mark) + std::to_string(platform::process_id()))),
      temp_(file_.path()) {}

std::optional<std::uint64_t> pending_owner(const std::string& name) {
    // ".<stem>.patching-<pid>.XXXXXX": a dot, a stem of at least one
    // character, the mark, 1 to 10 digits, a dot and six letters or digits.
    constexpr std::size_t suffix = 7;
    if (name.size() < 1 + 1 + owner_mark.size() + 1 + suffix || name[0] != '.') return std::nullopt;
    const std::size_t dot = name.size() - suffix;
    if (name[dot] != '.') return std::nullopt;
    for (std::size_t i = dot + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return std::nullopt;
    const std::size_t mark = name.rfind(owner_mark, dot);
    if (mark == std::string::npos || mark < 2) return std::nullopt;
    const std::size_t digits = mark + owner_mark.size();
    if (digits == dot || dot - digits > 10) return std::nullopt;
    std::uint64_t pid = 0;
    for (std::size_t i = digits; i < dot; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return pid;
}

void remove_stale(const std::string& folder) noexcept {
    try {
        const std::uint64_t self = platform::process_id();
        std::error_code ec;
        const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : utf8_path(folder);
        for (std::filesystem::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
            const auto owner = pending_owner(utf8_text(it->path().filename()));
            if (!owner || *owner == self || platform::process_running(*owner)) continue;
            std::error_code kind;
            if (!it->is_regular_file(kind) || kind) continue;
            platform::remove(utf8_text(it->path()));
        }
    } catch (...) {
        // a folder that cannot be listed keeps what it holds
    }
}

pending_file::~pending_file() {
    if (committed_) return;
    file_ = platform::file();  // closed before removal, which Windows needs
    if (written_ < large_file) {
        platform::remove(temp_);
        return;
    }
    try {
        remover::get().remove(temp_);
    } catch (...) {  // no thread: at once then
        platform::remove(temp_);
    }
}

void wait_for_removals() { remover::get().wait(); }

}  // namespace engine::detail

void engine::wait_for_removals() { detail::wait_for_removals(); }

namespace engine::detail {

void pending_file::write(const std::uint8_t* data, std::size_t n) {
    file_.write_at(pos_, data, n);
    pos_ += n;
    written_ += n;
    constexpr std::uint64_t boundary = std::uint64_t{1} << 20;
    if (pos_ - unsettled_ >= stretch) {
        // ends on a boundary, so that no page of it is still being written
        const std::uint64_t to = pos_ & ~(boundary - 1);
        file_.start_write_back(unsettled_, to - unsettled_);
        unsettled_ = to;
    }
}

void pending_file::append(const platform::file& from, std::uint64_t at, std::uint64_t n) {
    file_.copy_from(from, at, pos_, n);
    pos_ += n;
    written_ += n;
}

void pending_file::settle(std::uint64_t read_back) {
    file_.plain_permissions();
    file_.flush();
    file_.drop_cache(read_back);
}

void pending_file::commit(const std::string& destination) {
    file_.close();
    platform::replace(temp_, destination);
    committed_ = true;
}

readback::readback(const platform::file& f, std::vector<std::uint64_t> part_ends, read_observer also,
                   readback_hook hook)
    : file_(f), ends_(std::move(part_ends)), also_(std::move(also)), hook_(std::move(hook)) {}

bool readback::settle(std::uint64_t from, std::uint64_t to, const std::atomic<bool>* stop) const {
    // a MiB at a time, so that a stop waits for one MiB to reach the device
    // at most; then the whole stretch is asked for at once, which reads it
    // several times faster than a MiB at a time
    constexpr std::uint64_t step = std::uint64_t{1} << 20;
    for (std::uint64_t at = from; at < to; at += std::min(step, to - at)) {
        if (stop && stop->load(std::memory_order_relaxed)) return true;
        if (!file_.settle_range(at, std::min(step, to - at))) return false;
    }
    file_.prefetch(from, to - from);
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
        if (also_) also_(done_ - got, buffer_.data(), got);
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

constexpr std::size_t behind_buffers = 4;
constexpr std::size_t behind_buffer_size = std::size_t{1} << 20;

}  // namespace

write_behind::write_behind(std::uint64_t offset, std::vector<work> works, progress& p)
    : offset_(offset), works_(std::move(works)), progress_(p), next_(works_.size(), 0) {
    threads_.reserve(works_.size());
    try {
        for (std::size_t k = 0; k < works_.size(); ++k) threads_.emplace_back([this, k] { run(k); });
    } catch (const std::system_error&) {
        // not every thread: the bytes are handed on at once
        stop();
        threads_.clear();
    }
}

write_behind::~write_behind() { stop(); }

void write_behind::stop() noexcept {
    {
        const std::lock_guard lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

template <class Ready>
void write_behind::wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    for (;;) {
        if (failure_) std::rethrow_exception(failure_);
        if (ready()) return;
        cv_.wait_for(lock, std::chrono::milliseconds(10));
        if (progress_.cancel_requested()) {
            lock.unlock();
            fail_cancelled();
        }
    }
}

bytes write_behind::take_buffer(std::unique_lock<std::mutex>& lock, std::size_t size) {
    wait(lock, [this] { return !free_.empty() || buffers_ < behind_buffers; });
    if (free_.empty()) {
        ++buffers_;
        return bytes(std::max(size, behind_buffer_size));
    }
    bytes b = std::move(free_.back());
    free_.pop_back();
    return b;
}

void write_behind::hand_over(bytes& buffer, std::size_t n) {
    if (threads_.empty()) {
        for (const work& w : works_) w(offset_, buffer.data(), n);
        offset_ += n;
        return;
    }
    std::unique_lock lock(m_);
    bytes next = take_buffer(lock, buffer.size());
    queue_.push_back(filled{offset_, std::move(buffer), n});
    offset_ += n;
    lock.unlock();
    cv_.notify_all();
    buffer = std::move(next);
}

void write_behind::finish() {
    if (threads_.empty()) return;
    {
        std::unique_lock lock(m_);
        wait(lock, [this] { return queue_.empty(); });
    }
    stop();
    if (failure_) std::rethrow_exception(failure_);
}

void write_behind::run(std::size_t k) {
    std::unique_lock lock(m_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || failure_ || next_[k] < first_ + queue_.size(); });
        if (stopping_ || failure_) return;
        const filled& f = queue_[static_cast<std::size_t>(next_[k] - first_)];
        lock.unlock();
        try {
            works_[k](f.offset, f.data.data(), f.n);
        } catch (...) {
            lock.lock();
            if (!failure_) failure_ = std::current_exception();
            cv_.notify_all();
            return;
        }
        lock.lock();
        ++next_[k];
        // the buffers every function is done with go back
        const std::uint64_t done = *std::min_element(next_.begin(), next_.end());
        for (; first_ < done; ++first_) {
            free_.push_back(std::move(queue_.front().data));
            queue_.pop_front();
        }
        cv_.notify_all();
    }
}

readback_while_writing::readback_while_writing(readback& r) : readback_(r), settled_(r.done()) {
    try {
        settler_ = std::thread([this] { settling(); });
        reader_ = std::thread([this] { reading(); });
    } catch (const std::system_error&) {
        // no threads: all of the read-back is left for the end
        stop_threads();
    }
}

readback_while_writing::~readback_while_writing() {
    try {
        stop();
    } catch (...) {
        // a failure on a thread matters only to an owner that goes on
    }
}

void readback_while_writing::written_to(std::uint64_t offset) {
    {
        const std::lock_guard lock(m_);
        if (offset <= written_) return;
        written_ = offset;
    }
    cv_.notify_all();
}

void readback_while_writing::stop_threads() noexcept {
    {
        const std::lock_guard lock(m_);  // else a thread may miss the wake
        stopping_ = true;
    }
    cv_.notify_all();
    if (settler_.joinable()) settler_.join();
    if (reader_.joinable()) reader_.join();
}

void readback_while_writing::stop() {
    stop_threads();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void readback_while_writing::fail_with(std::exception_ptr e) noexcept {
    {
        const std::lock_guard lock(m_);
        if (!failure_) failure_ = std::move(e);
        stopping_ = true;
    }
    cv_.notify_all();
}

void readback_while_writing::settling() {
    try {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || written_ > settled_; });
            if (stopping_) return;
            const std::uint64_t from = settled_;
            const std::uint64_t to = std::min(written_, from + stretch);
            lock.unlock();
            const bool settled = readback_.settle(from, to, &stopping_);
            lock.lock();
            if (!settled) {
                // where a part cannot be settled alone, none can: the rest
                // waits for the end
                cannot_settle_ = true;
                cv_.notify_all();
                return;
            }
            if (stopping_) return;  // perhaps settled only in part
            settled_ = to;
            cv_.notify_all();
        }
    } catch (...) {
        fail_with(std::current_exception());
    }
}

void readback_while_writing::reading() {
    try {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || cannot_settle_ || settled_ > readback_.done(); });
            if (stopping_ || settled_ <= readback_.done()) return;
            const std::uint64_t to = settled_;
            lock.unlock();
            readback_.read_to(to, &stopping_);
            lock.lock();
        }
    } catch (...) {
        fail_with(std::current_exception());
    }
}

}  // namespace engine::detail
