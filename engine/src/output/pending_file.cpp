#include "output/pending_file.hpp"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/output.hpp"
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

}  // namespace

std::string owned_stem(const std::string& stem) {
    return stem + std::string(owner_mark) + std::to_string(platform::process_id());
}

pending_file::pending_file(const std::string& folder, const std::string& stem)
    : file_(platform::file::create_unique(folder, owned_stem(stem))), temp_(file_.path()) {}

std::optional<std::string> pending_stem(const std::string& name) {
    if (!pending_owner(name)) return std::nullopt;
    return name.substr(1, name.rfind(owner_mark) - 1);
}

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
        for (const std::string& name : platform::folder_names(folder)) {
            const auto owner = pending_owner(name);
            if (!owner || *owner == self || platform::process_running(*owner)) continue;
            const std::string path = utf8_text(utf8_path(folder.empty() ? std::string(".") : folder) / utf8_path(name));
            if (platform::kind_of(path) != platform::entry_kind::file) continue;
            platform::remove(path);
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
    if (pos_ - unsettled_ >= stretch_size) {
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

}  // namespace engine::detail
