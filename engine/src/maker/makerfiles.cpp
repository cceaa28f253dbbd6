/*
 * Keeps one process-wide list, behind a single mutex, of the temporary files and folders that runs
 * have made, so that a run's own unwinding and an ending command can both remove them.
 * Constructors register what they create, destructors remove it and take it off the list, and
 * putting a result in place takes it off too while noting its shown name. abandon_makings()
 * cancels the watched runs, waits for them, then removes what is still listed and leaves the mutex
 * locked. The mutex is not recursive, so code that holds it must not call anything here that takes
 * it.
 */
#include "maker/makerfiles.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "engine/error.hpp"
#include "engine/maker.hpp"
#include "engine/output.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace engine {
namespace detail {
namespace {

// What the runs of this process have made and not yet removed or put in
// place: files, then folders (removed last made first, once emptied).
struct made_so_far {
    std::mutex lock;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::vector<progress*> watched;   // the runs that remove their own files
    std::condition_variable unwound;  // a watched run ended
    bool abandoning = false;
    bool (*end_requested)() = nullptr;
    std::vector<std::string> placed;  // the results put in place, as shown
};

made_so_far& registry() {
    static made_so_far r;
    return r;
}

// Searches from the end and drops one entry at most: with a, b, a and path a, the last a goes and
// the first stays. A path that is not listed is ignored, so a destructor may forget what a commit
// has already forgotten. std::next(at).base() is the forward iterator to the element at points to.
void forget(std::vector<std::string>& list, const std::string& path) {
    const auto at = std::find(list.rbegin(), list.rend(), path);
    if (at != list.rend()) list.erase(std::next(at).base());
}

std::string joined(const std::string& folder, const std::string& name) {
    return utf8_text(utf8_path(folder) / utf8_path(name));
}

// Under r.lock: a result is put in place only while the command goes on.
void refuse_once_ending(const made_so_far& r) {
    if (r.abandoning || (r.end_requested != nullptr && r.end_requested())) fail_cancelled();
}

}  // namespace

maker_pending::maker_pending(const std::string& folder, const std::string& stem) {
    made_so_far& r = registry();
    const std::lock_guard hold(r.lock);
    file_.emplace(folder, stem);
    // Copied because the destructor still needs the name after file_ is reset.
    temporary_ = file_->temporary();
    r.files.push_back(temporary_);
}

maker_pending::~maker_pending() {
    made_so_far& r = registry();
    const std::lock_guard hold(r.lock);
    file_.reset();
    forget(r.files, temporary_);
}

void maker_pending::commit(const std::string& destination) {
    made_so_far& r = registry();
    const std::lock_guard hold(r.lock);
    file_->commit(destination);
    forget(r.files, temporary_);
}

void maker_pending::put_in_place(const std::string& destination, const std::string& shown) {
    made_so_far& r = registry();
    const std::lock_guard hold(r.lock);
    refuse_once_ending(r);
    file_->commit(destination);
    forget(r.files, temporary_);
    r.placed.push_back(shown);
}

maker_folder::maker_folder(std::string path) : path_(std::move(path)) {
    made_so_far& r = registry();
    const std::lock_guard hold(r.lock);
    std::error_code ec;
    if (std::filesystem::is_directory(utf8_path(path_), ec)) return;
    platform::create_folder(path_);
    made_ = true;
    r.folders.push_back(path_);
}

maker_folder::~maker_folder() {
    if (!made_) return;
    made_so_far& r = registry();
    const std::lock_guard hold(r.lock);
    for (const std::string& p : placed_) {
        platform::remove(p);
        forget(r.files, p);
    }
    platform::remove_folder(path_);
    forget(r.folders, path_);
}

void maker_folder::put_in_place(const std::vector<std::pair<std::string, std::string>>& files,
                                const std::string& shown) {
    made_so_far& r = registry();
    const std::lock_guard hold(r.lock);
    refuse_once_ending(r);
    for (const auto& [from, name] : files) {
        const std::string to = joined(path_, name);
        // in a folder the run made, what is put there goes with it until
        // the whole result is there
        if (made_) {
            // Recorded before the rename, so a failure part way is undone: if the second of three
            // renames throws, placed_ holds two paths and the destructor removes both before the
            // folder.
            placed_.push_back(to);
            r.files.push_back(to);
        }
        platform::replace(from, to);
        forget(r.files, from);
    }
    for (const std::string& p : placed_) forget(r.files, p);
    placed_.clear();
    if (made_) forget(r.folders, path_);
    // From here the destructor returns at once and the folder stays.
    made_ = false;
    r.placed.push_back(shown);
}

scratch_folder::scratch_folder(const std::string& parent, const std::string& stem) {
    made_so_far& r = registry();
    const std::lock_guard hold(r.lock);
    path_ = platform::create_unique_folder(parent, stem);
    r.folders.push_back(path_);
}

scratch_folder::~scratch_folder() {
    made_so_far& r = registry();
    const std::lock_guard hold(r.lock);
    for (const std::string& name : names_) {
        platform::remove(joined(path_, name));
        forget(r.files, joined(path_, name));
    }
    platform::remove_folder(path_);
    forget(r.folders, path_);
}

std::string scratch_folder::write(const std::string& name, const bytes& data) {
    const std::string path = joined(path_, name);
    {
        // The lock is released before maker_pending is built, since its constructor takes the same
        // mutex.
        made_so_far& r = registry();
        const std::lock_guard hold(r.lock);
        names_.push_back(name);
        r.files.push_back(path);
    }
    maker_pending out(path_, name);
    out.write(data.data(), data.size());
    out.settle();
    out.commit(path);
    return path;
}

void put_in_place(const std::string& shown, const std::function<void()>& place) {
    made_so_far& r = registry();
    const std::lock_guard hold(r.lock);
    refuse_once_ending(r);
    // Runs with the lock held, so place must not create or commit anything through this registry.
    // If it throws, shown is not recorded.
    place();
    r.placed.push_back(shown);
}

maker_watch::maker_watch(progress& p) : progress_(p) {
    made_so_far& r = registry();
    std::unique_lock hold(r.lock);
    // The predicate never turns true, so no notification ends this wait; waiting gives the mutex
    // up, which lets abandon_makings() carry on.
    if (r.abandoning) r.unwound.wait(hold, [] { return false; });
    r.watched.push_back(&p);
}

maker_watch::~maker_watch() {
    made_so_far& r = registry();
    std::unique_lock hold(r.lock);
    r.watched.erase(std::find(r.watched.begin(), r.watched.end(), &progress_));
    r.unwound.notify_all();
    if (r.abandoning) r.unwound.wait(hold, [] { return false; });
}

}  // namespace detail

void end_makings_when(bool (*end_requested)()) {
    detail::made_so_far& r = detail::registry();
    const std::lock_guard hold(r.lock);
    // Called later with the registry locked, so the function must not take that lock itself.
    r.end_requested = end_requested;
}

std::vector<std::string> abandon_makings() noexcept {
    detail::made_so_far& r = detail::registry();
    std::unique_lock hold(r.lock);
    r.abandoning = true;
    // Each p is still alive here: its watch must take this lock to leave the list.
    for (progress* p : r.watched) p->cancel();
    // The wait frees the mutex, which the cancelled runs need to unwind; abandoning is already
    // set, so they can no longer put a result in place.
    r.unwound.wait(hold, [&r] { return r.watched.empty(); });
    wait_for_removals();
    // held to the end: the process exits next, and no run may make or put
    // in place anything more meanwhile
    hold.release();
    for (const std::string& f : r.files) platform::remove(f);
    for (auto at = r.folders.rbegin(); at != r.folders.rend(); ++at) platform::remove_folder(*at);
    return r.placed;
}

}  // namespace engine
