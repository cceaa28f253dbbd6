// engine-bench: the engine's operations from the command line, for
// benchmarks and demos. Prints each step's time, the peak memory and the
// peak private (anonymous) memory on stderr; results go to stdout or to the
// files named.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/console.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/folderoutput.hpp"
#include "engine/inspect.hpp"
#include "engine/output.hpp"
#include "engine/progress.hpp"
#include "engine/qmpatch.hpp"
#include "engine/romfs.hpp"
#include "platform/largebuffer.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"
#include "system.hpp"

namespace {

constexpr const char* usage =
    "usage:\n"
    "  engine-bench digest game|dlc DUMP\n"
    "  engine-bench inspect game|dlc FILE\n"
    "  engine-bench romfs  game|dlc DUMP OUT\n"
    "  engine-bench files  game|dlc DUMP\n"
    "  engine-bench changes game|dlc ORIGINAL TRANSLATED\n"
    "  engine-bench apply  game|dlc DUMP --pieces DIR|--qmpatch FILE OUTDIR NAME --form cia|luma|emulator\n"
    "  engine-bench apply  game|dlc DUMP --pieces DIR OUTDIR NAME [--cancel-at apply|verify:PART]\n"
    "  engine-bench apply  game|dlc DUMP --qmpatch FILE OUTDIR NAME [--cancel-at apply|verify:PART]\n"
    "  engine-bench apply  game|dlc DUMP --pieces DIR|--qmpatch FILE OUTDIR NAME --pause-at apply|verify:PART MARK\n"
    "  engine-bench progresscost\n"
    "  engine-bench header FILE\n"
    "  engine-bench decrypt IN OUT\n"
    "  engine-bench bspatch OLD NEW PATCH\n";

struct usage_error {};

// Prints a step's wall time, its processor time (every thread) and what
// they make in busy cores: "name  W s  cpu C s  B cores".
void print_step(const char* indent, const char* name, std::chrono::steady_clock::time_point start, double cpustart) {
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    const double cpu = bench_system::cpuseconds() - cpustart;
    std::fprintf(stderr, "%s%-*s %.3f s  cpu %.3f s  %.2f cores\n", indent, indent[0] == 0 ? 8 : 6, name, d.count(),
                 cpu, d.count() > 0 ? cpu / d.count() : 0.0);
}

class step_timer {
public:
    explicit step_timer(const char* name)
        : name_(name), start_(std::chrono::steady_clock::now()), cpu_(bench_system::cpuseconds()) {}
    ~step_timer() { print_step("", name_, start_, cpu_); }
    step_timer(const step_timer&) = delete;
    step_timer& operator=(const step_timer&) = delete;

private:
    const char* name_;
    std::chrono::steady_clock::time_point start_;
    double cpu_;
};

// What step() returns, its time printed under name.
template <class F>
auto timed(const char* name, F step) {
    const step_timer s(name);
    return step();
}

// Samples the private memory while it lives and keeps the largest value.
class anon_sampler {
public:
    anon_sampler()
        : thread_([this] {
              while (!stop_.load()) {
                  peak_.store(std::max(peak_.load(), bench_system::anon_kib()));
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~anon_sampler() {
        stop_ = true;
        thread_.join();
    }
    anon_sampler(const anon_sampler&) = delete;
    anon_sampler& operator=(const anon_sampler&) = delete;
    long peak() const { return std::max(peak_.load(), bench_system::anon_kib()); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{-1};
    std::thread thread_;
};

// Prints how long each stage of an engine step took.
class stage_times : public engine::progress {
public:
    ~stage_times() override { print(); }
    stage_times() = default;
    stage_times(const stage_times&) = delete;
    stage_times& operator=(const stage_times&) = delete;

protected:
    void reported() override {
        if (stage() == current_) return;
        print();
        current_ = stage();
        start_ = std::chrono::steady_clock::now();
        cpu_ = bench_system::cpuseconds();
    }

private:
    void print() {
        static constexpr const char* names[] = {"", "digest", "apply", "verify"};
        if (current_ == engine::stage::none) return;
        print_step("  ", names[static_cast<int>(current_)], start_, cpu_);
        current_ = engine::stage::none;
    }
    engine::stage current_ = engine::stage::none;
    std::chrono::steady_clock::time_point start_;
    double cpu_ = 0;
};

engine::target parse_target(const std::string& s) {
    if (s == "game") return engine::target::game;
    if (s == "dlc") return engine::target::dlc;
    throw usage_error{};
}

engine::bytes read_whole(const std::string& path) {
    std::ifstream f(engine::detail::utf8_path(path), std::ios::binary | std::ios::ate);
    if (!f) engine::fail("cannot open " + path);
    const auto size = static_cast<std::size_t>(f.tellg());
    engine::bytes out = engine::detail::large_buffer(size);
    f.seekg(0);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    if (!f) engine::fail("cannot read " + path);
    return out;
}

// A file written through a large buffer; every write checked.
class out_file {
public:
    explicit out_file(const std::string& path) : path_(path), f_(bench_system::open_file(path, "wb")) {
        if (f_ == nullptr) engine::fail("cannot create " + path + ": " + std::strerror(errno));
        std::setvbuf(f_, nullptr, _IOFBF, std::size_t{1} << 20);
    }
    ~out_file() {
        if (f_ != nullptr) std::fclose(f_);
    }
    out_file(const out_file&) = delete;
    out_file& operator=(const out_file&) = delete;

    void write(const std::uint8_t* data, std::size_t n) {
        if (n != 0 && std::fwrite(data, 1, n, f_) != n) engine::fail("cannot write " + path_);
    }
    void close() {
        std::FILE* f = f_;
        f_ = nullptr;
        if (std::fclose(f) != 0) engine::fail("cannot write " + path_);
    }

private:
    std::string path_;
    std::FILE* f_;
};

// An old file read whole on a thread of its own while the delta is applied
// to it: the applier waits only for bytes not read yet.
class streamed_old final : public engine::old_data {
public:
    explicit streamed_old(const std::string& path) : f_(engine::platform::file::open_read(path, "old file")) {
        if (f_.size() > SIZE_MAX) engine::fail(path + " is too large to hold in memory");
        size_ = static_cast<std::size_t>(f_.size());
        f_.sequential();
        data_.reset(new std::uint8_t[std::max<std::size_t>(size_, 1)]);  // filled by the reader
        engine::platform::huge_pages(data_.get(), size_);
        reader_ = std::thread([this] { read_all(); });
    }
    ~streamed_old() override {
        stop_ = true;
        reader_.join();
    }
    streamed_old(const streamed_old&) = delete;
    streamed_old& operator=(const streamed_old&) = delete;

    std::uint64_t size() const override { return size_; }
    const std::uint8_t* at(std::uint64_t pos, std::size_t n) override {
        const std::size_t want = static_cast<std::size_t>(pos) + n;
        if (loaded_.load(std::memory_order_acquire) < want) {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return loaded_.load() >= want || failed_; });
            if (loaded_.load() < want) engine::fail("cannot read the old file");
        }
        return data_.get() + pos;
    }

private:
    void read_all() {
        constexpr std::size_t chunk = std::size_t{4} << 20;
        std::size_t done = 0;
        while (done < size_ && !stop_) {
            std::size_t n = 0;
            try {
                n = f_.read_at(done, data_.get() + done, std::min(chunk, size_ - done));
            } catch (const std::exception&) {
                break;
            }
            if (n == 0) break;
            done += n;
            {
                const std::lock_guard lock(m_);
                loaded_.store(done, std::memory_order_release);
            }
            cv_.notify_all();
        }
        const std::lock_guard lock(m_);
        failed_ = done < size_;
        cv_.notify_all();
    }

    engine::platform::file f_;
    std::size_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> data_;
    std::atomic<std::size_t> loaded_{0};
    std::atomic<bool> stop_{false};
    bool failed_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    std::thread reader_;
};

void write_whole(const std::string& path, const engine::bytes& data) {
    out_file f(path);
    f.write(data.data(), data.size());
    f.close();
}

using args = std::vector<std::string>;

int digest(const args& a) {
    const engine::target t = parse_target(a[1]);
    const std::string digest = timed("digest", [&] { return engine::romfs_digest(a[2], t); });
    std::printf("%s\n", digest.c_str());
    return 0;
}

// What the programs would tell of this dump once its digest has not
// matched: the verdict and the title ID it read.
int inspect(const args& a) {
    const engine::target t = parse_target(a[1]);
    const engine::inspection found = timed("inspect", [&] { return engine::inspect_dump(a[2], t); });
    std::printf("verdict %s\n", engine::verdict_word(found.verdict));
    for (const std::string& f : found.failures) std::printf("failure %s\n", f.c_str());
    if (found.title_id)
        std::printf("titleid %016llx\n", static_cast<unsigned long long>(*found.title_id));
    else
        std::printf("titleid none\n");
    if (found.title_version) std::printf("version %s\n", engine::version_text(*found.title_version).c_str());
    if (!found.product_code.empty()) std::printf("product %s\n", found.product_code.c_str());
    return 0;
}

int romfs(const args& a) {
    const engine::target t = parse_target(a[1]);
    const engine::bytes romfs = timed("extract", [&] { return engine::extract_romfs(a[2], t); });
    step_timer s("write");
    write_whole(a[3], romfs);
    return 0;
}

// The files of the dump's RomFS, one a line: offset from the start of the
// RomFS, size, path.
int files(const args& a) {
    const engine::target t = parse_target(a[1]);
    const auto listed = timed("list", [&] { return engine::list_romfs(a[2], t); });
    for (const engine::romfs_file& f : listed)
        std::printf("%llu %llu %s\n", static_cast<unsigned long long>(f.offset),
                    static_cast<unsigned long long>(f.size), f.path.c_str());
    return 0;
}

// What the translated dump's RomFS changes in the original's, one file a
// line: "changed", "added" or "removed", then its path.
int changes(const args& a) {
    const engine::target t = parse_target(a[1]);
    const auto d = timed("compare", [&] { return engine::compare_romfs(a[2], a[3], t); });
    for (const engine::romfs_change& c : d.differing)
        std::printf("%s %s\n", c.added ? "added" : "changed", c.file.path.c_str());
    for (const engine::romfs_file& f : d.removed) std::printf("removed %s\n", f.path.c_str());
    return 0;
}

// The output of apply's arguments (target t, dump, --pieces or --qmpatch,
// source, folder, name), reporting to p.
engine::output_report produce(const args& a, engine::target t, engine::progress& p) {
    const std::string name = a[6];
    // Before any work: the output never replaces the dump or what it is made of.
    engine::check_not_an_input(a[5], name, {a[2], a[4]});
    if (a[3] == "--pieces") {
        engine::folder_pieces source(a[4], t);
        engine::check_not_an_input(a[5], name, source.files());
        return engine::produce_output(
            t, a[2], source, a[5], [&name] { return name; }, p);
    }
    engine::patch_file_pieces source(a[4], t);
    return engine::produce_output(
        t, a[2], source, a[5], [&name] { return name; }, p);
}

// "apply:0.5" or "verify:0.25": a stage and a part of its total.
std::pair<engine::stage, double> parse_point(const std::string& at) {
    const auto colon = at.find(':');
    if (colon == std::string::npos) throw usage_error{};
    const std::string stage_name = at.substr(0, colon);
    const double part = std::stod(at.substr(colon + 1));
    const engine::stage wanted = stage_name == "apply"    ? engine::stage::apply
                                 : stage_name == "verify" ? engine::stage::verify
                                                          : throw usage_error{};
    return {wanted, part};
}

void print_dump_read(const engine::output_report& report) {
    std::fprintf(stderr, "dump     %llu bytes read (%s)\n", static_cast<unsigned long long>(report.dump_bytes_read),
                 report.dump_mapped ? "mapped" : "piece by piece");
}

int apply(const args& a) {
    const engine::target t = parse_target(a[1]);
    const engine::output_report report = timed("apply", [&] {
        stage_times p;
        return produce(a, t, p);
    });
    print_dump_read(report);
    return 0;
}

// apply with --form: a CIA as without it, or the game's folder for the
// card's firmware (OUTDIR the card's root) or an emulator (OUTDIR its user
// folder; NAME unused). The DLC is always a CIA.
int apply_form(const args& a) {
    const engine::target t = parse_target(a[1]);
    const std::string& form = a[8];
    const engine::output_form f = form == "cia"        ? engine::output_form::cia
                                  : form == "luma"     ? engine::output_form::luma
                                  : form == "emulator" ? engine::output_form::emulator
                                                       : throw usage_error{};
    const auto folder = engine::folder_form_of(f);
    if (!folder) return apply(a);
    if (t != engine::target::game) {
        std::fprintf(stderr, "engine-bench: the DLC is always a CIA: --form %s is for the game\n", form.c_str());
        return 2;
    }
    const engine::folder_report report = timed("apply", [&] {
        stage_times p;
        if (a[3] == "--pieces") {
            engine::folder_pieces source(a[4], t);
            return engine::produce_folder(*folder, a[2], source, a[5], p);
        }
        engine::patch_file_pieces source(a[4], t);
        return engine::produce_folder(*folder, a[2], source, a[5], p);
    });
    print_dump_read(report.dump);
    std::printf("folder %s\n", report.folder.c_str());
    for (const std::string& file : report.files) std::printf("file %s\n", file.c_str());
    for (const std::string& path : report.not_expressible) std::printf("not-expressible %s\n", path.c_str());
    std::fprintf(stderr, "written  %zu files, %llu bytes\n", report.files.size(),
                 static_cast<unsigned long long>(report.bytes_written));
    return 0;
}

// Holds the step once its stage has done the given part of its total: writes
// the file mark, then waits (up to two minutes) until someone removes it, so
// that a script can change the files meanwhile.
class pausing : public engine::progress {
public:
    pausing(engine::stage s, double part, std::string mark) : stage_(s), part_(part), mark_(std::move(mark)) {}

protected:
    void reported() override {
        if (paused_ || stage() != stage_ || total() == 0 ||
            static_cast<double>(done()) < part_ * static_cast<double>(total()))
            return;
        paused_ = true;
        write_whole(mark_, {});
        for (int i = 0; i < 12000 && engine::platform::regular_size(mark_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    engine::stage stage_;
    double part_;
    std::string mark_;
    bool paused_ = false;
};

// apply held at the point given after --pause-at, until the file named
// after it is removed.
int apply_paused(const args& a) {
    const engine::target t = parse_target(a[1]);
    const auto [wanted, part] = parse_point(a[8]);
    pausing p(wanted, part, a[9]);
    print_dump_read(produce(a, t, p));
    return 0;
}

// apply cancelled from another thread once the stage given after
// --cancel-at has done the given part of its total: how long the step then
// takes to stop.
int apply_cancelled(const args& a) {
    const engine::target t = parse_target(a[1]);
    const std::string stage_name = a[8].substr(0, a[8].find(':'));
    const auto point = parse_point(a[8]);  // named apart: the lambdas below take them
    const engine::stage wanted = point.first;
    const double part = point.second;
    engine::progress p;
    std::exception_ptr failed;
    std::atomic<bool> ended{false};
    std::chrono::steady_clock::time_point stopped;
    std::thread worker([&] {
        try {
            produce(a, t, p);
        } catch (...) {
            failed = std::current_exception();
        }
        stopped = std::chrono::steady_clock::now();
        ended = true;
    });
    auto reached = [&] {
        return p.stage() == wanted && p.total() > 0 &&
               static_cast<double>(p.done()) >= part * static_cast<double>(p.total());
    };
    while (!ended && !reached()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double done = p.total() > 0 ? static_cast<double>(p.done()) / static_cast<double>(p.total()) : 0;
    const auto asked = std::chrono::steady_clock::now();
    p.cancel();
    worker.join();
    if (!engine::is_cancel(failed)) {
        std::fprintf(stderr, "cancel   too late: the step had ended\n");
        return 3;
    }
    const std::chrono::duration<double, std::milli> reaction = stopped - asked;
    std::fprintf(stderr, "cancel   %.1f ms (in %s, %.0f %% done)\n", reaction.count(), stage_name.c_str(), 100 * done);
    return 0;
}

// What a report costs the applier: one per chunk of new data.
int progress_cost(const args&) {
    struct watched : engine::progress {
        std::uint64_t calls = 0;
        void reported() override { ++calls; }
    } p;
    constexpr int n = 10'000'000;
    p.begin(engine::stage::apply, std::uint64_t{n} << 20);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) p.advance(std::uint64_t{1} << 20);
    const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
    std::printf("%.2f\n", d.count() / n);
    std::fprintf(stderr, "report   %.2f ns each (%llu calls)\n", d.count() / n,
                 static_cast<unsigned long long>(p.calls));
    return 0;
}

int header(const args& a) {
    step_timer s("header");
    return engine::header_test(a[1]) ? 0 : 1;
}

int decrypt(const args& a) {
    engine::bytes payload = timed("read", [&] { return read_whole(a[1]); });
    {
        step_timer s("decrypt");
        engine::decrypt(payload);
    }
    step_timer s("write");
    write_whole(a[2], payload);
    return 0;
}

int bspatch(const args& a) {
    // the delta first; the old file is read while the delta's blocks decode
    const engine::bytes patch = timed("read", [&] { return read_whole(a[3]); });
    step_timer s("apply");
    streamed_old old(a[1]);
    out_file out(a[2]);
    engine::apply_bsdiff(old, std::span<const std::uint8_t>(patch),
                         [&out](const std::uint8_t* data, std::size_t n) { out.write(data, n); });
    out.close();
    return 0;
}

bool apply_source(const args& a) { return a[3] == "--pieces" || a[3] == "--qmpatch"; }

// The subcommands: a name, the number of words with it, a further check of
// them (none: any), and what runs them. The first that fits runs.
struct subcommand {
    const char* name;
    std::size_t words;
    bool (*fits)(const args&);
    int (*run)(const args&);
};

constexpr subcommand subcommands[] = {
    {"digest", 3, nullptr, digest},
    {"inspect", 3, nullptr, inspect},
    {"romfs", 4, nullptr, romfs},
    {"files", 3, nullptr, files},
    {"changes", 4, nullptr, changes},
    {"apply", 7, apply_source, apply},
    {"apply", 9, [](const args& a) { return apply_source(a) && a[7] == "--form"; }, apply_form},
    {"apply", 9, [](const args& a) { return apply_source(a) && a[7] == "--cancel-at"; }, apply_cancelled},
    {"apply", 10, [](const args& a) { return apply_source(a) && a[7] == "--pause-at"; }, apply_paused},
    {"progresscost", 1, nullptr, progress_cost},
    {"header", 2, nullptr, header},
    {"decrypt", 3, nullptr, decrypt},
    {"bspatch", 4, nullptr, bspatch},
};

int run(const args& a) {
    for (const subcommand& c : subcommands)
        if (!a.empty() && a[0] == c.name && a.size() == c.words && (c.fits == nullptr || c.fits(a))) return c.run(a);
    throw usage_error{};
}

void peak_memory() {
    const long kib = bench_system::peak_kib();
    if (kib >= 0) std::fprintf(stderr, "peak     %ld KiB\n", kib);
}

}  // namespace

int main(int argc, char** argv) {
    int rc = 0;
    anon_sampler anon;
    try {
        rc = run(cli::arguments(argc, argv));
    } catch (const usage_error&) {
        std::fputs(usage, stderr);
        return 2;
    } catch (const engine::error& e) {
        std::fprintf(stderr, "engine-bench: %s\n", e.what());
        // what the programs make of it: the pop-up's text follows the fault
        static constexpr const char* faults[] = {"other", "diskfull", "readonly", "toolarge", "brokenpatch"};
        const auto f = static_cast<std::size_t>(e.fault());
        std::fprintf(stderr, "fault    %s\n", f < std::size(faults) ? faults[f] : "?");
        rc = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine-bench: %s\n", e.what());
        rc = 1;
    }
    peak_memory();
    if (const long kib = anon.peak(); kib >= 0) std::fprintf(stderr, "anonpeak %ld KiB\n", kib);
    return rc;
}
