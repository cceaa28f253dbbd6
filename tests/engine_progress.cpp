// Progress reports and cancel of the long engine steps: the digest of a dump
// and the production of an output. A cancel at the start, in the middle or at
// the end of a step ends it as a cancelled engine::error and leaves nothing
// behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using engine::stage;
using engine::target;
using test_support::noise;

struct report {
    stage at;
    std::uint64_t done;
    std::uint64_t total;
};

// Where to cancel: in a stage, once done reaches part of the total (0: at
// the stage's first report, 1: at its last chunk).
struct cancel_point {
    stage at;
    double part;
};

class watcher : public engine::progress {
public:
    explicit watcher(std::optional<cancel_point> cancel_at = std::nullopt) : cancel_at_(cancel_at) {}
    std::vector<report> reports;
    std::optional<std::size_t> cancelled_at;  // the report at which it cancelled

protected:
    void reported() override {
        reports.push_back({stage(), done(), total()});
        if (!cancel_at_ || stage() != cancel_at_->at) return;
        if (cancel_at_->part == 0 ||
            (total() > 0 && static_cast<double>(done()) >= cancel_at_->part * static_cast<double>(total()))) {
            if (!cancelled_at) cancelled_at = reports.size() - 1;
            cancel();
        }
    }

private:
    std::optional<cancel_point> cancel_at_;
};

// What body raised: "" for nothing, "cancelled" for a cancel, else "failed".
template <typename Body>
std::string outcome(Body body) {
    try {
        body();
    } catch (const engine::error& e) {
        return e.cancelled() ? "cancelled" : "failed";
    }
    return "";
}

void put64(bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A BSDIFF40 delta that adds 1 to each of n old bytes: one control triple and
// n diff bytes, made without bsdiff (which is slow on megabytes).
bytes plus_one_delta(std::size_t n) {
    bytes ctrl(24, 0);
    put64(ctrl, 0, n);
    const bytes c = test_support::bzip2(ctrl);
    const bytes d = test_support::bzip2(bytes(n, 1));
    const bytes e = test_support::bzip2({});
    bytes delta(32, 0);
    std::copy_n("BSDIFF40", 8, delta.begin());
    put64(delta, 8, c.size());
    put64(delta, 16, d.size());
    put64(delta, 24, n);
    return test_support::cat({delta, c, d, e});
}

// A dump and pieces made once for the suite; a fresh output folder per test.
class long_steps : public ::testing::Test {
public:
    // a few chunks' worth, so that a step has a start, a middle and an end
    static constexpr std::size_t size = (std::size_t{3} << 20) + 4096;
    static inline test_support::temp_folder* inputs = nullptr;
    static inline bytes romfs;
    test_support::temp_folder out_dir;
    std::string cia = inputs->file("game.cia");
    std::string pieces = inputs->file("patches");
    std::string out = out_dir.file("out");

    static void SetUpTestSuite() {
        inputs = new test_support::temp_folder;
        romfs = noise(size, 1);
        test_support::cia c;
        c.contents = {test_support::content(romfs)};
        test_support::write_file(inputs->file("game.cia"), c.build());
        const std::string folder = inputs->file("patches");
        std::filesystem::create_directories(folder);
        test_support::write_file(folder + "/gameromfs.bsdiff", plus_one_delta(size));
        test_support::write_file(folder + "/head.bin", noise(1000, 2));
        test_support::write_file(folder + "/foot.bin", noise(500, 3));
    }
    static void TearDownTestSuite() {
        delete inputs;
        inputs = nullptr;
    }

    void SetUp() override { std::filesystem::create_directories(out); }

    void produce(engine::progress& p) {
        engine::folder_pieces source(pieces, target::game);
        engine::produce_output(
            target::game, cia, source, out, [] { return std::string("out.cia"); }, p);
    }

    std::vector<std::string> out_files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(out)) names.push_back(e.path().filename().string());
        return names;
    }
};

