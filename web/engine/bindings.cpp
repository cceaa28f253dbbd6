// What the web page calls: the engine's checks and its apply, one at a time,
// each on a thread of its own where the module has threads (so that the
// module's main thread, which owns the page's files, stays free to serve
// them), else on the caller's. Each step reports its progress and its end
// to the page (bindings.js) and leaves its result, as JSON, for result().
// The catalogue keys of refusals and failures are the desktop's.
#include <emscripten/bind.h>
#include <emscripten/threading.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "build_settings.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/folderoutput.hpp"
#include "engine/inspect.hpp"
#include "engine/output.hpp"
#include "engine/progress.hpp"
#include "engine/qmpatch.hpp"
#include "frontend/json_text.hpp"
#include "frontend/keys.hpp"

// bindings.js: told on the module's main thread, in order (from another
// thread, without waiting for the page).
extern "C" {
void web_progress(int stage, double done, double total);
void web_done();
int web_stream_write(const std::uint8_t* data, double n);
void web_stream_send(const std::uint8_t* data, double n, std::int32_t* state);
int web_stream_end(const char* md5);
}

namespace {

// Reports to the page, at most once per MiB done, at each new stage and
// at the end of one.
class page_progress final : public engine::progress {
protected:
    void reported() override {
        const auto s = static_cast<int>(stage());
        const std::uint64_t now = done();
        const std::uint64_t all = total();
        if (s == told_stage_ && all == told_total_ && (now == told_done_ || (now < told_done_ + step && now != all)))
            return;
        told_stage_ = s;
        told_done_ = now;
        told_total_ = all;
        web_progress(s, static_cast<double>(now), static_cast<double>(all));
    }

private:
    static constexpr std::uint64_t step = std::uint64_t{1} << 20;
    int told_stage_ = -1;
    std::uint64_t told_done_ = 0;
    std::uint64_t told_total_ = 0;
};

std::atomic<bool> busy{false};
std::shared_ptr<page_progress> current;
std::string last_result;

std::string quoted(const std::string& text) { return frontend::json_quoted(text); }

// Runs work on a thread of its own, or on this one where no thread can be
// had (a module without threads); false, and nothing done, while a step runs.
bool start(std::function<std::string(engine::progress&)> work) {
    if (busy.exchange(true)) return false;
    auto watch = std::make_shared<page_progress>();
    current = watch;
    auto run = [watch, work = std::move(work)] {
        std::string result;
        try {
            result = work(*watch);
        } catch (...) {
            result = R"({"error":"the step failed unexpectedly"})";
        }
        last_result = std::move(result);
        busy = false;
        web_done();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run();
    }
    return true;
}

engine::target target_of(const std::string& name) { return name == "dlc" ? engine::target::dlc : engine::target::game; }

// The dump an edition of this build was made for, as its settings say.
frontend::dump_identity expected_identity(const std::string& edition, engine::target t) {
    const bool dlc = t == engine::target::dlc;
    if (edition == "builtin-patcher")
        return frontend::parse_dump_identity(dlc ? settings::builtin_patcher_dlc_title
                                                 : settings::builtin_patcher_game_title);
    return frontend::parse_dump_identity(dlc ? settings::file_patcher_dlc_title : settings::file_patcher_game_title);
}

// What the desktop's refusal of a dump says: the key of what its headers
// tell and the texts of its "%1" and "%2"; "hasherror" when it cannot be
// read.
frontend::dump_refusal rejection(const std::string& path, engine::target t, const frontend::dump_identity& expected,
                                 engine::progress& p) {
    try {
        return frontend::refusal_for(engine::inspect_dump(path, t, p), t, expected);
    } catch (...) {
        return {};
    }
}

std::string refused(const std::string& digest, const frontend::dump_refusal& why) {
    return R"({"accepted":false,"digest":)" + quoted(digest) + R"(,"key":)" + quoted(why.key) + R"(,"first":)" +
           quoted(why.first) + R"(,"second":)" + quoted(why.second) + "}";
}

// A dump chosen for the row of target in edition: its RomFS digest against
// expected; a dump refused gets the key of its reason and the texts that
// fill its "%1" and "%2" (another region's names, another revision's
// versions; empty where the text has none).
//   {"accepted":true|false,"digest":"...","key":"...","first":"...","second":"..."}
//   or {"cancelled":true}
bool start_check_dump(const std::string& path, const std::string& target, const std::string& expected,
                      const std::string& edition) {
    return start([=](engine::progress& p) {
        const engine::target t = target_of(target);
        std::string digest;
        try {
            digest = engine::romfs_digest(path, t, p);
        } catch (...) {
            if (engine::is_cancel(std::current_exception())) return std::string(R"({"cancelled":true})");
            // no dump the engine can read: what its headers tell, if anything
            return refused("", rejection(path, t, expected_identity(edition, t), p));
        }
        if (digest == expected)
            return R"({"accepted":true,"digest":)" + quoted(digest) + R"(,"key":"","first":"","second":""})";
        return refused(digest, rejection(path, t, expected_identity(edition, t), p));
    });
}

// What a dump is taken for when dropped on the window: its verdict for the
// row of target, and that row's refusal key.
//   {"verdict":"dlc","key":"..."}
bool start_inspect(const std::string& path, const std::string& target) {
    return start([=](engine::progress& p) {
        const engine::target t = target_of(target);
        try {
            const engine::verdict v = engine::inspect_dump(path, t, p).verdict;
            return R"({"verdict":)" + quoted(engine::verdict_word(v)) + R"(,"key":)" +
                   quoted(frontend::rejection_key(v, t)) + "}";
        } catch (...) {
            if (engine::is_cancel(std::current_exception())) return std::string(R"({"cancelled":true})");
            return std::string(R"({"verdict":"","key":"hasherror"})");
        }
    });
}

// A patch file chosen, as far as it can be checked without the dumps.
//   {"header":true|false,"accepted":true|false,"key":"..."}
bool start_check_patch(const std::string& path, const std::string& target) {
    return start([=](engine::progress&) {
        const bool header = engine::header_test(path);
        const engine::patch_verdict v = engine::check_patch(path, target_of(target));
        const bool sound = v == engine::patch_verdict::sound;
        return std::string(R"({"header":)") + (header ? "true" : "false") + R"(,"accepted":)" +
               (sound ? "true" : "false") + R"(,"key":)" + quoted(sound ? "" : frontend::patch_key(v)) + "}";
    });
}

// An output of target not written, from inside the catch of its failure:
// cancelled, or the desktop's key of its fault.
//   {"cancelled":true} or {"written":false,"key":"...","message":"..."}
std::string unwritten(engine::target t) {
    try {
        throw;
    } catch (const engine::error& e) {
        if (e.cancelled()) return R"({"cancelled":true})";
        return R"({"written":false,"key":)" + quoted(frontend::output_key(e.fault(), t)) + R"(,"message":)" +
               quoted(e.what()) + "}";
    } catch (const std::exception& e) {
        return R"({"written":false,"key":)" + quoted(frontend::output_key(engine::fault::other, t)) + R"(,"message":)" +
               quoted(e.what()) + "}";
    }
}

// Writes the output of target into the folder out_dir under name: the dump
// at dump patched with the pieces in the folder pieces ("pieces"), or with
// those of the patch file at pieces ("patch-file").
//   {"written":true} or {"cancelled":true}
//   or {"written":false,"key":"...","message":"..."}
bool start_apply(const std::string& target, const std::string& dump, const std::string& kind, const std::string& pieces,
                 const std::string& out_dir, const std::string& name) {
    return start([=](engine::progress& p) {
        const engine::target t = target_of(target);
        const engine::name_lookup out_name = [name] { return name; };
        try {
            if (kind == "pieces") {
                engine::folder_pieces folder(pieces, t);
                engine::produce_output(t, dump, folder, out_dir, out_name, p);
            } else if (t == engine::target::game) {
                engine::patchgame(dump, pieces, out_dir, out_name, p);
            } else {
                engine::patchdlc(dump, pieces, out_dir, out_name, p);
            }
        } catch (...) {
            return unwritten(t);
        }
        return std::string(R"({"written":true})");
    });
}

// The download the page streams an output into (Module.stream, set by the
// page's worker): the bytes handed over a few MiB at a time.
class page_stream final : public engine::output_sink {
public:
    page_stream() = default;
    page_stream(const page_stream&) = delete;
    page_stream& operator=(const page_stream&) = delete;
    // a batch on its way is waited for: the page still answers into state_
    ~page_stream() { (void)sent_taken(); }

