#include "output/filewrite.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
constexpr std::uint64_t largefile = std::uint64_t{64} << 20;

// What a temporary file's stem carries after the destination's: the process
// that writes it.
constexpr std::string_view ownermark = ".patching-";

}  // namespace

pendingfile::pendingfile(const std::string& folder, const std::string& stem)
    : file_(platform::file::createunique(folder, stem + std::string(ownermark) +
                                                     std::to_string(platform::processid()))),
      temp_(file_.path()) {}

std::optional<std::uint64_t> pendingowner(const std::string& name) {
    // ".<stem>.patching-<pid>.XXXXXX": a dot, a stem of at least one
    // character, the mark, 1 to 10 digits, a dot and six letters or digits.
    constexpr std::size_t suffix = 7;
    if (name.size() < 1 + 1 + ownermark.size() + 1 + suffix || name[0] != '.') return std::nullopt;
    const std::size_t dot = name.size() - suffix;
    if (name[dot] != '.') return std::nullopt;
    for (std::size_t i = dot + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return std::nullopt;
    const std::size_t mark = name.rfind(ownermark, dot);
    if (mark == std::string::npos || mark < 2) return std::nullopt;
    const std::size_t digits = mark + ownermark.size();
    if (digits == dot || dot - digits > 10) return std::nullopt;
    std::uint64_t pid = 0;
    for (std::size_t i = digits; i < dot; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return pid;
}

void removestale(const std::string& folder) noexcept {
    try {
        const std::uint64_t self = platform::processid();
        std::error_code ec;
        const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : utf8path(folder);
        for (std::filesystem::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
            const auto owner = pendingowner(utf8text(it->path().filename()));
            if (!owner || *owner == self || platform::processrunning(*owner)) continue;
            std::error_code kind;
            if (!it->is_regular_file(kind) || kind) continue;
            platform::remove(utf8text(it->path()));
        }
    } catch (...) {
        // a folder that cannot be listed keeps what it holds
    }
}

pendingfile::~pendingfile() {
    if (committed_) return;
    file_ = platform::file();  // closed before removal, which Windows needs
    if (written_ < largefile) {
        platform::remove(temp_);
        return;
    }
    try {
        remover::get().remove(temp_);
    } catch (...) {  // no thread: at once then
        platform::remove(temp_);
    }
}

void waitforremovals() { remover::get().wait(); }

}  // namespace engine::detail

void engine::waitforremovals() { detail::waitforremovals(); }

namespace engine::detail {

void pendingfile::write(const std::uint8_t* data, std::size_t n) {
    file_.writeat(pos_, data, n);
    pos_ += n;
    written_ += n;
    constexpr std::uint64_t stretch = std::uint64_t{8} << 20;
    if (pos_ - unsettled_ >= stretch) {
        file_.startwriteback(unsettled_, pos_ - unsettled_);
        unsettled_ = pos_;
    }
}

void pendingfile::append(const platform::file& from, std::uint64_t at, std::uint64_t n) {
    file_.copyfrom(from, at, pos_, n);
    pos_ += n;
    written_ += n;
}

void pendingfile::settle() {
    file_.plainpermissions();
    file_.flush();
    file_.dropcache();
    if (settledhook) settledhook(temp_);
}

void pendingfile::commit(const std::string& destination) {
    file_.close();
    platform::replace(temp_, destination);
    committed_ = true;
}

void verify(const platform::file& f, const std::vector<writtenpart>& parts, progress& p, const readobserver& also) {
    constexpr std::size_t chunk = std::size_t{1} << 20;
    std::uint64_t total = 0;
    for (const writtenpart& part : parts) total += part.size;
    p.begin(stage::verify, total);
    bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total)));
    std::uint64_t end = 0;
    for (const writtenpart& part : parts) {
        checksum sum;
        for (std::uint64_t done = 0; done < part.size;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, part.size - done));
            const std::size_t got = f.readat(part.offset + done, buffer.data(), n);
            sum.update(buffer.data(), got);
            if (also) also(part.offset + done, buffer.data(), got);
            done += got;
            p.advance(got);
            if (got < n) break;  // shorter than written: the sum tells
        }
        if (sum.value() != part.sum)
            fail("the copy written to " + f.path() + " reads back differently: the medium may be faulty");
        end = std::max(end, part.offset + part.size);
    }
    if (f.size() != end) fail("the copy written to " + f.path() + " has another size than written");
}

}  // namespace engine::detail