// Each stage's reports: its first report at 0 done, done never falling,
// never past a known total, and reaching it.
void check_reports(const std::vector<report>& reports, stage s, std::uint64_t total) {
    std::vector<report> mine;
    for (const report& r : reports)
        if (r.at == s) mine.push_back(r);
    ASSERT_GE(mine.size(), 4u) << "a start and a report per chunk";
    EXPECT_EQ(mine.front().done, 0u);
    for (std::size_t i = 1; i < mine.size(); ++i) {
        EXPECT_GE(mine[i].done, mine[i - 1].done);
        if (mine[i].total != 0) {
            EXPECT_LE(mine[i].done, mine[i].total);
        }
    }
    EXPECT_EQ(mine.back().total, total);
    EXPECT_EQ(mine.back().done, total);
}

// The step stopped at the report that saw the cancel: none came after it.
void stopped_at(const watcher& w, cancel_point at, std::uint64_t total) {
    ASSERT_TRUE(w.cancelled_at.has_value());
    EXPECT_EQ(w.reports.size(), *w.cancelled_at + 1);
    const std::uint64_t done = w.reports.back().done;
    if (at.part == 0) {
        EXPECT_EQ(done, 0u);
    } else if (at.part == 1) {
        EXPECT_EQ(done, total);
    } else {
        EXPECT_TRUE(done > 0 && done < total) << done;
    }
}

TEST_F(long_steps, digest_reports_each_chunk_of_the_dumps_romfs) {
    watcher w;
    EXPECT_EQ(engine::romfs_digest(cia, target::game, w), engine::md5_hex(romfs.data(), romfs.size()));
    check_reports(w.reports, stage::digest, romfs.size());
}

TEST_F(long_steps, output_reports_the_new_romfs_bytes) {
    watcher w;
    produce(w);
    check_reports(w.reports, stage::apply, size);
    EXPECT_EQ(out_files(), std::vector<std::string>{"out.cia"});
}

struct cancel_case {
    const char* name;
    cancel_point at;
};

const cancel_case digest_cancels[] = {
    {"start", {stage::digest, 0}},
    {"middle", {stage::digest, 0.5}},
    {"end", {stage::digest, 1}},
};

TEST_F(long_steps, a_cancelled_digest_ends_as_a_cancel) {
    for (const cancel_case& c : digest_cancels) {
        SCOPED_TRACE(c.name);
        watcher w(c.at);
        EXPECT_EQ(outcome([&] { engine::romfs_digest(cia, target::game, w); }), "cancelled");
        stopped_at(w, c.at, romfs.size());
    }
}

const cancel_case output_cancels[] = {
    {"start", {stage::apply, 0}},
    {"middle", {stage::apply, 0.5}},
    {"end", {stage::apply, 1}},
};

TEST_F(long_steps, a_cancelled_output_leaves_the_folder_as_it_was) {
    for (const bool earlier : {false, true}) {
        for (const cancel_case& c : output_cancels) {
            SCOPED_TRACE(std::string(c.name) + (earlier ? ", over an earlier output" : ""));
            if (earlier) test_support::write_file(out + "/out.cia", noise(100, 9));
            watcher w(c.at);
            EXPECT_EQ(outcome([&] { produce(w); }), "cancelled");
            stopped_at(w, c.at, size);
            EXPECT_EQ(out_files(), earlier ? std::vector<std::string>{"out.cia"} : std::vector<std::string>{});
            if (earlier) {
                EXPECT_EQ(test_support::read_file(out + "/out.cia"), noise(100, 9));
            }
        }
    }
}

TEST(progress, a_cancel_before_the_step_begins_stops_it_at_once) {
    test_support::temp_folder dir;
    watcher w;
    w.cancel();
    EXPECT_EQ(outcome([&] { engine::romfs_digest(dir.file("missing.cia"), target::game, w); }), "cancelled");
    EXPECT_EQ(w.reports.size(), 1u);
}

TEST(progress, a_failure_is_no_cancel) {
    test_support::temp_folder dir;
    watcher w;
    EXPECT_EQ(outcome([&] { engine::romfs_digest(dir.file("missing.cia"), target::game, w); }), "failed");
    EXPECT_FALSE(engine::is_cancel(nullptr));
    EXPECT_TRUE(engine::is_cancel(std::make_exception_ptr(engine::error::cancellation())));
    EXPECT_FALSE(engine::is_cancel(std::make_exception_ptr(engine::error("cannot read"))));
    EXPECT_FALSE(engine::is_cancel(std::make_exception_ptr(std::runtime_error("other"))));
}

}  // namespace