    void write(const std::uint8_t* data, std::size_t n) override {
        while (n > 0) {
            const std::size_t take = std::min(n, batch - held_.size());
            held_.insert(held_.end(), data, data + take);
            data += take;
            n -= take;
            if (held_.size() == batch) hand_over();
        }
    }
    void finish(const std::string& md5) override {
        hand_over();
        if (!sent_taken()) engine::fail("the download stopped taking the output");
        if (web_stream_end(md5.c_str()) != 0) engine::fail("the download did not receive what was written");
    }

private:
    static constexpr std::size_t batch = std::size_t{4} << 20;
    // what web_stream_send writes into state_: sending, the bytes copied out
    // of the module's memory, taken by the download (or refused: -1)
    static constexpr std::int32_t sending = 0, copied = 2, taken = 1;

    // With threads, one batch is on its way while the engine makes the
    // next: the page copies a batch out of the module's memory before it
    // sends it on (asynchronously, the module's main thread free meanwhile
    // for the reads ahead), and the engine's thread waits on a futex for
    // that copy only, then, before sending the next batch, for the page to
    // have taken this one; without threads, the call takes each batch at
    // once.
    void hand_over() {
        if (held_.empty()) return;
        if (emscripten_has_threading_support() && !emscripten_is_main_runtime_thread()) {
            if (!sent_taken()) engine::fail("the download stopped taking the output");
            state_ = sending;
            in_flight_ = true;
            web_stream_send(held_.data(), static_cast<double>(held_.size()), &state_);
            while (__atomic_load_n(&state_, __ATOMIC_ACQUIRE) == sending)
                emscripten_futex_wait(&state_, sending, INFINITY);
        } else if (web_stream_write(held_.data(), static_cast<double>(held_.size())) != 0) {
            engine::fail("the download stopped taking the output");
        }
        held_.clear();
    }

    // Waits for the answer to the batch on its way, if any: whether the
    // page took it.
    bool sent_taken() {
        if (!in_flight_) return true;
        std::int32_t s = __atomic_load_n(&state_, __ATOMIC_ACQUIRE);
        while (s == sending || s == copied) {
            emscripten_futex_wait(&state_, s, INFINITY);
            s = __atomic_load_n(&state_, __ATOMIC_ACQUIRE);
        }
        in_flight_ = false;
        return s == taken;
    }

    engine::bytes held_;
    std::int32_t state_ = sending;
    bool in_flight_ = false;
};

// Streams the output of target into the page's download (Module.stream)
// as it is made: the dump at dump patched with the pieces in the folder
// pieces ("pieces"), or with those of the patch file at pieces
// ("patch-file"). Results as start_apply's.
bool start_stream(const std::string& target, const std::string& dump, const std::string& kind,
                  const std::string& pieces) {
    return start([=](engine::progress& p) {
        const engine::target t = target_of(target);
        try {
            page_stream sink;
            if (kind == "pieces") {
                engine::folder_pieces folder(pieces, t);
                engine::produce_stream(t, dump, folder, sink, p);
            } else {
                engine::patch_file_pieces file(pieces, t);
                engine::produce_stream(t, dump, file, sink, p);
            }
        } catch (...) {
            return unwritten(t);
        }
        return std::string(R"({"written":true})");
    });
}

// Makes the game's folder for form ("luma", "emulator") under root, a
// folder of the page's (files.addTree), from the dump and the pieces as
// start_stream takes them.
//   {"written":true,"folder":"...","files":N} or as start_apply's
bool start_folder(const std::string& form, const std::string& dump, const std::string& kind, const std::string& pieces,
                  const std::string& root) {
    return start([=](engine::progress& p) {
        const engine::target t = engine::target::game;
        const engine::folder_form f = form == "luma" ? engine::folder_form::luma : engine::folder_form::emulator;
        try {
            engine::folder_report made;
            if (kind == "pieces") {
                engine::folder_pieces folder(pieces, t);
                made = engine::produce_folder(f, dump, folder, root, p);
            } else {
                engine::patch_file_pieces file(pieces, t);
                made = engine::produce_folder(f, dump, file, root, p);
            }
            return R"({"written":true,"folder":)" + quoted(made.folder) + R"(,"files":)" +
                   std::to_string(made.files.size()) + "}";
        } catch (...) {
            return unwritten(t);
        }
    });
}

// The step running now stops at its next report.
void cancel() {
    if (current) current->cancel();
}

bool running() { return busy.load(); }

std::string result() { return last_result; }

// The key a catalogue without key falls back on, as on the desktop.
std::string fallback_key(const std::string& key, const std::string& target) {
    return frontend::fallback_key(key.c_str(), target_of(target));
}

// The RomFS digest an edition of this build expects for target.
std::string expected_digest(const std::string& edition, const std::string& target) {
    const bool dlc = target == "dlc";
    if (edition == "builtin-patcher")
        return dlc ? settings::builtin_patcher_dlc_romfs_md5 : settings::builtin_patcher_game_romfs_md5;
    return dlc ? settings::file_patcher_dlc_romfs_md5 : settings::file_patcher_game_romfs_md5;
}

}  // namespace

EMSCRIPTEN_BINDINGS(patcher_engine) {
    emscripten::function("start_check_dump", &start_check_dump);
    emscripten::function("start_inspect", &start_inspect);
    emscripten::function("start_check_patch", &start_check_patch);
    emscripten::function("start_apply", &start_apply);
    emscripten::function("start_stream", &start_stream);
    emscripten::function("start_folder", &start_folder);
    emscripten::function("cancel", &cancel);
    emscripten::function("running", &running);
    emscripten::function("result", &result);
    emscripten::function("fallback_key", &fallback_key);
    emscripten::function("expected_digest", &expected_digest);
}
